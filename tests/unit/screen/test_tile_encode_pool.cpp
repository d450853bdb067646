/*
 * Tests for TqxTileEncodePool, which shares a frame's tiles between the caller's encoder and
 * helper encoders built by a factory, and returns one tile-frame container. TRecordingEncoder logs
 * into a shared TLog which thread encoded each tile, how often BeginFrame and EndFrame ran, and on
 * which thread. The two hooks passed to RecordingPool count their calls. The tests check that the
 * pooled container matches single-threaded EncodeTileFrame byte for byte, and that items follow
 * the order of the tile list. They also check that small frames never leave the calling thread,
 * and that a helper's exception reaches the caller while the pool keeps working.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "screen/jpeg_codec.h"
#include "screen/tile_encode_pool.h"
#include "screen/tile_sink.h"
#include "test_support.h"

using namespace qx;

namespace {

// Shared record of what the encoders of one pool did.
struct TLog {
  // Guards every field below; Changed wakes threads waiting on HelperTiles or TileThreads.
  std::mutex Lock;
  std::condition_variable Changed;
  // One entry per tile attempt, from the caller's encoder and from helpers alike.
  std::vector<std::thread::id> TileThreads;
  int HelperTiles = 0;
  int Begins = 0, Ends = 0, Follows = 0, Afters = 0;
  // Cleared when a helper encodes, or any encoder ends a frame, on a thread other than the one
  // that last called its BeginFrame.
  bool BracketOnOwnThread = true;
  bool HelpersFail = false;
  // Makes the caller's encoder block until a helper has encoded a tile, so helpers are sure to get
  // work.
  bool HoldOwnUntilHelperWorked = false;
};

// Writes the tile's rectangle as its "picture", so containers can be compared.
class TRecordingEncoder : public IqxTileEncoder {
 public:
  TRecordingEncoder(TLog* ALog, bool AHelper) : FLog(ALog), FHelper(AHelper) {}
  TqxCodecTag GetCodec() override { return CodecTileJpeg; }
  TBytes EncodeTile(const TqxPixelSurface&, const TRect& ARect) override {
    {
      std::unique_lock<std::mutex> lock(FLog->Lock);
      FLog->TileThreads.push_back(std::this_thread::get_id());
      if (FHelper) {
        // An encoder that never had BeginFrame still holds the default thread id, so this also
        // catches tiles encoded outside a frame bracket.
        if (FBracketThread != std::this_thread::get_id()) FLog->BracketOnOwnThread = false;
        if (FLog->HelpersFail) {
          FLog->Changed.notify_all();
          // The notify comes before the throw so waiters see the recorded attempt.
          throw EqxRemote("Kachel kaputt");
        }
        ++FLog->HelperTiles;
        FLog->Changed.notify_all();
      } else if (FLog->HoldOwnUntilHelperWorked) {
        // Bounded: a pool whose helpers never work fails the test instead of hanging it.
        FLog->Changed.wait_for(lock, std::chrono::seconds(20), [&] { return FLog->HelperTiles > 0; });
      }
    }
    // The payload is Left and Top as 16-bit little-endian values, so each item shows which
    // rectangle it was given.
    return TBytes{uint8_t(ARect.Left), uint8_t(ARect.Left >> 8), uint8_t(ARect.Top), uint8_t(ARect.Top >> 8)};
  }
  void BeginFrame() override {
    std::lock_guard<std::mutex> lock(FLog->Lock);
    ++FLog->Begins;
    FBracketThread = std::this_thread::get_id();
  }
  void EndFrame() override {
    std::lock_guard<std::mutex> lock(FLog->Lock);
    ++FLog->Ends;
    if (FBracketThread != std::this_thread::get_id()) FLog->BracketOnOwnThread = false;
  }

 private:
  TLog* FLog;
  bool FHelper;
  std::thread::id FBracketThread;
};

// The lambdas capture ALog by reference, so the log must outlive the pool. The first hook counts
// into Follows and the second into Afters.
TqxTileEncodePool RecordingPool(TLog& ALog, int32_t AHelpers) {
  return TqxTileEncodePool(
      AHelpers, [&ALog] { return std::make_unique<TRecordingEncoder>(&ALog, true); },
      [&ALog](IqxTileEncoder&) {
        std::lock_guard<std::mutex> lock(ALog.Lock);
        ++ALog.Follows;
      },
      [&ALog](IqxTileEncoder&) {
        std::lock_guard<std::mutex> lock(ALog.Lock);
        ++ALog.Afters;
      });
}

}  // namespace

TEST(TileEncodePool, ContainerMatchesOneThreadByteForByte) {
  // Real JPEG tiles of a picture with detail; the tile list is not in ascending order.
  TqxPicture pic;
  pic.Resize(300, 200);
  // Deterministic pixels with fine detail, so the JPEG tiles are not trivial.
  for (size_t i = 0; i < pic.Pixels.size(); ++i) pic.Pixels[i] = uint8_t((i * 7919) >> 3);
  TqxTileGrid grid(64);
  grid.Configure(300, 200);
  std::vector<int32_t> tiles;
  // The tile list runs in descending order, so output order cannot come from sorting.
  for (int32_t i = grid.TileCount() - 1; i >= 0; --i) tiles.push_back(i);
  TqxJpegTileEncoder own(85), single(85);
  // own and single are separate encoders with the same quality, so the pooled and single-threaded
  // runs start alike.
  TqxTileEncodePool pool(2, [] { return std::make_unique<TqxJpegTileEncoder>(85); });
  ASSERT_EQ(pool.Helpers(), 2);
  for (int round = 0; round < 3; ++round) {  // helpers are reused frame after frame
    int64_t areaPool = 0, areaSingle = 0;
    const TBytes pooled = pool.EncodeFrame(grid, own, pic.Surface(), tiles, true, 300, 200, areaPool);
    const TBytes alone = EncodeTileFrame(grid, single, pic.Surface(), tiles, true, 300, 200, areaSingle);
    EXPECT_EQ(pooled, alone) << round;
    EXPECT_EQ(areaPool, 300 * 200);
    EXPECT_EQ(areaSingle, areaPool);
  }
  TqxTileFrameHeader header;
  std::vector<TqxTileFrameItem> items;
  int64_t area = 0;
  ASSERT_TRUE(TryReadTileFrame(pool.EncodeFrame(grid, own, pic.Surface(), tiles, true, 300, 200, area), header, items));
  ASSERT_EQ(items.size(), tiles.size());
  // Items appear in the order of the tile list.
  for (size_t k = 0; k < items.size(); ++k) EXPECT_EQ(items[k].Index, tiles[k]);
}

TEST(TileEncodePool, HelpersTakeTilesOnTheirOwnThreadsAndFollowTheCaller) {
  TLog log;
  log.HoldOwnUntilHelperWorked = true;  // the calling thread waits until a helper encoded one
  TqxTileEncodePool pool = RecordingPool(log, 2);
  TRecordingEncoder own(&log, false);
  TqxPicture pic;
  pic.Resize(256, 256);
  TqxTileGrid grid(32);
  grid.Configure(256, 256);
  // 256 / 32 = 8, giving 8 x 8 = 64 tiles.
  std::vector<int32_t> tiles(64);
  for (int32_t i = 0; i < 64; ++i) tiles[i] = i;
  int64_t area = 0;
  const TBytes data = pool.EncodeFrame(grid, own, pic.Surface(), tiles, false, 256, 256, area);
  TqxTileFrameHeader header;
  std::vector<TqxTileFrameItem> items;
  ASSERT_TRUE(TryReadTileFrame(data, header, items));
  ASSERT_EQ(items.size(), 64u);
  for (size_t k = 0; k < items.size(); ++k) {
    const TRect r = grid.TileRect(tiles[k]);
    // Each item carries its own tile's rectangle, whichever thread encoded it.
    EXPECT_EQ(items[k].Data, (TBytes{uint8_t(r.Left), uint8_t(r.Left >> 8), uint8_t(r.Top), uint8_t(r.Top >> 8)}));
  }
  EXPECT_GT(log.HelperTiles, 0);
  EXPECT_EQ(log.Follows, 2);  // each helper, once per frame, before and after
  EXPECT_EQ(log.Afters, 2);
  // Every BeginFrame was matched by an EndFrame.
  EXPECT_EQ(log.Begins, log.Ends);
  EXPECT_GE(log.Begins, 1);
  EXPECT_TRUE(log.BracketOnOwnThread);
}

TEST(TileEncodePool, SmallFramesStayOnTheCallingThread) {
  TLog log;
  TqxTileEncodePool pool = RecordingPool(log, 2);
  TRecordingEncoder own(&log, false);
  TqxPicture pic;
  pic.Resize(128, 128);
  TqxTileGrid grid(32);
  grid.Configure(128, 128);
  int64_t area = 0;
  // Three full 32 x 32 tiles, so the area is 3 * 1024 = 3072.
  pool.EncodeFrame(grid, own, pic.Surface(), {0, 5, 9}, false, 128, 128, area);
  ASSERT_EQ(log.TileThreads.size(), 3u);
  for (const auto& id : log.TileThreads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(area, 3 * 32 * 32);
}

TEST(TileEncodePool, AFailingTileReachesTheCallerAndThePoolCarriesOn) {
  TLog log;
  log.HelpersFail = true;
  // A single helper, whose every tile throws.
  TqxTileEncodePool pool = RecordingPool(log, 1);
  TqxPicture pic;
  pic.Resize(256, 256);
  TqxTileGrid grid(32);
  grid.Configure(256, 256);
  std::vector<int32_t> tiles(64);
  for (int32_t i = 0; i < 64; ++i) tiles[i] = i;
  // A caller's encoder that waits for the helper's attempt, so the helper surely gets a tile.
  class TSlowOwn : public IqxTileEncoder {
   public:
    explicit TSlowOwn(TLog* ALog) : FLog(ALog) {}
    TqxCodecTag GetCodec() override { return CodecTileJpeg; }
    TBytes EncodeTile(const TqxPixelSurface&, const TRect&) override {
      std::unique_lock<std::mutex> lock(FLog->Lock);
      // Waits until some tile attempt is recorded; this encoder does not record itself, so only
      // the helper's attempt ends the wait, within a bounded 20 seconds.
      FLog->Changed.wait_for(lock, std::chrono::seconds(20), [&] { return FLog->TileThreads.size() > 0; });
      return TBytes{1};
    }

   private:
    TLog* FLog;
  } own(&log);
  int64_t area = 0;
  EXPECT_THROW(pool.EncodeFrame(grid, own, pic.Surface(), tiles, true, 256, 256, area), EqxRemote);
  // Frame brackets stay balanced even when a tile fails.
  EXPECT_EQ(log.Begins, log.Ends);
  log.HelpersFail = false;
  TRecordingEncoder plain(&log, false);
  TqxTileFrameHeader header;
  std::vector<TqxTileFrameItem> items;
  // The same pool, with helpers no longer failing, produces a full container.
  ASSERT_TRUE(
      TryReadTileFrame(pool.EncodeFrame(grid, plain, pic.Surface(), tiles, true, 256, 256, area), header, items));
  EXPECT_EQ(items.size(), 64u);
}
