#pragma once
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "screen/codec_tile.h"

namespace qx {

// Encodes the tiles of one frame on the calling thread and a few helper threads. Each
// helper keeps its own encoder (one compressor per thread, reused from tile to tile); the
// container lists the tiles in the order given, whichever thread encoded them. Used by one
// capture source, from one thread at a time.
class TqxTileEncodePool {
 public:
  using TEncoderFactory = std::function<std::unique_ptr<IqxTileEncoder>()>;
  // Called on the capturing thread for every helper's encoder before a frame is handed out,
  // so that it follows the caller's encoder (quality, engine).
  using TEncoderFollow = std::function<void(IqxTileEncoder& AHelper)>;

  // Frames with fewer tiles stay on the calling thread: handing out costs more than it saves.
  static constexpr size_t MinPooledTiles = 4;

  // AAfter runs on the capturing thread for every helper's encoder once a pooled frame is
  // done (the caller's encoder takes over what a helper learnt, such as a failed engine).
  TqxTileEncodePool(int32_t AHelpers, TEncoderFactory AFactory, TEncoderFollow AFollow = {},
                    TEncoderFollow AAfter = {});
  ~TqxTileEncodePool();
  TqxTileEncodePool(const TqxTileEncodePool&) = delete;
  TqxTileEncodePool& operator=(const TqxTileEncodePool&) = delete;

  // One helper for each further processor, at most three.
  static int32_t DefaultHelpers();
  int32_t Helpers() const { return static_cast<int32_t>(FHelpers.size()); }

  // As EncodeTileFrame; AOwn is the calling thread's encoder (its frame bracket is the
  // caller's). An exception of any thread reaches the caller after all have stopped.
  TBytes EncodeFrame(const TqxTileGrid& AGrid, IqxTileEncoder& AOwn, const TqxPixelSurface& ASurface,
                     const std::vector<int32_t>& ATiles, bool AKeyframe, int32_t AEncodedWidth, int32_t AEncodedHeight,
                     int64_t& ADirtyArea);

 private:
  struct THelper {
    std::unique_ptr<IqxTileEncoder> Encoder;
    std::thread Thread;
  };
  void HelperLoop(THelper* AHelper);
  // Takes tiles until none is left; returns the first failure.
  std::exception_ptr Work(IqxTileEncoder& AEncoder, bool ABracket);

  TEncoderFollow FFollow;
  TEncoderFollow FAfter;
  std::vector<std::unique_ptr<THelper>> FHelpers;
  std::mutex FLock;
  std::condition_variable FWake;
  std::condition_variable FDone;
  uint64_t FGeneration = 0;
  int32_t FBusy = 0;
  bool FStopping = false;
  std::exception_ptr FFailure;
  // The frame being encoded; valid while FBusy > 0 or on the calling thread.
  const TqxTileGrid* FGrid = nullptr;
  const TqxPixelSurface* FSurface = nullptr;
  const std::vector<int32_t>* FTiles = nullptr;
  std::vector<TBytes> FResults;
  size_t FNext = 0;  // under FLock
};

}  // namespace qx
