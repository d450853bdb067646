#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "annotation/annotation_board.h"

namespace qx {

struct TqxPointF {
  double X = 0;
  double Y = 0;
};

struct TqxRectF {
  double Left = 0;
  double Top = 0;
  double Width = 0;
  double Height = 0;
};

// One drawing step of the strokes and lasers in a target rectangle, in pixels of the
// surface drawn on; a painter (GDI+ on Windows) only carries them out.
struct TqxPaintOp {
  enum TKind : uint8_t {
    pkPolyline,  // Points, Width; round caps and joins
    pkDot,       // filled circle of diameter Width around Points[0]
    pkArrow,     // line Points[0] -> Points[1] with a filled head at the end, Width
    pkRect,      // outline spanned by Points[0] and Points[1], Width
    pkText,      // Text at Points[0], FontPx, Bold
    pkLine,      // Points[0] -> Points[1], Width, round caps
    pkRing,      // circle outline of diameter Diameter around Points[0], Width
    pkLabel      // Text (white, regular, FontPx) on a box of Color at Points[0]
  };
  TKind Kind = pkPolyline;
  std::vector<TqxPointF> Points;
  double Width = 1;
  double Diameter = 0;
  uint32_t Argb = 0;  // 0xAARRGGBB
  std::string Text;
  double FontPx = 0;
  bool Bold = false;
};

// A COLORREF (0x00BBGGRR) with an opacity as 0xAARRGGBB; alpha = round(opacity x 255).
uint32_t ArgbOf(uint32_t AColorRef, double AOpacity);

using TqxAnnotationLabelFunc = std::function<std::string(const TqxPeerID& APeer)>;

// The steps that paint AStrokes (board order) and then ALasers into ATarget at ANowMs.
std::vector<TqxPaintOp> PlanAnnotationPaint(const std::vector<TqxAnnotStroke>& AStrokes,
                                            const std::vector<TqxLaser>& ALasers, const TqxRectF& ATarget,
                                            int64_t ANowMs, const TqxAnnotationLabelFunc& ALabel);

}  // namespace qx
