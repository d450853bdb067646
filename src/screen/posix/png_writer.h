#pragma once
#include <string>

#include "screen/codec_tile.h"
#include "utils/bytes.h"

namespace qx {

// A 24-bit PNG of a 32-bit (blue, green, red, unused) surface.
bool TryEncodePng(const TqxPixelSurface& ASurface, TBytes& APng, std::string& AError);
bool TryWritePngFile(const std::string& APath, const TqxPixelSurface& ASurface, std::string& AError);

}  // namespace qx
