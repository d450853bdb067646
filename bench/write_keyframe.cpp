// Writes the keyframe the host sends for a desktop-like 1920x1080 screen (tile 128, quality
// 85) to a file, for the browser console's drawing benchmark.
#include <cstdio>

#include "desktop_picture.h"
#include "screen/codec_tile.h"
#include "screen/jpeg_codec.h"
#include "utils/file_io.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Aufruf: write_keyframe <Datei>\n");
    return 2;
  }
  using namespace qx;
  TqxPicture pic = bench::DesktopPicture();
  TqxJpegTileEncoder encoder(85);
  TqxTileGrid grid(128);
  bool key = false;
  auto tiles = grid.Diff(pic.Surface(), true, key);
  int64_t area = 0;
  const TBytes frame = EncodeTileFrame(grid, encoder, pic.Surface(), tiles, key, bench::kW, bench::kH, area);
  if (!WriteFileBytes(argv[1], frame)) {
    std::fprintf(stderr, "%s lässt sich nicht schreiben.\n", argv[1]);
    return 1;
  }
  std::printf("%zu Byte, %zu Kacheln\n", frame.size(), tiles.size());
  return 0;
}
