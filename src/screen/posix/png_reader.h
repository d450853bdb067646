#pragma once
#include <string>

#include "screen/tile_sink.h"
#include "utils/bytes.h"

namespace qx {

// Any PNG as a 32-bit picture (blue, green, red, unused); transparency is laid over white.
// Pictures larger than a sink would take are refused.
bool TryDecodePng(const TBytes& APng, TqxPicture& APicture, std::string& AError);
bool TryReadPngFile(const std::string& APath, TqxPicture& APicture, std::string& AError);

}  // namespace qx
