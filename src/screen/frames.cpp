/*
 * Defines rectangle and frame-geometry helpers and picks the transmitted picture size for a
 * screen.
 */
#include "screen/frames.h"

#include <algorithm>
#include <cmath>

#include "utils/format.h"

namespace qx {

TRect IntersectRect(const TRect& A, const TRect& B) {
  TRect r{std::max(A.Left, B.Left), std::max(A.Top, B.Top), std::min(A.Right, B.Right), std::min(A.Bottom, B.Bottom)};
  // Disjoint rectangles give inverted edges, e.g. (0,0,10,10) and (20,0,30,10) give Left 20, Right
  // 10, which is collapsed to the zero rectangle.
  if (r.IsEmpty()) return TRect{};
  return r;
}

TqxFrameGeometry TqxFrameGeometry::Create(int32_t AWidth, int32_t AHeight) {
  TqxFrameGeometry g;
  g.Width = AWidth;
  g.Height = AHeight;
  return g;
}

bool TqxFrameGeometry::Equals(const TqxFrameGeometry& AOther) const {
  return Width == AOther.Width && Height == AOther.Height && OriginX == AOther.OriginX && OriginY == AOther.OriginY &&
         MonitorIndex == AOther.MonitorIndex && EncodedWidth() == AOther.EncodedWidth() &&
         EncodedHeight() == AOther.EncodedHeight();
}

std::string TqxEncodedFrame::Describe() const {
  return Format("%s %s %dx%d %d Byte / %d Regionen", Codec, IsKeyframe ? "key" : "delta", Geometry.EncodedWidth(),
                Geometry.EncodedHeight(), Size(), DirtyRectCount);
}

TSize TransferFrameSize(int32_t AWidth, int32_t AHeight, int32_t APercent) {
  TSize r{AWidth, AHeight};
  if (AWidth <= 0 || AHeight <= 0) return r;
  double factor;
  if (APercent != 0)
    factor = std::clamp(APercent, 25, 100) / 100.0;
  else
    factor = std::min(2560.0 / AWidth, 1600.0 / AHeight);
  // With 0, a 3840x2160 screen gives min(0.667, 0.741) = 0.667 and so 2560x1440; 100 percent or a
  // picture already within 2560x1600 gives 1.0 or more and is returned unchanged.
  if (factor >= 1.0) return r;
  // nearbyint rounds half to even under the default rounding mode.
  r.Width = std::max(1, static_cast<int32_t>(std::nearbyint(AWidth * factor)));
  r.Height = std::max(1, static_cast<int32_t>(std::nearbyint(AHeight * factor)));
  return r;
}

}  // namespace qx
