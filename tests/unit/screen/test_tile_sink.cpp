/*
 * Checks a sink that turns tile-frame containers into one picture, and a worker that feeds it
 * frames from a queue. SolidFrame encodes a one-colour picture into a container with
 * EncodeTileFrame, PixelAt reads one pixel back through VisitPicture, and WaitFor polls a
 * condition while the worker's thread runs. The tests follow a frame from container to picture:
 * waiting for a keyframe, size changes, damaged or misplaced tiles, refused containers, the codec
 * check and the sender's geometry, the cached scaled picture, the worker's backlog and random
 * input.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "screen/jpeg_codec.h"
#include "screen/tile_sink.h"
#include "test_support.h"

using namespace qx;

namespace {

// A container of the given size whose listed tiles are one solid colour.
TBytes SolidFrame(bool AKey, int32_t AW, int32_t AH, int32_t ATile, uint8_t AB, uint8_t AG, uint8_t AR,
                  std::vector<int32_t> ATiles = {}) {
  TqxPicture pic;
  pic.Resize(AW, AH);
  // Each pixel takes four bytes and only the first three are set, as blue, green, red; PixelAt
  // returns them in that order, so SolidFrame(..., 0, 255, 0) reads back as {0, 255, 0}.
  for (size_t i = 0; i < pic.Pixels.size(); i += 4) {
    pic.Pixels[i] = AB;
    pic.Pixels[i + 1] = AG;
    pic.Pixels[i + 2] = AR;
  }
  TqxTileGrid grid(ATile);
  grid.Configure(AW, AH);
  // An empty list means every tile of the grid. Callers pass indices to send only some tiles, such
  // as {1} for the right half of a 128 by 64 picture with 64-pixel tiles.
  if (ATiles.empty())
    for (int32_t i = 0; i < grid.TileCount(); ++i) ATiles.push_back(i);
  TqxJpegTileEncoder enc(90);
  int64_t area;
  return EncodeTileFrame(grid, enc, pic.Surface(), ATiles, AKey, AW, AH, area);
}

// The colour at (x, y) of the sink's picture, drawn at its own size.
std::array<int, 3> PixelAt(TqxTileSurfaceSink& ASink, int32_t AX, int32_t AY) {
  // The -1 values stay when the visitor never runs, so an exact comparison against any real colour
  // then fails.
  std::array<int, 3> r{-1, -1, -1};
  // Drawn at the sink's own target size, which the scaling test shows needs no scaler call.
  ASink.VisitPicture(ASink.TargetWidth(), ASink.TargetHeight(), [&](const TqxPixelSurface& s) {
    const uint8_t* p = s.RowPtr(AY) + AX * 4;
    r = {p[0], p[1], p[2]};
  });
  return r;
}

// Allows up to 6 per channel for JPEG loss: 250 against 255 passes, 248 does not.
bool Near(std::array<int, 3> A, std::array<int, 3> B) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(A[i] - B[i]) > 6) return false;
  return true;
}

template <class F>
bool WaitFor(F ACondition) {
  // Up to 1000 checks 5 ms apart, about five seconds, then one last check so a condition met
  // during the final sleep still counts.
  for (int i = 0; i < 1000; ++i) {
    if (ACondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ACondition();
}

}  // namespace

TEST(TileSink, RefusesDeltasUntilAKeyframe) {
  TqxTileSurfaceSink sink;
  std::vector<std::string> changes;
  sink.SetOnChanged([&](const std::string& t) { changes.push_back(t); });
  // A delta before any keyframe is refused outright: no size is taken and no change is reported.
  EXPECT_FALSE(sink.DecodeRaw(SolidFrame(false, 128, 64, 64, 0, 0, 255)));
  EXPECT_EQ(sink.TargetWidth(), 0);
  EXPECT_TRUE(changes.empty());
  ASSERT_TRUE(sink.DecodeRaw(SolidFrame(true, 128, 64, 64, 0, 255, 0)));
  EXPECT_TRUE(Near(PixelAt(sink, 100, 10), {0, 255, 0}));
  ASSERT_TRUE(sink.DecodeRaw(SolidFrame(false, 128, 64, 64, 255, 0, 0, {1})));
  EXPECT_TRUE(Near(PixelAt(sink, 10, 10), {0, 255, 0}));  // tile 0 untouched
  EXPECT_TRUE(Near(PixelAt(sink, 100, 10), {255, 0, 0}));
  EXPECT_EQ(changes, std::vector<std::string>({"frame", "frame"}));
  sink.Reset();
  EXPECT_FALSE(sink.DecodeRaw(SolidFrame(false, 128, 64, 64, 1, 2, 3)));
  // Reset clears the keyframe, but size and counters carry on. The 2 frames are the keyframe and
  // the delta, and the 3 tiles are the keyframe's two plus the delta's one. The 2 dropped frames
  // are the deltas sent without a keyframe, once at the start and once after Reset.
  EXPECT_EQ(sink.GetStatistics()->AsJSON(),
            R"({"hasKeyframe":false,"width":128,"height":64,"frames":2,"tiles":3,"droppedBeforeKeyframe":2,)"
            R"("decodeErrors":0,"rejectedFrames":0})");
}

TEST(TileSink, SizeChangeTurnsThePictureBlackUntilTheNextKeyframe) {
  TqxTileSurfaceSink sink;
  ASSERT_TRUE(sink.DecodeRaw(SolidFrame(true, 1280, 720, 128, 0, 0, 255)));
  // A delta of a new size is refused, yet the sink already takes the new geometry and forgets its
  // keyframe.
  EXPECT_FALSE(sink.DecodeRaw(SolidFrame(false, 1920, 1080, 128, 0, 255, 0)));
  EXPECT_FALSE(sink.HasKeyframe());
  EXPECT_EQ(sink.GetGeometry().Width, 1920);
  // A keyframe carrying only tile 0: everything else must be black, not the old red.
  ASSERT_TRUE(sink.DecodeRaw(SolidFrame(true, 1920, 1080, 128, 0, 255, 0, {0})));
  EXPECT_EQ(sink.TargetWidth(), 1920);
  EXPECT_EQ(sink.TargetHeight(), 1080);
  EXPECT_TRUE(Near(PixelAt(sink, 5, 5), {0, 255, 0}));
  // Exact black rather than Near, because nothing was drawn there.
  EXPECT_EQ(PixelAt(sink, 500, 300), (std::array<int, 3>{0, 0, 0}));
}

TEST(TileSink, DamagedAndMisplacedTilesAreSkippedWhileTheOthersDraw) {
  TqxTileSurfaceSink sink;
  const TBytes good = SolidFrame(true, 128, 128, 64, 0, 0, 200);
  TqxTileFrameHeader h;
  std::vector<TqxTileFrameItem> items;
  ASSERT_TRUE(TryReadTileFrame(good, h, items));
  // Three columns on a 128-wide picture: index 2 lies beyond the right edge.
  TqxTileFrameWriter w(true, 64, 128, 128, 3, 2);
  w.AddTile(0, items[0].Data);
  TBytes damaged = items[1].Data;
  std::fill(damaged.begin(), damaged.begin() + 40, 0x00);  // header destroyed
  w.AddTile(1, damaged);
  w.AddTile(2, items[2].Data);
  // Index 3 is column 0 of row 1 in the three-column grid, so this data lands at the lower left,
  // inside the picture.
  w.AddTile(3, items[2].Data);
  // Index 4, the lower right, gets no data at all.
  w.AddTile(4, TBytes{});
  ASSERT_TRUE(sink.DecodeRaw(w.ToBytes()));
  EXPECT_TRUE(Near(PixelAt(sink, 10, 10), {0, 0, 200}));
  EXPECT_TRUE(Near(PixelAt(sink, 10, 100), {0, 0, 200}));
  EXPECT_EQ(PixelAt(sink, 100, 10), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(PixelAt(sink, 100, 100), (std::array<int, 3>{0, 0, 0}));
  auto stats = sink.GetStatistics();
  // Only tiles 0 and 3 drew. The damaged tile is the one decode error, while the off-picture and
  // empty tiles count as neither.
  EXPECT_EQ(stats->GetIDefault("tiles", -1), 2);
  EXPECT_EQ(stats->GetIDefault("decodeErrors", -1), 1);
  EXPECT_TRUE(stats->GetBDefault("hasKeyframe", false));
}

TEST(TileSink, UnreadableAndOversizedContainersAreRejectedWithAReport) {
  TqxTileSurfaceSink sink;
  std::vector<std::string> rejects;
  sink.SetOnReject([&](const std::string& t) { rejects.push_back(t); });
  TBytes bad = SolidFrame(true, 64, 64, 64, 1, 2, 3);
  bad[0] = 'X';
  EXPECT_FALSE(sink.DecodeRaw(bad));
  ASSERT_EQ(rejects.size(), 1u);
  // rfind from position 0 checks that the report starts with this text and the container's byte
  // count.
  EXPECT_EQ(rejects[0].rfind("Frame verworfen (unlesbarer Container): " + std::to_string(bad.size()) + " Byte", 0), 0u);
  // A header asking for a picture too large to allocate safely, and a negative size.
  TqxTileFrameWriter huge(true, 64, 100000, 100000, 1, 1);
  EXPECT_FALSE(sink.DecodeRaw(huge.ToBytes()));
  TqxTileFrameWriter negative(true, 64, -5, 10, 1, 1);
  EXPECT_FALSE(sink.DecodeRaw(negative.ToBytes()));
  EXPECT_EQ(rejects.size(), 3u);
  EXPECT_EQ(sink.RejectedFrames(), 3);
  EXPECT_EQ(sink.TargetWidth(), 0);
}

TEST(TileSink, DecodeChecksTheCodecAndTakesTheSendersPlace) {
  TqxTileSurfaceSink sink;
  TqxEncodedFrame f;
  f.Codec = "tjpg";
  f.Data = SolidFrame(true, 64, 64, 64, 1, 2, 3);
  f.Geometry = TqxFrameGeometry::Create(64, 64);
  f.Geometry.OriginX = -1920;
  f.Geometry.OriginY = 40;
  f.Geometry.MonitorIndex = 1;
  f.Geometry.DpiScale = 1.25f;
  // The lower-case codec name is refused before any decoding, so the frame counter stays at 0.
  EXPECT_FALSE(sink.Decode(f));
  EXPECT_EQ(sink.GetStatistics()->GetIDefault("frames", -1), 0);
  f.Codec = "TJPG";
  ASSERT_TRUE(sink.Decode(f));
  // The width comes from the container; origin, monitor index and DPI scale come from the frame's
  // geometry.
  TqxFrameGeometry g = sink.GetGeometry();
  EXPECT_EQ(g.Width, 64);
  EXPECT_EQ(g.OriginX, -1920);
  EXPECT_EQ(g.OriginY, 40);
  EXPECT_EQ(g.MonitorIndex, 1);
  EXPECT_EQ(g.DpiScale, 1.25f);
}

TEST(TileSink, ScaledPictureIsMadeOnceAndReusedUntilANewFrame) {
  TqxTileSurfaceSink sink;
  int scalerCalls = 0;
  sink.SetScaler([&](const TqxPixelSurface& src, const TqxPixelSurface& dst) {
    ++scalerCalls;
    return ScalePictureBilinear(src, dst);
  });
  int visits = 0;
  auto count = [&](const TqxPixelSurface&) { ++visits; };
  sink.VisitPicture(10, 10, count);  // nothing yet
  EXPECT_EQ(visits, 0);
  ASSERT_TRUE(sink.DecodeRaw(SolidFrame(true, 128, 64, 64, 10, 20, 30)));
  sink.VisitPicture(128, 64, [&](const TqxPixelSurface& s) {
    EXPECT_EQ(s.Width, 128);
    ++visits;
  });
  // A zero width visits nothing: the final count of 6 leaves no room for a visit here.
  sink.VisitPicture(0, 64, count);
  EXPECT_EQ(scalerCalls, 0);
  for (int i = 0; i < 3; ++i)
    sink.VisitPicture(64, 32, [&](const TqxPixelSurface& s) {
      EXPECT_EQ(s.Width, 64);
      EXPECT_EQ(s.Height, 32);
      // The third byte of pixel 2 in row 16 is red, which SolidFrame set to 30.
      EXPECT_NEAR(s.RowPtr(16)[2 * 4 + 2], 30, 6);
      ++visits;
    });
  EXPECT_EQ(scalerCalls, 1);
  sink.VisitPicture(32, 16, count);  // another size
  EXPECT_EQ(scalerCalls, 2);
  ASSERT_TRUE(sink.DecodeRaw(SolidFrame(false, 128, 64, 64, 1, 1, 1, {0})));
  sink.VisitPicture(32, 16, count);  // a new frame
  // Any new frame, even a delta, makes the sink scale again.
  EXPECT_EQ(scalerCalls, 3);
  // 6 visits: one at full size, three at 64 by 32, one at 32 by 16 and one after the new frame.
  EXPECT_EQ(visits, 6);
}

TEST(DecodeWorker, BacklogRulesAndOverflowReport) {
  TqxTileSurfaceSink sink;
  std::atomic<int> decodedCalls{0};
  TqxDecodeWorker worker(sink, [&] { ++decodedCalls; });
  std::atomic<int> overflows{0};
  worker.SetOnOverflow([&] { ++overflows; });
  const TBytes key = SolidFrame(true, 64, 64, 64, 0, 0, 90);
  const TBytes delta = SolidFrame(false, 64, 64, 64, 0, 90, 0);
  // Not started yet: everything offered stays queued, as if decoding were slow.
  for (int i = 0; i < 150; ++i) worker.Offer(delta);
  // 150 offers leave 50 queued and drop 100, yet the overflow handler runs only once for the whole
  // burst.
  EXPECT_EQ(overflows.load(), 1);
  EXPECT_EQ(worker.FramesDropped(), 100);
  worker.Offer(key);  // the 50 deltas still queued become useless
  // 150 dropped: the earlier 100 plus the 50 deltas that the keyframe made useless.
  EXPECT_EQ(worker.FramesDropped(), 150);
  worker.Start();
  ASSERT_TRUE(WaitFor([&] { return decodedCalls.load() > 0; }));
  // Only the keyframe was left to decode.
  EXPECT_EQ(worker.FramesDecoded(), 1);
  EXPECT_TRUE(Near(PixelAt(sink, 3, 3), {0, 0, 90}));
  worker.Offer(delta);
  ASSERT_TRUE(WaitFor([&] { return worker.FramesDecoded() == 2; }));
  EXPECT_TRUE(Near(PixelAt(sink, 3, 3), {0, 90, 0}));
}

TEST(DecodeWorker, SinkSurvivesRandomAndMutatedContainers) {
  std::mt19937 rng(77);
  const TBytes seed = SolidFrame(true, 96, 80, 32, 9, 99, 199);
  TqxTileSurfaceSink sink;
  for (int i = 0; i < 600; ++i) {
    // Two of every three inputs are mutations of a valid container, and the third is 300 random
    // bytes; the fixed seed makes the run repeatable.
    TBytes d = (i % 3) ? test::Mutate(rng, seed) : test::RandomTestBytes(rng, 300);
    const bool ok = sink.DecodeRaw(d);
    // Whenever the sink accepts input, that input must parse as a container and the sink must take
    // its width.
    if (!ok) continue;
    TqxTileFrameHeader h;
    std::vector<TqxTileFrameItem> items;
    ASSERT_TRUE(TryReadTileFrame(d, h, items));
    ASSERT_EQ(sink.TargetWidth(), h.Width);
  }
  auto stats = sink.GetStatistics();
  // Both outcomes must occur, so the input mix reaches the decoder as well as the refusal path.
  EXPECT_GT(stats->GetIDefault("rejectedFrames", 0), 0);
  EXPECT_GT(stats->GetIDefault("frames", 0), 0);
}
