/*
 * Unit tests for the screen tile pipeline, each checking the code against results worked out by
 * hand. They cover FNV-1a hashing of pixel rectangles and a tile grid that keeps one hash per tile
 * between Diff calls, so it reports only the tiles that changed. They also cover the tile-frame
 * container writer, reader and describer, the frame backlog, transfer sizing and frame geometry,
 * and the JPEG tile encoder and decoder. TBitmap provides packed pixel buffers with known
 * contents, and ReferenceFnv is an independent hash to compare against. Several grid tests depend
 * on the order of their calls, because each Diff updates the stored hashes that the next one
 * compares with.
 */
#include <gtest/gtest.h>

#include <random>

#include "screen/codec_tile.h"
#include "screen/frames.h"
#include "screen/jpeg_codec.h"
#include "test_support.h"

using namespace qx;

namespace {

// Row-major pixel buffer with stride W * Bpp and no row padding, so the bytes of a rectangle's
// rows can be gathered with plain pointer arithmetic.
struct TBitmap {
  int32_t W, H, Bpp;
  TBytes Pixels;
  // The size_t cast makes the product W * H * Bpp in size_t, not in int32_t.
  TBitmap(int32_t AW, int32_t AH, int32_t ABpp = 4) : W(AW), H(AH), Bpp(ABpp), Pixels(size_t(AW) * AH * ABpp) {}
  TqxPixelSurface Surface() { return TqxPixelSurface::Create(Pixels.data(), W, H, W * Bpp, Bpp); }
  // Address of pixel (AX, AY) without bounds checks; in an 8-wide 4-byte bitmap, (2, 1) is at
  // offset (1 * 8 + 2) * 4 = 40.
  uint8_t* At(int32_t AX, int32_t AY) { return Pixels.data() + (size_t(AY) * W + AX) * Bpp; }
  // The same seed always gives the same bytes, because each byte is the low 8 bits of one mt19937
  // output.
  void Fill(uint32_t ASeed) {
    std::mt19937 rng(ASeed);
    for (auto& b : Pixels) b = static_cast<uint8_t>(rng());
  }
};

// Plain 32-bit FNV-1a: XOR each byte in, then multiply by the FNV prime, starting from the
// standard offset basis.
uint32_t ReferenceFnv(const uint8_t* AData, size_t ASize) {
  uint32_t h = 0x811C9DC5u;
  for (size_t i = 0; i < ASize; ++i) h = (h ^ AData[i]) * 0x01000193u;
  return h;
}

}  // namespace

TEST(TileHash, IsFnv1aOverEveryByteOfTheRectangle) {
  // Published FNV-1a vector: "foobar" -> 0xbf9cf968.
  TBytes text = BytesOf("foobar");
  // One byte per pixel, so the six characters are the six pixels of a single row.
  auto s = TqxPixelSurface::Create(text.data(), 6, 1, 6, 1);
  EXPECT_EQ(TileHash(s, TRect{0, 0, 6, 1}), 0xBF9CF968u);
  // Left equals Right, so the width is zero; the result is the seed itself, meaning no byte was
  // mixed in.
  EXPECT_EQ(TileHash(s, TRect{2, 0, 2, 1}), TileHashSeed);  // empty rectangle

  // Rows of a sub-rectangle are hashed one after the other, all four bytes per pixel.
  TBitmap b(8, 4);
  b.Fill(1);
  TBytes bytes;
  // Collects rows 1 and 2 and columns 2 to 4, 3 pixels * 4 bytes = 12 bytes per row; this matches
  // TRect{2, 1, 5, 3}, whose Right and Bottom are exclusive.
  for (int y = 1; y < 3; ++y) bytes.insert(bytes.end(), b.At(2, y), b.At(2, y) + 3 * 4);
  EXPECT_EQ(TileHash(b.Surface(), TRect{2, 1, 5, 3}), ReferenceFnv(bytes.data(), bytes.size()));
}

TEST(TileGrid, LaneHashesEqualPlainFnvForEveryTileShape) {
  // Covers the vector lanes, the fixed-width scalar lanes (64, 128, 256 px), the generic
  // lanes (40 px, 7 px) and partial tiles at the right and bottom edges, 4 and 3 bytes per pixel.
  for (bool vector : {true, false}) {
    // Switches the process-wide choice of hash implementation; the last line of the test sets it
    // back to vector so later tests see the default.
    UseVectorTileHash(vector);
    for (int32_t bpp : {4, 3})
      for (int32_t tile : {64, 128, 256, 40, 7}) {
        // The third size gives 19 full tiles plus a 5 px partial column, and one full row plus a 1
        // px partial row.
        for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1000, 333}, std::pair{tile * 19 + 5, tile + 1}}) {
          TBitmap b(w, h, bpp);
          b.Fill(static_cast<uint32_t>(tile * 31 + w));
          TqxTileGrid g(tile);
          bool key = false;
          // A fresh grid treats its first picture as a keyframe and hashes every tile, so each
          // stored Hash(i) can be compared.
          auto changed = g.Diff(b.Surface(), false, key);
          ASSERT_EQ(static_cast<int32_t>(changed.size()), g.TileCount());
          for (int32_t i = 0; i < g.TileCount(); ++i)
            ASSERT_EQ(g.Hash(i), TileHash(b.Surface(), g.TileRect(i)))
                << "vector " << vector << " bpp " << bpp << " tile " << tile << " size " << w << "x" << h << " index "
                << i;
        }
      }
  }
  UseVectorTileHash(true);
}

TEST(TileGrid, SizesAndTileRects) {
  TqxTileGrid g(64);
  // 1920 / 64 = 30 columns exactly; 1080 / 64 = 16.875, which rounds up to 17 rows, so there are
  // 510 tiles.
  g.Configure(1920, 1080);
  EXPECT_EQ(g.Columns(), 30);
  EXPECT_EQ(g.Rows(), 17);
  EXPECT_EQ(g.TileCount(), 510);
  EXPECT_EQ(g.TileRect(0), (TRect{0, 0, 64, 64}));
  // Index 509 is row 509 / 30 = 16, column 29: left 29 * 64 = 1856, top 16 * 64 = 1024, clipped to
  // the picture's 1920 x 1080.
  EXPECT_EQ(g.TileRect(509), (TRect{1856, 1024, 1920, 1080}));  // bottom row is 56 high
  // A tile size of zero or below falls back to 64.
  EXPECT_EQ(TqxTileGrid(0).TileSize(), 64);
  EXPECT_EQ(TqxTileGrid(-3).TileSize(), 64);
  TqxTileGrid small(64);
  // A 10 px width still makes one column; 70 px height gives ceil(70 / 64) = 2 rows, and tile 1 is
  // clipped to 10 x 6.
  small.Configure(10, 70);  // smaller than a tile: one partial tile per row
  EXPECT_EQ(small.Columns(), 1);
  EXPECT_EQ(small.Rows(), 2);
  EXPECT_EQ(small.TileRect(1), (TRect{0, 64, 10, 70}));
}

TEST(TileGrid, DiffFindsExactlyTheChangedTiles) {
  TBitmap b(300, 200);
  b.Fill(7);
  // 300 px gives 4 full columns plus 44 px, so 5 columns; 200 px gives 3 rows plus 8 px, so 4
  // rows.
  TqxTileGrid g(64);  // 5 x 4 tiles
  bool key = false;
  // The first Diff has no stored hashes, so it reports all tiles in ascending order and sets key.
  auto first = g.Diff(b.Surface(), false, key);
  EXPECT_TRUE(key);
  ASSERT_EQ(first.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(first[i], i);
  // Unchanged pixels give no changed tiles and clear key.
  EXPECT_TRUE(g.Diff(b.Surface(), false, key).empty());
  EXPECT_FALSE(key);

  // x 130 is column 2 and y 70 is row 1, so the index is 1 * 5 + 2 = 7.
  b.At(130, 70)[1] ^= 1;  // tile (2, 1)
  EXPECT_EQ(g.Diff(b.Surface(), false, key), std::vector<int32_t>({7}));
  // (299, 199) is column 4 and row 3, index 3 * 5 + 4 = 19; the hash covers all Bpp bytes, so even
  // the fourth byte counts.
  b.At(299, 199)[3] ^= 0x80;  // only the unused fourth byte, last tile
  EXPECT_EQ(g.Diff(b.Surface(), false, key), std::vector<int32_t>({19}));
  EXPECT_FALSE(key);

  // A forced keyframe reports every tile even though nothing changed since the last call.
  EXPECT_EQ(g.Diff(b.Surface(), true, key).size(), 20u);  // forced keyframe
  EXPECT_TRUE(key);
  // Reset drops the stored hashes, so the next Diff behaves like a first picture.
  g.Reset();
  EXPECT_EQ(g.Diff(b.Surface(), false, key).size(), 20u);
  EXPECT_TRUE(key);
  // The counters add up over all six Diff calls: 6 * 20 = 120 compared, and 20 + 0 + 1 + 1 + 20 +
  // 20 = 62 changed.
  EXPECT_EQ(g.ComparedTiles(), 120);
  EXPECT_EQ(g.ChangedTiles(), 62);

  // 320 x 200 still gives 5 x 4 = 20 tiles, so the keyframe comes from the changed size, not from
  // a changed tile count.
  TBitmap bigger(320, 200);  // a size change is a keyframe
  bigger.Fill(7);
  EXPECT_EQ(g.Diff(bigger.Surface(), false, key).size(), 20u);
  EXPECT_TRUE(key);
}

TEST(TileGrid, DiffCandidatesHashesOnlyTheCandidates) {
  TBitmap b(256, 128);  // 4 x 2 tiles of 64
  b.Fill(3);
  TqxTileGrid g(64);
  bool key = false;
  // Without stored hashes, the candidate list is not used and all 8 tiles come back as a keyframe.
  EXPECT_EQ(g.DiffCandidates(b.Surface(), {1}, false, key).size(), 8u);  // first picture: full keyframe
  EXPECT_TRUE(key);

  b.At(10, 10)[0] ^= 0xFF;    // tile 0
  // (200, 100) is column 3 and row 1, index 1 * 4 + 3 = 7.
  b.At(200, 100)[0] ^= 0xFF;  // tile 7
  // Indices outside 0 to 7 are skipped, and only changed candidates are reported.
  EXPECT_EQ(g.DiffCandidates(b.Surface(), {7, -1, 8, 100}, false, key), std::vector<int32_t>({7}));
  EXPECT_FALSE(key);
  // Tile 0 was no candidate: its old hash stays, so a full comparison still finds it.
  EXPECT_EQ(g.Diff(b.Surface(), false, key), std::vector<int32_t>({0}));
  // Forcing a keyframe reports every tile, even with an empty candidate list.
  EXPECT_EQ(g.DiffCandidates(b.Surface(), {}, true, key).size(), 8u);
  EXPECT_TRUE(key);
}

TEST(TileGrid, TilesInRects) {
  TqxTileGrid g(64);
  g.Configure(256, 128);  // 4 x 2
  struct TCase {
    std::vector<TRect> Rects;
    int32_t Margin;
    std::vector<int32_t> Expected;
  } cases[] = {
      {{{64, 0, 128, 64}}, 0, {1}},
      {{{63, 0, 65, 1}}, 0, {0, 1}},
      {{{300, 300, 400, 400}}, 0, {}},
      {{{-50, -50, -1, -1}}, 0, {}},
      {{{64, 64, 65, 65}, {0, 0, 1, 1}, {64, 64, 66, 66}}, 0, {0, 5}},  // once each, ascending
      {{{64, 64, 65, 65}}, 1, {0, 1, 4, 5}},
      {{{0, 0, 256, 128}}, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  // Rectangles are exclusive at Right and Bottom: {63, 0, 65, 1} touches columns 0 and 1. A margin
  // of 1 grows {64, 64, 65, 65} to {63, 63, 66, 66}, which touches tiles 0, 1, 4 and 5. Repeated
  // hits appear once, in ascending order, and rectangles outside the grid give nothing.
  for (const auto& c : cases) EXPECT_EQ(g.TilesInRects(c.Rects, c.Margin), c.Expected);
  // A grid that was never configured or diffed has no tiles to map to.
  EXPECT_TRUE(TqxTileGrid(64).TilesInRects({{0, 0, 10, 10}}, 0).empty());  // not configured
}

TEST(TileFrame, WriterLayoutAndRoundTrip) {
  TqxTileFrameWriter w(true, 64, 1920, 1080, 30, 17);
  // The header alone is 24 bytes.
  EXPECT_EQ(w.ToBytes().size(), 24u);
  w.AddTile(5, TBytes{0xAA, 0xBB});
  w.AddTile(0x01020304, TBytes{});
  TBytes data = w.ToBytes();
  // Little-endian layout: 4 magic bytes, version byte, flags byte (bit 0 is keyframe), 16-bit tile
  // size, 32-bit width (0x0780 = 1920) and height (0x0438 = 1080), 16-bit columns and rows, and a
  // 32-bit item count. Each item is a 32-bit index, a 32-bit length, then its data: 24 + 10 + 8 =
  // 42 bytes.
  const TBytes expected = {'Q', 'X', 'T', 'F', 1, 1, 64, 0, 0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0, 30, 0,
                           17,  0,   2,   0,   0, 0,  // tile count
                           5,   0,   0,   0,   2, 0, 0,  0, 0xAA, 0xBB, 4, 3, 2,    1,    0, 0, 0,  0};
  EXPECT_EQ(data, expected);
  EXPECT_EQ(w.TakeBytes(), expected);

  TqxTileFrameHeader h;
  std::vector<TqxTileFrameItem> items;
  ASSERT_TRUE(TryReadTileFrame(data, h, items));
  EXPECT_EQ(h.Version, 1);
  EXPECT_TRUE(h.Keyframe);
  EXPECT_EQ(h.TileSize, 64);
  EXPECT_EQ(h.Width, 1920);
  EXPECT_EQ(h.Height, 1080);
  EXPECT_EQ(h.Columns, 30);
  EXPECT_EQ(h.Rows, 17);
  EXPECT_EQ(h.TileCount, 2u);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Index, 5);
  EXPECT_EQ(items[0].Data, (TBytes{0xAA, 0xBB}));
  EXPECT_EQ(items[1].Index, 0x01020304);
  EXPECT_TRUE(items[1].Data.empty());
  EXPECT_TRUE(IsKeyframeTileFrame(data));

  TqxTileFrameWriter empty(false, 64, 10, 10, 1, 1);
  TBytes e = empty.ToBytes();
  EXPECT_EQ(e.size(), 24u);
  ASSERT_TRUE(TryReadTileFrame(e, h, items));
  EXPECT_FALSE(h.Keyframe);
  EXPECT_TRUE(items.empty());
  EXPECT_FALSE(IsKeyframeTileFrame(e));
  // Bytes after the last item do not make the reader fail.
  e.push_back(9);  // trailing bytes are ignored
  EXPECT_TRUE(TryReadTileFrame(e, h, items));
}

TEST(TileFrame, ReaderRejectsMalformedContainers) {
  TqxTileFrameWriter w(false, 64, 128, 64, 2, 1);
  w.AddTile(0, TBytes(10, 1));
  w.AddTile(1, TBytes(10, 2));
  const TBytes good = w.ToBytes();
  // Returns a copy of the valid container with ABytes written over it at AOffset.
  auto with = [&](size_t AOffset, std::initializer_list<uint8_t> ABytes) {
    TBytes d = good;
    std::copy(ABytes.begin(), ABytes.end(), d.begin() + static_cast<ptrdiff_t>(AOffset));
    return d;
  };
  struct TCase {
    const char* Name;
    TBytes Data;
  } cases[] = {
      {"23 bytes", TBytes(good.begin(), good.begin() + 23)},
      {"magic", with(0, {'Q', 'X', 'T', 'G'})},
      {"version 2", with(4, {2})},
      {"columns 4097", with(16, {0x01, 0x10})},
      {"rows 4097", with(18, {0x01, 0x10})},
      {"count above grid", with(20, {3})},
      {"item runs past end", TBytes(good.begin(), good.end() - 1)},
      {"item header cut", TBytes(good.begin(), good.begin() + 24 + 18 + 4)},
      {"huge length", with(28, {0xFF, 0xFF, 0xFF, 0xFF})},
  };
  TqxTileFrameHeader h;
  std::vector<TqxTileFrameItem> items;
  ASSERT_TRUE(TryReadTileFrame(good, h, items));
  // On failure the reader clears its outputs: items empty and TileCount zero. Offsets used by the
  // cases: 16 columns, 18 rows, 20 count, 28 the first item's length; 24 + 18 + 4 ends halfway
  // through the second item's header.
  for (const auto& c : cases) {
    EXPECT_FALSE(TryReadTileFrame(c.Data, h, items)) << c.Name;
    EXPECT_TRUE(items.empty()) << c.Name;
    EXPECT_EQ(h.TileCount, 0u) << c.Name;
  }
  // Columns 4096 and unknown flag bits are fine.
  TBytes edge = with(16, {0x00, 0x10});
  // Flags 0xFE leave bit 0 clear, so the frame is not a keyframe, and the other bits do not make
  // it invalid.
  edge[5] = 0xFE;
  EXPECT_TRUE(TryReadTileFrame(edge, h, items));
  EXPECT_FALSE(h.Keyframe);
  // IsKeyframeTileFrame needs at least the magic, version 1 and a flags byte with bit 0 set, which
  // flags 3 has.
  EXPECT_FALSE(IsKeyframeTileFrame(TBytes{'Q', 'X', 'T', 'F', 1}));
  EXPECT_FALSE(IsKeyframeTileFrame(TBytes{'Q', 'X', 'T', 'F', 2, 1}));
  EXPECT_TRUE(IsKeyframeTileFrame(TBytes{'Q', 'X', 'T', 'F', 1, 3}));
}

TEST(TileFrame, ReaderSurvivesRandomAndMutatedInput) {
  std::mt19937 rng(20240501);
  TqxTileFrameWriter w(true, 16, 40, 20, 3, 2);
  for (int i = 0; i < 6; ++i) w.AddTile(i, TBytes(static_cast<size_t>(i * 3), static_cast<uint8_t>(i)));
  const TBytes seed = w.ToBytes();
  TqxTileFrameHeader h;
  std::vector<TqxTileFrameItem> items;
  for (int i = 0; i < 20000; ++i) {
    // Odd iterations mutate a valid container and even ones use random bytes.
    TBytes d = (i % 2) ? test::Mutate(rng, seed) : test::RandomTestBytes(rng, 200);
    // Every fourth iteration gets the valid magic, version and flags (up to 6 bytes) so more
    // inputs pass the header checks and reach the item parsing.
    if (i % 4 == 0 && d.size() >= 4) std::copy_n(seed.begin(), std::min<size_t>(6, d.size()), d.begin());
    if (TryReadTileFrame(d, h, items)) {
      // On success, the header and items together must fit in the input, the count must match, and
      // the count must not exceed the grid's tile count.
      size_t total = 24;
      for (const auto& it : items) total += 8 + it.Data.size();
      ASSERT_LE(total, d.size());
      ASSERT_EQ(items.size(), h.TileCount);
      ASSERT_LE(h.TileCount, uint32_t(h.Columns) * uint32_t(h.Rows));
    } else {
      ASSERT_TRUE(items.empty());
    }
    // Called on every input, valid or not, only to check that describing never crashes; the result
    // is not used.
    DescribeTileFrame(d);
  }
}

TEST(TileFrame, DescribeAndTileRect) {
  TqxTileFrameWriter w(true, 64, 1920, 1080, 30, 17);
  w.AddTile(0, TBytes(3, 0));
  TBytes d = w.ToBytes();
  // 24 header bytes + 8 item header bytes + 3 data bytes = 35 bytes.
  EXPECT_EQ(DescribeTileFrame(d),
            "35 Byte, Magic \"QXTF\", Version 1, Flags $01, Kachel 64, 1920 x 1080, 30 Spalten x 17 Zeilen, 1 Kacheln");
  d[1] = 0x07;
  d[2] = 0xC8;
  d[5] = 0xAB;
  // Magic bytes that are not the expected characters show as '?', and flags are printed in
  // hexadecimal after '$'.
  EXPECT_EQ(DescribeTileFrame(d).substr(0, 45), "35 Byte, Magic \"Q??F\", Version 1, Flags $AB, ");
  // Input shorter than a header is described by its size alone.
  EXPECT_EQ(DescribeTileFrame(TBytes(23, 'Q')), "23 Byte");

  TqxTileFrameHeader h;
  h.TileSize = 64;
  h.Width = 100;
  h.Height = 70;
  h.Columns = 2;
  h.Rows = 2;
  EXPECT_EQ(TileFrameTileRect(h, 0), (TRect{0, 0, 64, 64}));
  // Index 3 is column 1 and row 1, so the rectangle starts at (64, 64) and is clipped to 100 x 70.
  EXPECT_EQ(TileFrameTileRect(h, 3), (TRect{64, 64, 100, 70}));
  // Index 4 with 2 columns is row 2, whose top of 128 lies past the height of 70.
  EXPECT_TRUE(TileFrameTileRect(h, 4).IsEmpty());  // top beyond the height
  EXPECT_TRUE(TileFrameTileRect(h, -1).IsEmpty());
  h.Columns = 3;  // a column the width does not reach
  // Index 2 is column 2, whose left of 128 lies past the width of 100.
  EXPECT_TRUE(TileFrameTileRect(h, 2).IsEmpty());
  h.Columns = 0;
  EXPECT_TRUE(TileFrameTileRect(h, 0).IsEmpty());
}

// Push returns true only when the backlog overflowed; a keyframe drops the frames queued before
// it.
TEST(TileFrameBacklog, KeyframeReplacesOverflowEmpties) {
  auto frame = [](bool AKey, uint8_t AMark) {
    TqxTileFrameWriter w(AKey, 64, 64, 64, 1, 1);
    w.AddTile(0, TBytes{AMark});
    return w.ToBytes();
  };
  TqxTileFrameBacklog b(100);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(b.Push(frame(false, uint8_t(i))));
  EXPECT_FALSE(b.Push(frame(true, 9)));
  // The keyframe replaced the five queued deltas, which count as dropped.
  EXPECT_EQ(b.Count(), 1);
  EXPECT_EQ(b.Dropped(), 5);
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(b.Push(frame(false, uint8_t(i))));
  EXPECT_EQ(b.Count(), 100);
  // The 101st frame overflows: all 100 queued frames are dropped (5 + 100 = 105) and only the new
  // one is kept.
  EXPECT_TRUE(b.Push(frame(false, 200)));
  EXPECT_EQ(b.Count(), 1);
  EXPECT_EQ(b.Dropped(), 105);
  EXPECT_FALSE(b.Push(frame(false, 201)));
  // TakeAll returns frames in the order they were pushed and leaves the backlog empty.
  auto all = b.TakeAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].back(), 200);
  EXPECT_EQ(all[1].back(), 201);
  EXPECT_EQ(b.Count(), 0);
  TqxTileFrameBacklog one(0);  // a maximum below 1 is 1
  EXPECT_FALSE(one.Push(frame(false, 1)));
  // With the maximum raised to 1, the second frame already overflows.
  EXPECT_TRUE(one.Push(frame(false, 2)));
}

TEST(Frames, TransferFrameSize) {
  struct TCase {
    int32_t W, H, P;
    TSize Expected;
  } cases[] = {
      {3840, 2160, 0, {2560, 1440}},
      {1920, 1080, 0, {1920, 1080}},
      {1920, 1080, 10, {480, 270}},
      {1920, 1080, 100, {1920, 1080}},
      {1920, 1080, 50, {960, 540}},
      {1920, 1080, -5, {480, 270}},
      {1920, 1080, 250, {1920, 1080}},
      {2560, 2048, 0, {2000, 1600}},
      {0, 1080, 50, {0, 1080}},
      {5, 5, 25, {1, 1}},
      {3, 3, 50, {2, 2}},
      {5, 1, 50, {2, 1}},  // ties to even
  };
  // The cases show that percentages below 25 act as 25 and above 100 act as 100, while 0 only
  // shrinks large frames. Sides are rounded half to even: 3 * 0.5 = 1.5 gives 2, and 5 * 0.5 = 2.5
  // gives 2. A zero width returns the input unchanged.
  for (const auto& c : cases)
    EXPECT_EQ(TransferFrameSize(c.W, c.H, c.P), c.Expected) << c.W << "x" << c.H << " @" << c.P;
}

TEST(Frames, GeometryAndDescribe) {
  TqxFrameGeometry a = TqxFrameGeometry::Create(1920, 1080);
  EXPECT_EQ(a.MonitorIndex, -1);
  EXPECT_EQ(a.DpiScale, 1.0f);
  EXPECT_EQ(a.EncodedWidth(), 1920);
  TqxFrameGeometry b = a;
  b.DpiScale = 1.5f;
  // Equals ignores DpiScale and compares the encoded size.
  EXPECT_TRUE(a.Equals(b));
  b.FrameWidth = 1920;  // same encoded size
  EXPECT_TRUE(a.Equals(b));
  b.FrameHeight = 540;
  EXPECT_FALSE(a.Equals(b));
  EXPECT_TRUE(TqxFrameGeometry::Create(0, 5).IsEmpty());

  TqxEncodedFrame f;
  f.Codec = CodecTileJpeg;
  f.Geometry = a;
  f.Geometry.FrameWidth = 960;
  f.Geometry.FrameHeight = 540;
  f.Data = TBytes(1234);
  f.DirtyRectCount = 7;
  // The description lists the codec tag, key or delta, the frame size, the byte count and the
  // dirty region count.
  EXPECT_EQ(f.Describe(), "TJPG delta 960x540 1234 Byte / 7 Regionen");
  f.IsKeyframe = true;
  EXPECT_EQ(f.Describe().substr(0, 9), "TJPG key ");
}

TEST(JpegTiles, EncodesFullChromaBaselineOfTheTileSizeAndDecodesBack) {
  TBitmap b(200, 120);
  for (int y = 0; y < b.H; ++y)
    for (int x = 0; x < b.W; ++x) {
      uint8_t* p = b.At(x, y);
      p[0] = uint8_t(x);
      p[1] = uint8_t(y * 2);
      // Sharp 8 px checkerboard edges in channel 2, with the fourth byte constant.
      p[2] = ((x / 8 + y / 8) % 2) ? 220 : 30;
      p[3] = 0x5A;
    }
  TqxJpegTileEncoder enc(90);
  EXPECT_EQ(enc.GetCodec(), "TJPG");
  // The rectangle spans 64 to 128 and 64 to 120, so the JPEG is 64 x 56.
  TBytes jpg = enc.EncodeTile(b.Surface(), TRect{64, 64, 128, 120});
  TqxJpegInfo info;
  ASSERT_TRUE(TryReadJpegInfo(jpg.data(), jpg.size(), info));
  EXPECT_EQ(info.Width, 64);
  EXPECT_EQ(info.Height, 56);
  EXPECT_EQ(info.Components, 3);
  EXPECT_TRUE(info.Baseline);
  EXPECT_TRUE(info.FullChroma);
  // A zero-width rectangle gives no bytes.
  EXPECT_TRUE(enc.EncodeTile(b.Surface(), TRect{10, 10, 10, 20}).empty());

  TqxJpegTileEncoder fallback(90, TqxJpegOptions{false, true, false});
  TBytes sub = fallback.EncodeTile(b.Surface(), TRect{0, 0, 64, 64});
  ASSERT_TRUE(TryReadJpegInfo(sub.data(), sub.size(), info));
  EXPECT_FALSE(info.FullChroma);

  // An engine that ignored what it was asked for is caught by its tables and sampling.
  struct TCase {
    int32_t Encoded;
    bool Full;
    int32_t Asked;
    bool Follows;
  };
  // JpegFollowsOptions passes only when the quality read from the 64-entry luma table matches
  // Asked and the sampling is full chroma. For example, 75 encoded when 30 was asked fails, and 30
  // at 4:2:0 fails when full chroma is asked.
  const TCase cases[] = {{30, true, 30, true}, {90, true, 90, true},   {75, false, 30, false}, {75, true, 30, false},
                         {75, true, 75, true}, {30, false, 30, false}, {50, true, 30, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Encoded << (c.Full ? " 4:4:4" : " 4:2:0") << " asked " << c.Asked);
    TqxJpegTileEncoder e(c.Encoded, TqxJpegOptions{c.Full, false, false});
    TBytes data = e.EncodeTile(b.Surface(), TRect{0, 0, 64, 64});
    ASSERT_TRUE(TryReadJpegInfo(data.data(), data.size(), info));
    ASSERT_EQ(info.LumaTable.size(), 64u);
    EXPECT_EQ(JpegFollowsOptions(info, c.Asked, true), c.Follows);
  }

  TBitmap out(200, 120);
  TqxJpegTileDecoder dec;
  std::string error;
  // Decodes into a zeroed bitmap so that any pixel drawn outside the rectangle would show.
  ASSERT_TRUE(dec.TryDecode(jpg.data(), jpg.size(), out.Surface(), TRect{64, 64, 128, 120}, error)) << error;
  int worst = 0;
  for (int y = 64; y < 120; ++y)
    for (int x = 64; x < 128; ++x)
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(out.At(x, y)[c]) - int(b.At(x, y)[c])));
  // Lossy at quality 90, but no channel may differ by more than 40.
  EXPECT_LE(worst, 40);
  EXPECT_EQ(out.At(63, 64)[2], 0);  // nothing drawn outside the rectangle
  EXPECT_EQ(out.At(64, 63)[2], 0);

  // A JPEG larger than its rectangle and garbage are refused with a reason.
  EXPECT_FALSE(dec.TryDecode(jpg.data(), jpg.size(), out.Surface(), TRect{0, 0, 64, 40}, error));
  EXPECT_FALSE(error.empty());
  TBytes junk = BytesOf("not a jpeg at all");
  EXPECT_FALSE(dec.TryDecode(junk.data(), junk.size(), out.Surface(), TRect{0, 0, 64, 64}, error));
  EXPECT_FALSE(error.empty());
  // The decoder recovers after a failure.
  EXPECT_TRUE(dec.TryDecode(jpg.data(), jpg.size(), out.Surface(), TRect{0, 0, 64, 56}, error)) << error;
}

TEST(JpegTiles, AReusedEncoderFollowsQualityAndSizeFromTileToTile) {
  TBitmap b(200, 120);
  for (int y = 0; y < b.H; ++y)
    for (int x = 0; x < b.W; ++x) b.At(x, y)[0] = b.At(x, y)[1] = b.At(x, y)[2] = uint8_t(x * 3 + y);
  struct TStep {
    int32_t Quality;
    TRect Rect;
  } steps[] = {{85, {0, 0, 64, 64}},
               {85, {64, 0, 128, 40}},
               {30, {0, 0, 64, 64}},
               {30, {8, 8, 200, 120}},
               {85, {0, 64, 64, 120}}};
  for (bool full : {true, false}) {
    TqxJpegTileEncoder enc(85, TqxJpegOptions{full, false, false});
    for (const TStep& s : steps) {
      SCOPED_TRACE(testing::Message() << (full ? "4:4:4 " : "4:2:0 ") << s.Quality << " " << s.Rect.Width() << "x"
                                      << s.Rect.Height());
      // The same encoder is given a new quality and a new size on each step, including 192 x 112
      // and 64 x 40.
      enc.SetQuality(s.Quality);
      const TBytes data = enc.EncodeTile(b.Surface(), s.Rect);
      TqxJpegInfo info;
      ASSERT_TRUE(TryReadJpegInfo(data.data(), data.size(), info));
      EXPECT_EQ(info.Width, s.Rect.Width());
      EXPECT_EQ(info.Height, s.Rect.Height());
      EXPECT_EQ(info.FullChroma, full);
      EXPECT_TRUE(JpegFollowsOptions(info, s.Quality, full));
      // Nothing of the previous tile lingers: a fresh encoder writes the same file.
      TqxJpegTileEncoder fresh(s.Quality, TqxJpegOptions{full, false, false});
      // A byte-for-byte match with a fresh encoder shows that no quality, table or size is carried
      // over from the previous tile.
      EXPECT_EQ(data, fresh.EncodeTile(b.Surface(), s.Rect));
    }
  }
}

TEST(JpegTiles, EncodeTileFrameWritesOneItemPerTile) {
  // 150 x 70 with 64 px tiles gives 3 x 2 = 6 tiles, whose areas add up to 150 * 70 = 10500.
  TBitmap b(150, 70);
  b.Fill(5);
  TqxTileGrid g(64);
  bool key = false;
  auto tiles = g.Diff(b.Surface(), false, key);
  TqxJpegTileEncoder enc(75);
  int64_t area = 0;
  TBytes data = EncodeTileFrame(g, enc, b.Surface(), tiles, key, 150, 70, area);
  EXPECT_EQ(area, 150 * 70);
  TqxTileFrameHeader h;
  std::vector<TqxTileFrameItem> items;
  ASSERT_TRUE(TryReadTileFrame(data, h, items));
  EXPECT_TRUE(h.Keyframe);
  ASSERT_EQ(items.size(), 6u);
  for (const auto& it : items) {
    TqxJpegInfo info;
    ASSERT_TRUE(TryReadJpegInfo(it.Data.data(), it.Data.size(), info));
    // The rectangle comes from the container's own header, so each item's JPEG size must match the
    // tile it names.
    const TRect r = TileFrameTileRect(h, it.Index);
    EXPECT_EQ(info.Width, r.Width());
    EXPECT_EQ(info.Height, r.Height());
  }
}
