#pragma once
#include <windows.h>

#include "screen/frames.h"
#include "screen/tile_sink.h"

namespace qx {

// Renders ASource into all of ADest with GDI+: high-quality bicubic, half-pixel offset,
// source copy, no smoothing. False when GDI+ cannot be used.
bool GdiPlusScalePicture(const TqxPixelSurface& ASource, const TqxPixelSurface& ADest);

// Makes the sink scale with GDI+.
void UseGdiPlusScaling(TqxTileSurfaceSink& ASink);

// Draws the sink's last complete picture into ARect of ADC, scaled when the sizes differ.
void DrawTo(TqxTileSurfaceSink& ASink, HDC ADC, const TRect& ARect);

}  // namespace qx
