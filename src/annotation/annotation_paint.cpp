/*
 * Turns a snapshot of board strokes and lasers into a flat list of paint steps in pixels of a
 * target rectangle, so a platform painter only has to carry them out. PlanAnnotationPaint walks
 * the strokes first and then the lasers, and both append to one vector, so lasers end up painted
 * over strokes. PlanStroke takes each stroke's fade opacity from AnnotStrokeOpacity. PlanLaser
 * draws the trail segments, a glowing head, a ring and an optional name tag. No state survives
 * between calls, and ANowMs must be on the board clock.
 */
#include "annotation/annotation_paint.h"

#include <algorithm>
#include <cmath>

namespace qx {

namespace {

constexpr double kMarkerOpacity = 0.4;
constexpr double kMarkerWidthFactor = 3;
constexpr int64_t kTrailMs = TqxAnnotationBoard::kTrailMs;

// Converts annotation coordinates into target pixels through AnnotToPixel, X against Left and
// Width and Y against Top and Height.
TqxPointF Map(const TqxRectF& ATarget, uint16_t AX, uint16_t AY) {
  return {AnnotToPixel(AX, ATarget.Left, ATarget.Width), AnnotToPixel(AY, ATarget.Top, ATarget.Height)};
}

void PlanStroke(std::vector<TqxPaintOp>& AOps, const TqxAnnotStroke& AStroke, const TqxRectF& ATarget,
                double AOpacity) {
  // A fully faded stroke produces no step at all.
  if (AOpacity <= 0) return;
  double opacity = AOpacity;
  // The width scales with the target height. Width 4 on a 1000 px high target gives 4 px; on a 250
  // px target it would be 1 px, so it is raised to the 1.5 px floor.
  double width = std::max(1.5, AStroke.Width * ATarget.Height / 1000.0);
  // A marker is translucent and wide: at full opacity its alpha factor is 0.4, and a 4 px pen
  // width becomes 12 px.
  if (AStroke.Tool == atMarker) {
    opacity *= kMarkerOpacity;
    width *= kMarkerWidthFactor;
  }
  const std::vector<TqxAnnotPoint>& pts = AStroke.Points;
  TqxPaintOp op;
  op.Argb = ArgbOf(AStroke.Color, opacity);
  op.Width = width;
  switch (AStroke.Tool) {
    case atPen:
    case atMarker:
      if (pts.empty()) return;
      // A single point is drawn as a dot of the stroke width instead of a zero-length polyline.
      op.Kind = pts.size() == 1 ? TqxPaintOp::pkDot : TqxPaintOp::pkPolyline;
      for (const TqxAnnotPoint& p : pts) op.Points.push_back(Map(ATarget, p.X, p.Y));
      break;
    case atArrow:
    case atRect:
      // Arrows and rectangles use only the first and last points, and any points in between are
      // ignored. With fewer than two points nothing is drawn.
      if (pts.size() < 2) return;
      op.Kind = AStroke.Tool == atArrow ? TqxPaintOp::pkArrow : TqxPaintOp::pkRect;
      op.Points = {Map(ATarget, pts.front().X, pts.front().Y), Map(ATarget, pts.back().X, pts.back().Y)};
      break;
    case atText: {
      if (AStroke.Text.empty() || pts.empty()) return;
      const TqxPointF at = Map(ATarget, pts.front().X, pts.front().Y);
      op.Kind = TqxPaintOp::pkText;
      op.Text = AStroke.Text;
      // The font is 2.5% of the target height with a 12 px floor, e.g. 24 px on a 960 px target.
      op.FontPx = std::max(12.0, ATarget.Height * 0.025);
      op.Bold = true;
      // The shadow is pushed before the text so the text paints over it. It copies the font and
      // text, is offset 1.5 px down and right, and is white with alpha round(opacity x 160), which
      // is 160 at full opacity.
      TqxPaintOp shadow = op;
      shadow.Points = {{at.X + 1.5, at.Y + 1.5}};
      shadow.Argb = (uint32_t(std::clamp<long>(std::lround(opacity * 160), 0, 255)) << 24) | 0xFFFFFFu;
      AOps.push_back(std::move(shadow));
      op.Points = {at};
      break;
    }
  }
  AOps.push_back(std::move(op));
}

void PlanLaser(std::vector<TqxPaintOp>& AOps, const TqxLaser& ALaser, const TqxRectF& ATarget, int64_t ANowMs,
               const TqxAnnotationLabelFunc& ALabel) {
  if (ALaser.Trail.empty()) return;
  // One size unit for every laser part: 1% of the target height, at least 5 px.
  const double unit = std::max(5.0, ATarget.Height * 0.01);
  // Each segment from point i-1 to i fades by the age of its newer end, with e = 1 - age/300
  // clamped to [0.1, 1]. A point 150 ms old gives e = 0.5, so half a unit wide at alpha factor
  // 0.3; from 270 ms on, e stays at 0.1.
  for (size_t i = 1; i < ALaser.Trail.size(); ++i) {
    const double age = double(ANowMs - ALaser.Trail[i].AtMs);
    const double e = std::clamp(1.0 - age / double(kTrailMs), 0.1, 1.0);
    TqxPaintOp line;
    line.Kind = TqxPaintOp::pkLine;
    line.Points = {Map(ATarget, ALaser.Trail[i - 1].X, ALaser.Trail[i - 1].Y),
                   Map(ATarget, ALaser.Trail[i].X, ALaser.Trail[i].Y)};
    line.Width = unit * e;
    line.Argb = ArgbOf(ALaser.Color, e * 0.6);
    AOps.push_back(std::move(line));
  }
  // The head sits at the newest trail point. The wide translucent glow goes first, then the
  // smaller, nearly opaque core, then the white ring, because each later step paints over the
  // earlier ones.
  const TqxPointF head = Map(ATarget, ALaser.Trail.back().X, ALaser.Trail.back().Y);
  TqxPaintOp glow;
  glow.Kind = TqxPaintOp::pkDot;
  glow.Points = {head};
  glow.Width = 4 * unit;
  glow.Argb = ArgbOf(ALaser.Color, 0.35);
  AOps.push_back(glow);
  TqxPaintOp core = glow;
  core.Width = 2 * unit;
  core.Argb = ArgbOf(ALaser.Color, 0.95);
  AOps.push_back(core);
  TqxPaintOp ring;
  ring.Kind = TqxPaintOp::pkRing;
  ring.Points = {head};
  ring.Diameter = 2 * unit;
  ring.Width = 1.5;
  ring.Argb = 0xDCFFFFFFu;  // white, alpha 220
  AOps.push_back(ring);
  // With no callback, or a callback that returns an empty name, no tag is drawn.
  const std::string label = ALabel ? ALabel(ALaser.Author) : std::string();
  if (label.empty()) return;
  TqxPaintOp tag;
  tag.Kind = TqxPaintOp::pkLabel;
  tag.Points = {{head.X + 1.6 * unit, head.Y + 1.2 * unit}};
  tag.Text = label;
  tag.FontPx = std::max(11.0, ATarget.Height * 0.014);
  tag.Argb = ArgbOf(ALaser.Color, 0.85);
  AOps.push_back(std::move(tag));
}

}  // namespace

// A COLORREF keeps red in its low byte, so the bytes are reordered into ARGB, and the clamp keeps
// opacities outside [0, 1] within 0..255. Pure red 0x000000FF at opacity 0.5 gives alpha
// lround(127.5) = 128, so the result is 0x80FF0000.
uint32_t ArgbOf(uint32_t AColorRef, double AOpacity) {
  const uint32_t alpha = uint32_t(std::clamp<long>(std::lround(AOpacity * 255.0), 0, 255));
  const uint32_t r = AColorRef & 0xFF, g = (AColorRef >> 8) & 0xFF, b = (AColorRef >> 16) & 0xFF;
  return (alpha << 24) | (r << 16) | (g << 8) | b;
}

std::vector<TqxPaintOp> PlanAnnotationPaint(const std::vector<TqxAnnotStroke>& AStrokes,
                                            const std::vector<TqxLaser>& ALasers, const TqxRectF& ATarget,
                                            int64_t ANowMs, const TqxAnnotationLabelFunc& ALabel) {
  std::vector<TqxPaintOp> ops;
  // An empty or inverted target yields no steps.
  if (ATarget.Width <= 0 || ATarget.Height <= 0) return ops;
  for (const TqxAnnotStroke& s : AStrokes) PlanStroke(ops, s, ATarget, AnnotStrokeOpacity(s, ANowMs));
  for (const TqxLaser& l : ALasers) PlanLaser(ops, l, ATarget, ANowMs, ALabel);
  return ops;
}

}  // namespace qx
