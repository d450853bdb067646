/*
 * Checks that a tile sink, fed one encoded keyframe, draws into a GDI DIB section either unscaled
 * at its own size or scaled through GDI+. It also checks that `ScaledRenders` counts only the
 * draws that needed scaling. Colours are read straight from the DIB's bits and compared with a
 * tolerance.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "screen/jpeg_codec.h"
#include "screen/tile_sink.h"
#include "screen/win/gdi_capture.h"
#include "screen/win/gdi_sink_draw.h"
#include "test_support.h"

using namespace qx;

namespace {

// A keyframe whose left half is one colour and right half another.
TBytes TwoColourKeyframe(int32_t AW, int32_t AH) {
  TqxPicture pic;
  pic.Resize(AW, AH);
  for (int32_t y = 0; y < AH; ++y)
    for (int32_t x = 0; x < AW; ++x) {
      // Pixels are row-major with 4 bytes each, so (x=3, y=1) in a 256-wide picture starts at byte
      // (256 + 3) * 4 = 1036.
      uint8_t* p = pic.Pixels.data() + (size_t(y) * AW + x) * 4;
      // For AW = 256, columns 0..127 take the first colour and 128..255 the second.
      const bool left = x < AW / 2;
      p[0] = left ? 200 : 10;
      p[1] = left ? 40 : 180;
      p[2] = left ? 20 : 90;
    }
  TqxTileGrid grid(64);
  bool key = false;
  auto tiles = grid.Diff(pic.Surface(), true, key);
  TqxJpegTileEncoder enc(95);
  int64_t area;
  return EncodeTileFrame(grid, enc, pic.Surface(), tiles, key, AW, AH, area);
}

}  // namespace

TEST(GdiSinkDraw, DrawsUnscaledOrScaledWithGdiPlus) {
  TqxTileSurfaceSink sink;
  UseGdiPlusScaling(sink);
  ASSERT_TRUE(sink.DecodeRaw(TwoColourKeyframe(256, 128)));
  TqxDibSurface dib;
  HDC screen = GetDC(nullptr);
  ASSERT_TRUE(dib.Create(screen, 400, 300));
  ReleaseDC(nullptr, screen);
  // GdiFlush makes GDI finish any batched drawing before the bits are read directly.
  auto pixel = [&](int32_t x, int32_t y) {
    GdiFlush();
    const uint8_t* p = dib.Bits + (size_t(y) * dib.Width + x) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // A tolerance of 10 per channel absorbs JPEG loss at quality 95 and the blending from scaling.
  auto similar = [](std::array<int, 3> a, std::array<int, 3> b) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(a[i] - b[i]) > 10) return false;
    return true;
  };

  // The 256x128 target equals the picture size, so it is drawn without scaling and the scaled
  // count stays 0.
  DrawTo(sink, dib.DC, TRect{10, 20, 266, 148});  // own size
  EXPECT_EQ(sink.ScaledRenders(), 0);
  EXPECT_TRUE(similar(pixel(12, 22), {200, 40, 20}));
  // Client pixel (260, 140) is picture pixel (250, 120), which lies in the right half (250 >=
  // 128).
  EXPECT_TRUE(similar(pixel(260, 140), {10, 180, 90}));
  EXPECT_EQ(pixel(9, 22), (std::array<int, 3>{0, 0, 0}));  // nothing outside the rectangle

  // Clearing to black lets the check at (130, 2) prove that the scaled draw stayed inside its
  // 128-pixel width.
  PatBlt(dib.DC, 0, 0, 400, 300, BLACKNESS);
  DrawTo(sink, dib.DC, TRect{0, 0, 128, 64});  // half size through GDI+
  DrawTo(sink, dib.DC, TRect{0, 0, 128, 64});
  // Two draws to the same half-size rectangle are expected to count as a single scaled render.
  EXPECT_EQ(sink.ScaledRenders(), 1);
  EXPECT_TRUE(similar(pixel(2, 2), {200, 40, 20}));  // edges keep their colour
  EXPECT_TRUE(similar(pixel(125, 61), {10, 180, 90}));
  EXPECT_EQ(pixel(130, 2), (std::array<int, 3>{0, 0, 0}));
  // A rectangle of zero width draws nothing and must not raise the scaled count.
  DrawTo(sink, dib.DC, TRect{0, 0, 0, 64});  // empty: nothing, no scaling
  EXPECT_EQ(sink.ScaledRenders(), 1);
  dib.Release();
}
