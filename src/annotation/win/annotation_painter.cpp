/*
 * Turns planned paint steps into GDI+ drawing calls. PaintAnnotations asks PlanAnnotationPaint for
 * the steps of the given strokes and lasers; PaintAnnotationOps sets anti-aliasing for shapes and
 * text once and lets PaintOne draw each step by its kind. Lines use round caps and joins, and text
 * uses one font family chosen on first use and kept for the process. A step with no points, a
 * line, arrow or rectangle with fewer than two, and text or a label when no font can be made are
 * skipped instead of failing the paint.
 */
#include "annotation/win/annotation_painter.h"

#include <memory>

#include "core/win/win_text.h"

namespace qx {

namespace {

Gdiplus::PointF P(const TqxPointF& A) { return Gdiplus::PointF(static_cast<float>(A.X), static_cast<float>(A.Y)); }
// AArgb is packed 0xAARRGGBB, the layout Gdiplus::ARGB uses.
Gdiplus::Color C(uint32_t AArgb) { return Gdiplus::Color(static_cast<Gdiplus::ARGB>(AArgb)); }

std::unique_ptr<Gdiplus::Pen> RoundPen(uint32_t AArgb, double AWidth) {
  auto pen = std::make_unique<Gdiplus::Pen>(C(AArgb), static_cast<float>(AWidth));
  pen->SetLineCap(Gdiplus::LineCapRound, Gdiplus::LineCapRound, Gdiplus::DashCapRound);
  pen->SetLineJoin(Gdiplus::LineJoinRound);
  return pen;
}

// "Segoe UI" where it is installed, else a sans-serif face GDI+ has (wine's GDI+ knows only
// the fonts of the system it runs on and no generic family); null when there is none.
const Gdiplus::FontFamily* UiFamily() {
  // Chosen once, on first use: each named face in order, then the first installed family, then
  // GDI+'s generic sans-serif; a null result makes every text step skip.
  static std::unique_ptr<Gdiplus::FontFamily> chosen = [] {
    for (const wchar_t* name : {L"Segoe UI", L"Tahoma", L"Arial", L"Microsoft Sans Serif", L"DejaVu Sans",
                                L"Liberation Sans", L"Noto Sans"}) {
      auto family = std::make_unique<Gdiplus::FontFamily>(name);
      // GDI+ reports a missing face through GetLastStatus, not by failing the construction.
      if (family->GetLastStatus() == Gdiplus::Ok) return family;
    }
    Gdiplus::InstalledFontCollection installed;
    Gdiplus::FontFamily first;
    int found = 0;
    if (installed.GetFamilyCount() > 0 && installed.GetFamilies(1, &first, &found) == Gdiplus::Ok && found == 1)
      return std::unique_ptr<Gdiplus::FontFamily>(first.Clone());
    const Gdiplus::FontFamily* generic = Gdiplus::FontFamily::GenericSansSerif();
    return std::unique_ptr<Gdiplus::FontFamily>(generic ? generic->Clone() : nullptr);
  }();
  return chosen.get();
}

std::unique_ptr<Gdiplus::Font> UiFont(double APixels, bool ABold) {
  const Gdiplus::FontFamily* family = UiFamily();
  if (!family) return nullptr;
  // Bold only where the family has a bold face, so the Font is not made with a style it lacks.
  const INT style =
      ABold && family->IsStyleAvailable(Gdiplus::FontStyleBold) ? Gdiplus::FontStyleBold : Gdiplus::FontStyleRegular;
  // UnitPixel makes FontPx a pixel height, independent of the device's DPI.
  auto font = std::make_unique<Gdiplus::Font>(family, static_cast<float>(APixels), style, Gdiplus::UnitPixel);
  return font->GetLastStatus() == Gdiplus::Ok ? std::move(font) : nullptr;
}

void PaintOne(Gdiplus::Graphics& G, const TqxPaintOp& AOp) {
  if (AOp.Points.empty()) return;
  switch (AOp.Kind) {
    case TqxPaintOp::pkPolyline: {
      std::vector<Gdiplus::PointF> pts;
      for (const TqxPointF& p : AOp.Points) pts.push_back(P(p));
      // The pen is a temporary owned by the unique_ptr and lives until the end of the full
      // expression, past DrawLines.
      G.DrawLines(RoundPen(AOp.Argb, AOp.Width).get(), pts.data(), static_cast<INT>(pts.size()));
      break;
    }
    case TqxPaintOp::pkDot: {
      Gdiplus::SolidBrush brush(C(AOp.Argb));
      const float d = static_cast<float>(AOp.Width);
      // Width is the dot's diameter and the point its centre: width 12 at (100, 50) fills the
      // 12×12 box from (94, 44).
      G.FillEllipse(&brush, static_cast<float>(AOp.Points[0].X) - d / 2, static_cast<float>(AOp.Points[0].Y) - d / 2, d,
                    d);
      break;
    }
    case TqxPaintOp::pkArrow: {
      if (AOp.Points.size() < 2) return;
      auto pen = RoundPen(AOp.Argb, AOp.Width);
      // Head height and width are in units of the pen width, so the head grows with the stroke;
      // TRUE fills it.
      Gdiplus::AdjustableArrowCap head(4, 4, TRUE);
      pen->SetCustomEndCap(&head);
      G.DrawLine(pen.get(), P(AOp.Points[0]), P(AOp.Points[1]));
      break;
    }
    case TqxPaintOp::pkRect: {
      if (AOp.Points.size() < 2) return;
      // Corners are normalised so a drag in any direction gives a positive size: (50, 80) and (10,
      // 20) draw from (10, 20) with size 40×60.
      const double l = std::min(AOp.Points[0].X, AOp.Points[1].X), t = std::min(AOp.Points[0].Y, AOp.Points[1].Y);
      const double r = std::max(AOp.Points[0].X, AOp.Points[1].X), b = std::max(AOp.Points[0].Y, AOp.Points[1].Y);
      G.DrawRectangle(RoundPen(AOp.Argb, AOp.Width).get(), static_cast<float>(l), static_cast<float>(t),
                      static_cast<float>(r - l), static_cast<float>(b - t));
      break;
    }
    case TqxPaintOp::pkText: {
      auto font = UiFont(AOp.FontPx, AOp.Bold);
      if (!font) return;
      Gdiplus::SolidBrush brush(C(AOp.Argb));
      const std::wstring text = WideFromUtf8(AOp.Text);
      G.DrawString(text.c_str(), static_cast<INT>(text.size()), font.get(), P(AOp.Points[0]), &brush);
      break;
    }
    case TqxPaintOp::pkLine:
      if (AOp.Points.size() < 2) return;
      G.DrawLine(RoundPen(AOp.Argb, AOp.Width).get(), P(AOp.Points[0]), P(AOp.Points[1]));
      break;
    case TqxPaintOp::pkRing: {
      // Unlike the other shapes, Diameter sets the ring's size while Width is only its line
      // thickness.
      Gdiplus::Pen pen(C(AOp.Argb), static_cast<float>(AOp.Width));
      const float d = static_cast<float>(AOp.Diameter);
      G.DrawEllipse(&pen, static_cast<float>(AOp.Points[0].X) - d / 2, static_cast<float>(AOp.Points[0].Y) - d / 2, d,
                    d);
      break;
    }
    case TqxPaintOp::pkLabel: {
      auto font = UiFont(AOp.FontPx, false);
      if (!font) return;
      const std::wstring text = WideFromUtf8(AOp.Text);
      Gdiplus::RectF box;
      // The label box is the measured text widened by 3 px left and right and 1 px top and bottom,
      // filled in the step's colour under white text.
      G.MeasureString(text.c_str(), static_cast<INT>(text.size()), font.get(), P(AOp.Points[0]), &box);
      box.X -= 3;
      box.Width += 6;
      box.Y -= 1;
      box.Height += 2;
      Gdiplus::SolidBrush fill(C(AOp.Argb));
      G.FillRectangle(&fill, box);
      Gdiplus::SolidBrush white(Gdiplus::Color(255, 255, 255, 255));
      G.DrawString(text.c_str(), static_cast<INT>(text.size()), font.get(), P(AOp.Points[0]), &white);
      break;
    }
  }
}

}  // namespace

void PaintAnnotationOps(Gdiplus::Graphics& AGraphics, const std::vector<TqxPaintOp>& AOps) {
  AGraphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
  AGraphics.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAlias);
  for (const TqxPaintOp& op : AOps) PaintOne(AGraphics, op);
}

void PaintAnnotations(Gdiplus::Graphics& AGraphics, const std::vector<TqxAnnotStroke>& AStrokes,
                      const std::vector<TqxLaser>& ALasers, const TqxRectF& ATarget, int64_t ANowMs,
                      const TqxAnnotationLabelFunc& ALabel) {
  // Nothing to draw: no render settings are changed and no plan is made.
  if (AStrokes.empty() && ALasers.empty()) return;
  PaintAnnotationOps(AGraphics, PlanAnnotationPaint(AStrokes, ALasers, ATarget, ANowMs, ALabel));
}

}  // namespace qx
