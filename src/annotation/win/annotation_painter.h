#pragma once
#include "annotation/annotation_paint.h"
#include "core/win/gdiplus_include.h"

namespace qx {

// Carries out paint steps with GDI+: anti-aliased lines and text, meant for premultiplied
// 32-bit surfaces (text without ClearType, which would need an opaque background).
void PaintAnnotationOps(Gdiplus::Graphics& AGraphics, const std::vector<TqxPaintOp>& AOps);

// Paints the strokes and lasers into ATarget of AGraphics at the board time ANowMs.
void PaintAnnotations(Gdiplus::Graphics& AGraphics, const std::vector<TqxAnnotStroke>& AStrokes,
                      const std::vector<TqxLaser>& ALasers, const TqxRectF& ATarget, int64_t ANowMs,
                      const TqxAnnotationLabelFunc& ALabel);

}  // namespace qx
