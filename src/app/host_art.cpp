/*
 * Draws the host's artwork with GDI+ at any size: a welcome background, two line glyphs and the
 * application icon. The background layers a gradient, two glows, a network of points and links
 * placed by a fixed pseudo-random sequence, and two translucent bands, so the same size always
 * gives the same picture. Glyphs and icon are built from strokes and arcs scaled to their bounds.
 * Small helpers turn a COLORREF into a GDI+ colour, paint radial glows and trace rounded
 * rectangles.
 */
#include "app/host_art.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/win/gdiplus_include.h"
#include "host/win/gdiplus_picture.h"

namespace qx {

namespace {

using Gdiplus::Color;
using Gdiplus::PointF;
using Gdiplus::RectF;

Color ArgbOf(COLORREF AColor, BYTE AAlpha = 255) {
  return Color(AAlpha, GetRValue(AColor), GetGValue(AColor), GetBValue(AColor));
}

// The path gradient fades from the centre colour to the same colour at zero alpha on the rim,
// giving a soft round glow.
void FillGlow(Gdiplus::Graphics& G, float ACx, float ACy, float ARadius, Color ACenter) {
  Gdiplus::GraphicsPath path;
  path.AddEllipse(ACx - ARadius, ACy - ARadius, 2 * ARadius, 2 * ARadius);
  Gdiplus::PathGradientBrush brush(&path);
  brush.SetCenterColor(ACenter);
  Color edge(0, ACenter.GetR(), ACenter.GetG(), ACenter.GetB());
  int count = 1;
  brush.SetSurroundColors(&edge, &count);
  G.FillPath(&brush, &path);
}

// Four quarter arcs in clockwise order; GDI+ joins their ends with straight lines, and CloseFigure
// closes the last side.
void RoundedRect(Gdiplus::GraphicsPath& APath, const RectF& R, float ARadius) {
  const float d = 2 * ARadius;
  APath.AddArc(R.X, R.Y, d, d, 180, 90);
  APath.AddArc(R.X + R.Width - d, R.Y, d, d, 270, 90);
  APath.AddArc(R.X + R.Width - d, R.Y + R.Height - d, d, d, 0, 90);
  APath.AddArc(R.X, R.Y + R.Height - d, d, d, 90, 90);
  APath.CloseFigure();
}

}  // namespace

void DrawWelcomeBackground(Gdiplus::Graphics& G, int AWidth, int AHeight, float AScale) {
  const float w = static_cast<float>(AWidth), h = static_cast<float>(AHeight);
  G.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
  {
    Gdiplus::LinearGradientBrush base(PointF(0, 0), PointF(w, h), Color(255, 0x0b, 0x1a, 0x3c),
                                      Color(255, 0x1d, 0x5a, 0xa6));
    Color colors[] = {Color(255, 0x0a, 0x17, 0x33), Color(255, 0x11, 0x2c, 0x63), Color(255, 0x1b, 0x52, 0x9c)};
    float positions[] = {0.0f, 0.55f, 1.0f};
    // The three interpolation colours replace the brush's two end colours, with the middle one at
    // 55% along the diagonal.
    base.SetInterpolationColors(colors, positions, 3);
    G.FillRectangle(&base, 0.0f, 0.0f, w, h);
  }
  FillGlow(G, w * 0.84f, h * 0.08f, w * 0.42f, Color(110, 0x4a, 0x8d, 0xf0));
  FillGlow(G, w * 0.12f, h * 1.05f, w * 0.30f, Color(90, 0x2f, 0xb8, 0xd6));

  // A quiet network of points and links on the right: the picture of a connection.
  struct TPoint {
    float X, Y;
  };
  std::vector<TPoint> points;
  // A fixed seed, so every call places the same points for the same size.
  uint32_t seed = 0x5eed1234u;
  auto next = [&] {
    // An xorshift step. The result keeps four decimal digits, a value in [0, 1) in steps of
    // 0.0001.
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return static_cast<float>(seed % 10000) / 10000.0f;
  };
  // Points keep clear of where the texts stand, so that the picture never disturbs them.
  auto clear = [&](float AX, float AY) {
    const bool texts = AX > w * 0.29f && AY > h * 0.10f && AY < h * 0.62f;
    const bool version = AX > w * 0.58f && AY > h * 0.86f;
    const bool buttons = AX > w * 0.58f && AY < h * 0.12f;
    return !texts && !version && !buttons;
  };
  // Up to 24 points. The 400-try limit stops the loop when the clear regions leave too little
  // room.
  for (int tries = 0; points.size() < 24 && tries < 400; ++tries) {
    // x spans 0.36 to 1.02 of the width, so a few points may lie just past the right edge.
    const float x = w * (0.36f + 0.66f * next()), y = h * (0.01f + 0.98f * next());
    if (clear(x, y)) points.push_back({x, y});
  }
  const float reach = w * 0.22f;
  for (size_t i = 0; i < points.size(); ++i)
    for (size_t j = i + 1; j < points.size(); ++j) {
      const float dx = points[i].X - points[j].X, dy = points[i].Y - points[j].Y;
      const float d = std::sqrt(dx * dx + dy * dy);
      if (d > reach) continue;
      // Alpha falls linearly with distance: 38 for touching points, 19 at half the reach and 0 at
      // the reach itself.
      Gdiplus::Pen pen(Color(static_cast<BYTE>(38 * (1.0f - d / reach)), 0xd6, 0xe6, 0xff), 1.0f * AScale);
      G.DrawLine(&pen, points[i].X, points[i].Y, points[j].X, points[j].Y);
    }
  for (const TPoint& p : points) {
    // The dots draw further values from the same sequence after placement, so their sizes depend
    // on how many tries placement used. The radius is 1.4 to 3.0, scaled.
    const float r = (1.4f + 1.6f * next()) * AScale;
    Gdiplus::SolidBrush dot(Color(static_cast<BYTE>(70 + 70 * next()), 0xe0, 0xec, 0xff));
    G.FillEllipse(&dot, p.X - r, p.Y - r, 2 * r, 2 * r);
  }

  // Two soft bands along the bottom edge.
  for (int band = 0; band < 2; ++band) {
    Gdiplus::GraphicsPath wave;
    // The first band starts higher and is slightly fainter than the second. Each curve is closed
    // along the right and bottom edges into a filled shape.
    const float base = h * (band == 0 ? 0.80f : 0.88f);
    wave.AddBezier(PointF(0, base), PointF(w * 0.30f, base - h * 0.16f), PointF(w * 0.62f, base + h * 0.14f),
                   PointF(w, base - h * 0.05f));
    wave.AddLine(PointF(w, base - h * 0.05f), PointF(w, h));
    wave.AddLine(PointF(w, h), PointF(0, h));
    wave.CloseFigure();
    Gdiplus::SolidBrush fill(Color(band == 0 ? 14 : 18, 0xff, 0xff, 0xff));
    G.FillPath(&fill, &wave);
  }
}

void DrawGlyph(Gdiplus::Graphics& G, TqxGlyph AGlyph, const RectF& B, COLORREF AColor, float AScale) {
  G.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
  Gdiplus::Pen pen(ArgbOf(AColor), 2.2f * AScale);
  pen.SetStartCap(Gdiplus::LineCapRound);
  pen.SetEndCap(Gdiplus::LineCapRound);
  pen.SetLineJoin(Gdiplus::LineJoinRound);
  const float cx = B.X + B.Width / 2, cy = B.Y + B.Height / 2;
  // The radius leaves room for the pen width, so strokes stay inside the bounds.
  const float r = std::min(B.Width, B.Height) / 2 - pen.GetWidth();
  switch (AGlyph) {
    case glConnect: {
      // An arrow into a ring: "go".
      G.DrawEllipse(&pen, cx - r, cy - r, 2 * r, 2 * r);
      // The shaft spans 0.48 of the ring's radius each side of centre, and the head's tip meets
      // its right end.
      const float a = r * 0.48f;
      G.DrawLine(&pen, cx - a, cy, cx + a, cy);
      PointF head[] = {PointF(cx + a * 0.05f, cy - a * 0.8f), PointF(cx + a, cy),
                       PointF(cx + a * 0.05f, cy + a * 0.8f)};
      G.DrawLines(&pen, head, 3);
      break;
    }
    case glDisconnect: {
      // The power sign: an open ring with a stroke.
      G.DrawArc(&pen, cx - r * 0.86f, cy - r * 0.78f, 1.72f * r, 1.72f * r, -50.0f, 280.0f);
      G.DrawLine(&pen, cx, cy - r * 1.0f, cx, cy - r * 0.05f);
      break;
    }
  }
}

HICON CreateAppIcon(int ASize) {
  // Returns nullptr when GDI+ cannot be started or the size is not positive. A returned icon
  // belongs to the caller, who must destroy it.
  if (!EnsureGdiPlus() || ASize <= 0) return nullptr;
  Gdiplus::Bitmap bitmap(ASize, ASize, PixelFormat32bppARGB);
  {
    // Scoped, so all drawing reaches the bitmap before GetHICON reads it.
    Gdiplus::Graphics G(&bitmap);
    G.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    G.Clear(Color(0, 0, 0, 0));
    const float s = static_cast<float>(ASize);
    // Inset by half a pixel so the anti-aliased edge of the tile is not cut off.
    const RectF tile(0.5f, 0.5f, s - 1.0f, s - 1.0f);
    Gdiplus::GraphicsPath path;
    RoundedRect(path, tile, s * 0.22f);
    Gdiplus::LinearGradientBrush fill(PointF(0, 0), PointF(s, s), Color(255, 0x1f, 0x6f, 0xd1),
                                      Color(255, 0x0c, 0x1f, 0x4a));
    G.FillPath(&fill, &path);
    // A life ring: the old sign for "help is here".
    const float cx = s / 2, cy = s / 2, outer = s * 0.34f, width = s * 0.15f;
    Gdiplus::Pen ring(Color(255, 255, 255, 255), width);
    // The pen is centred on the path, so the ellipse shrinks by half the width to keep the outer
    // edge at 0.34 of the size. For 45 pixels the diameter is 30.6 - 6.75 = 23.85.
    G.DrawEllipse(&ring, cx - outer + width / 2, cy - outer + width / 2, 2 * outer - width, 2 * outer - width);
    Gdiplus::Pen band(Color(255, 0xff, 0x8a, 0x3d), width);
    // Four 44-degree bands centred at 0, 90, 180 and 270 degrees over the white ring.
    for (int i = 0; i < 4; ++i)
      G.DrawArc(&band, cx - outer + width / 2, cy - outer + width / 2, 2 * outer - width, 2 * outer - width,
                -22.0f + 90.0f * static_cast<float>(i), 44.0f);
  }
  HICON icon = nullptr;
  bitmap.GetHICON(&icon);
  return icon;
}

}  // namespace qx
