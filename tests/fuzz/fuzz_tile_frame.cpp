// libFuzzer target: the tile frame reader must accept or refuse any input without
// crashing, and what it accepts must stay inside the buffer; accepted containers of a
// modest size also go through the decode sink (JPEG tiles included).
#include <cstdlib>

#include "screen/codec_tile.h"
#include "screen/tile_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  qx::TBytes data(AData, AData + ASize);
  qx::TqxTileFrameHeader header;
  std::vector<qx::TqxTileFrameItem> items;
  const bool ok = qx::TryReadTileFrame(data, header, items);
  (void)qx::DescribeTileFrame(data);
  (void)qx::IsKeyframeTileFrame(data);
  if (!ok) {
    if (!items.empty()) std::abort();
    return 0;
  }
  size_t total = qx::TileFrameHeaderSize;
  for (const auto& item : items) {
    total += 8 + item.Data.size();
    const qx::TRect r = qx::TileFrameTileRect(header, item.Index);
    if (!r.IsEmpty() && (r.Left < 0 || r.Top < 0 || r.Right > header.Width || r.Bottom > header.Height)) std::abort();
  }
  if (total > ASize || items.size() != header.TileCount) std::abort();
  if (static_cast<int64_t>(header.Width) * header.Height <= (1 << 20)) {
    static qx::TqxTileSurfaceSink sink;
    sink.DecodeRaw(data);
  }
  return 0;
}
