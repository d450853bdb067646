/*
 * Checks how ArgbOf and PlanAnnotationPaint turn strokes and laser trails into a flat list of
 * paint operations in target pixels. Points are normalised to 0..65535 across a target rectangle
 * given as x, y, width and height. Stroke widths, font sizes and laser sizes scale with the target
 * height. The current time in milliseconds decides how faint strokes and trail points are drawn,
 * and an optional callback supplies the label shown beside a laser head.
 */
#include "annotation/annotation_paint.h"

#include <gtest/gtest.h>

using namespace qx;

namespace {

// Builds a stroke by one author in the test colour, so each case varies only the tool, the points
// and the width.
TqxAnnotStroke Stroke(TqxAnnotTool ATool, std::vector<TqxAnnotPoint> APoints, int32_t AWidth = 4) {
  TqxAnnotStroke s;
  s.Author = "anna";
  s.Tool = ATool;
  s.Color = 0x0000FF;  // red
  s.Width = AWidth;
  s.Points = std::move(APoints);
  return s;
}

// A full HD target; its height of 1080 is what the expected widths and font sizes below are
// derived from.
const TqxRectF kMonitor{0, 0, 1920, 1080};

}  // namespace

TEST(AnnotationPaint, ColoursCarryTheirOpacity) {
  // The three colour bytes come out in reverse order under an alpha of opacity times 255. For
  // example, 0.4 gives 102, which is 0x66; opacities above 1 or below 0 clamp to 0xFF and 0x00.
  EXPECT_EQ(ArgbOf(0x0000FF, 1.0), 0xFFFF0000u);
  EXPECT_EQ(ArgbOf(0xFF0000, 0.4), 0x660000FFu);
  EXPECT_EQ(ArgbOf(0x336699, 0.0), 0x00996633u);
  EXPECT_EQ(ArgbOf(0x336699, 7.0), 0xFF996633u);
  EXPECT_EQ(ArgbOf(0x336699, -1.0), 0x00996633u);
}

TEST(AnnotationPaint, EachToolBecomesItsShapeAtThePlaceOfItsPoints) {
  // 65535 is the far edge, so 32768 lands at half the width.
  const std::vector<TqxAnnotPoint> two = {{0, 0}, {32768, 65535}};
  struct TCase {
    TqxAnnotTool Tool;
    std::vector<TqxAnnotPoint> Points;
    std::string Text;
    std::vector<TqxPaintOp::TKind> Kinds;
  };
  // A pen with one point becomes a dot, an arrow needs two points, a rectangle without points or
  // text without text yields nothing, and text yields two text operations.
  const TCase cases[] = {
      {atPen, {{100, 100}}, "", {TqxPaintOp::pkDot}},
      {atPen, two, "", {TqxPaintOp::pkPolyline}},
      {atMarker, two, "", {TqxPaintOp::pkPolyline}},
      {atArrow, {{1, 1}, {5, 5}, {65535, 0}}, "", {TqxPaintOp::pkArrow}},
      {atArrow, {{1, 1}}, "", {}},
      {atRect, two, "", {TqxPaintOp::pkRect}},
      {atRect, {}, "", {}},
      {atText, {{0, 0}}, "Hier!", {TqxPaintOp::pkText, TqxPaintOp::pkText}},
      {atText, {{0, 0}}, "", {}},
      {atPen, {}, "", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << AnnotToolName(c.Tool) << " with " << c.Points.size() << " points");
    TqxAnnotStroke s = Stroke(c.Tool, c.Points);
    s.Text = c.Text;
    // No lasers, time 0 and no label callback, so only the stroke contributes operations.
    const auto ops = PlanAnnotationPaint({s}, {}, kMonitor, 0, nullptr);
    std::vector<TqxPaintOp::TKind> kinds;
    for (const auto& op : ops) kinds.push_back(op.Kind);
    EXPECT_EQ(kinds, c.Kinds);
  }

  // A rectangle spans its first and last point; an arrow goes from the first to the last.
  auto ops =
      PlanAnnotationPaint({Stroke(atArrow, {{0, 65535}, {1, 1}, {65535, 0}})}, {}, {100, 50, 200, 100}, 0, nullptr);
  // The middle point is dropped: (0,65535) in the 200 x 100 rectangle at (100,50) becomes
  // (100,150), and (65535,0) becomes (300,50).
  ASSERT_EQ(ops[0].Points.size(), 2u);
  EXPECT_DOUBLE_EQ(ops[0].Points[0].X, 100);
  EXPECT_DOUBLE_EQ(ops[0].Points[0].Y, 150);
  EXPECT_DOUBLE_EQ(ops[0].Points[1].X, 300);
  EXPECT_DOUBLE_EQ(ops[0].Points[1].Y, 50);

  // Text: a white shadow 1.5 pixels down and right, then the text in its colour.
  TqxAnnotStroke text = Stroke(atText, {{0, 0}});
  text.Text = "Hier!";
  ops = PlanAnnotationPaint({text}, {}, kMonitor, 0, nullptr);
  // The shadow comes first, in white at alpha 0xA0, so the coloured text is painted over it.
  EXPECT_EQ(ops[0].Argb, 0xA0FFFFFFu);
  EXPECT_DOUBLE_EQ(ops[0].Points[0].X, 1.5);
  EXPECT_DOUBLE_EQ(ops[1].FontPx, 27.0);  // 1080 x 0.025
  EXPECT_TRUE(ops[1].Bold);
  EXPECT_EQ(ops[1].Argb, 0xFFFF0000u);
  // A 200 pixel high target gives 200 x 0.025 = 5, which is raised to the 12 pixel floor.
  ops = PlanAnnotationPaint({text}, {}, {0, 0, 300, 200}, 0, nullptr);
  EXPECT_DOUBLE_EQ(ops[1].FontPx, 12.0) << "never smaller than 12 pixels";
}

TEST(AnnotationPaint, WidthsFollowTheTargetHeightAndTheMarkerIsTranslucent) {
  const std::vector<TqxAnnotPoint> two = {{0, 0}, {100, 100}};
  auto ops = PlanAnnotationPaint({Stroke(atMarker, two, 4)}, {}, kMonitor, 0, nullptr);
  ASSERT_EQ(ops.size(), 1u);
  // A marker of width 4 comes out three times as wide as the pen's 4.32 asserted below.
  EXPECT_NEAR(ops[0].Width, 12.96, 1e-9);
  EXPECT_EQ(ops[0].Argb >> 24, 102u) << "40 % of full opacity";
  // At 600 pixels high a width of 1 would scale to 0.6, which is below the floor.
  ops = PlanAnnotationPaint({Stroke(atPen, two, 1)}, {}, {0, 0, 800, 600}, 0, nullptr);
  EXPECT_DOUBLE_EQ(ops[0].Width, 1.5) << "never thinner than 1.5 pixels";
  ops = PlanAnnotationPaint({Stroke(atPen, two, 4)}, {}, kMonitor, 0, nullptr);
  EXPECT_NEAR(ops[0].Width, 4.32, 1e-9);

  // A faded stroke is left out, a fading one painted fainter.
  TqxAnnotStroke fading = Stroke(atPen, two);
  fading.Finished = true;
  fading.FinishedMs = 0;
  fading.FadeMs = 2000;
  // The stroke finished at 0 with a 2000 ms fade; at 1500 ms its alpha is down to 128 of 255, and
  // at 2000 ms it is gone.
  EXPECT_EQ(PlanAnnotationPaint({fading}, {}, kMonitor, 1500, nullptr)[0].Argb >> 24, 128u);
  EXPECT_TRUE(PlanAnnotationPaint({fading}, {}, kMonitor, 2000, nullptr).empty());
  // A target with zero width paints nothing at all.
  EXPECT_TRUE(PlanAnnotationPaint({fading}, {}, {0, 0, 0, 10}, 0, nullptr).empty());
}

TEST(AnnotationPaint, ALaserIsATrailAHeadAndItsAuthorsName) {
  TqxLaser l;
  l.Author = "anna";
  l.Color = 0x00FF00;
  // Trail entries are x, y and a time in ms; at time 1000 they are 300, 150 and 0 ms old.
  l.Trail = {{0, 0, 700}, {32768, 0, 850}, {65535, 0, 1000}};
  const auto ops = PlanAnnotationPaint({}, {l}, kMonitor, 1000, [](const TqxPeerID& APeer) {
    return APeer == "anna" ? std::string("Anna") : std::string();
  });
  std::vector<TqxPaintOp::TKind> kinds;
  for (const auto& op : ops) kinds.push_back(op.Kind);
  // Two segments join the three trail points, followed by two dots, a ring and the author's label.
  EXPECT_EQ(kinds, (std::vector<TqxPaintOp::TKind>{TqxPaintOp::pkLine, TqxPaintOp::pkLine, TqxPaintOp::pkDot,
                                                   TqxPaintOp::pkDot, TqxPaintOp::pkRing, TqxPaintOp::pkLabel}));
  const double unit = 10.8;  // 1080 x 0.01
  EXPECT_NEAR(ops[0].Width, unit * 0.5, 1e-9) << "150 ms old: half as wide";
  // 0.5 x 0.6 x 255 = 76.5, rounded to 77.
  EXPECT_EQ(ops[0].Argb >> 24, 77u);  // 0.5 x 0.6
  EXPECT_NEAR(ops[1].Width, unit, 1e-9);
  EXPECT_NEAR(ops[2].Width, 4 * unit, 1e-9);
  // 89 and 242 are about 0.35 and 0.95 of 255.
  EXPECT_EQ(ops[2].Argb >> 24, 89u);
  EXPECT_EQ(ops[3].Argb >> 24, 242u);
  EXPECT_EQ(ops[4].Argb, 0xDCFFFFFFu);
  // The head sits at the right edge, x 1920, with the label 1.6 units to the right and 1.2 units
  // down; its font size of 15.12 is 1.4 units.
  EXPECT_DOUBLE_EQ(ops[5].Points[0].X, 1920 + 1.6 * unit);
  EXPECT_DOUBLE_EQ(ops[5].Points[0].Y, 1.2 * unit);
  EXPECT_EQ(ops[5].Text, "Anna");
  EXPECT_NEAR(ops[5].FontPx, 15.12, 1e-9);

  // Old trail points still show at a tenth; no name, no label; no trail, nothing.
  l.Trail = {{0, 0, 0}, {1, 1, 0}};
  // Every point is 5000 ms old and no label callback is given, so only four operations come out
  // and none of them is a label.
  auto faint = PlanAnnotationPaint({}, {l}, {0, 0, 300, 200}, 5000, nullptr);
  ASSERT_EQ(faint.size(), 4u);
  EXPECT_DOUBLE_EQ(faint[0].Width, 0.5) << "a unit of at least 5 pixels, a tenth of it";
  l.Trail.clear();
  EXPECT_TRUE(PlanAnnotationPaint({}, {l}, kMonitor, 0, nullptr).empty());
}
