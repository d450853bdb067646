/*
 * Splits one frame's tile list between the calling thread and helper threads, each with its own
 * encoder, and then writes all results into one container in list order. EncodeFrame publishes the
 * frame under FLock and bumps FGeneration. Each helper wakes, pulls tile indexes from the shared
 * FNext counter through Work, and decrements FBusy when it is done. The caller works as well,
 * waits for FBusy to reach zero, and rethrows the first failure. The frame pointers are only valid
 * between publishing and that wait.
 */
#include "screen/tile_encode_pool.h"

#include <algorithm>

namespace qx {

TqxTileEncodePool::TqxTileEncodePool(int32_t AHelpers, TEncoderFactory AFactory, TEncoderFollow AFollow,
                                     TEncoderFollow AAfter)
    : FFollow(std::move(AFollow)), FAfter(std::move(AAfter)) {
  // Stops at the first encoder the factory cannot build, so Helpers() can be fewer than AHelpers;
  // an empty factory gives no helpers.
  for (int32_t i = 0; i < AHelpers && AFactory; ++i) {
    auto helper = std::make_unique<THelper>();
    helper->Encoder = AFactory();
    if (!helper->Encoder) break;
    FHelpers.push_back(std::move(helper));
  }
  // Threads start only once the list of helpers is complete, and each receives a pointer to its
  // own THelper.
  for (auto& h : FHelpers) h->Thread = std::thread([this, p = h.get()] { HelperLoop(p); });
}

TqxTileEncodePool::~TqxTileEncodePool() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  for (auto& h : FHelpers)
    if (h->Thread.joinable()) h->Thread.join();
}

int32_t TqxTileEncodePool::DefaultHelpers() {
  const unsigned cores = std::thread::hardware_concurrency();
  // Example: 8 cores give min(3, 7) = 3 helpers, 2 cores give 1, and 1 core or an unknown count
  // (0) gives none.
  return cores <= 1 ? 0 : static_cast<int32_t>(std::min(3u, cores - 1));
}

std::exception_ptr TqxTileEncodePool::Work(IqxTileEncoder& AEncoder, bool ABracket) {
  std::exception_ptr failure;
  bool begun = false;
  try {
    for (;;) {
      size_t index;
      {
        std::lock_guard<std::mutex> lock(FLock);
        if (FNext >= FTiles->size()) break;
        index = FNext++;
      }
      // A helper brackets its encoder only after it has actually taken a tile, so a helper that
      // finds the list already drained makes no empty frame; the caller's encoder is bracketed by
      // the caller.
      if (ABracket && !begun) {
        begun = true;
        AEncoder.BeginFrame();
      }
      // Each index is handed to exactly one thread, so its FResults slot is written without the
      // lock.
      FResults[index] = AEncoder.EncodeTile(*FSurface, FGrid->TileRect((*FTiles)[index]));
    }
  } catch (...) {
    failure = std::current_exception();
    std::lock_guard<std::mutex> lock(FLock);
    // Moving FNext to the end makes the next take of every other thread break out.
    FNext = FTiles->size();  // the others stop taking tiles
  }
  if (begun) AEncoder.EndFrame();
  return failure;
}

void TqxTileEncodePool::HelperLoop(THelper* AHelper) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(FLock);
      // A changed generation, not a flag, marks new work, so a helper that finished early does not
      // run the same frame twice.
      FWake.wait(lock, [&] { return FStopping || FGeneration != seen; });
      if (FStopping) return;
      seen = FGeneration;
    }
    std::exception_ptr failure = Work(*AHelper->Encoder, true);
    std::lock_guard<std::mutex> lock(FLock);
    if (failure && !FFailure) FFailure = failure;
    // The last helper to finish wakes EncodeFrame's wait.
    if (--FBusy == 0) FDone.notify_all();
  }
}

TBytes TqxTileEncodePool::EncodeFrame(const TqxTileGrid& AGrid, IqxTileEncoder& AOwn, const TqxPixelSurface& ASurface,
                                      const std::vector<int32_t>& ATiles, bool AKeyframe, int32_t AEncodedWidth,
                                      int32_t AEncodedHeight, int64_t& ADirtyArea) {
  // With no helpers or fewer than MinPooledTiles tiles, the frame is encoded entirely on this
  // thread.
  if (FHelpers.empty() || ATiles.size() < MinPooledTiles)
    return EncodeTileFrame(AGrid, AOwn, ASurface, ATiles, AKeyframe, AEncodedWidth, AEncodedHeight, ADirtyArea);
  ADirtyArea = 0;
  // FFollow runs before the frame is published, while every helper is still waiting, so their
  // encoders can be changed without locking.
  if (FFollow)
    for (auto& h : FHelpers) FFollow(*h->Encoder);
  {
    std::lock_guard<std::mutex> lock(FLock);
    FGrid = &AGrid;
    FSurface = &ASurface;
    FTiles = &ATiles;
    FResults.assign(ATiles.size(), TBytes{});
    FNext = 0;
    FFailure = nullptr;
    FBusy = static_cast<int32_t>(FHelpers.size());
    ++FGeneration;
  }
  FWake.notify_all();
  std::exception_ptr failure = Work(AOwn, false);
  {
    std::unique_lock<std::mutex> lock(FLock);
    // Even after a failure every helper is awaited, so FGrid, FSurface and FTiles stay valid until
    // no thread reads them.
    FDone.wait(lock, [&] { return FBusy == 0; });
    // The caller's own failure takes precedence over a helper's.
    if (!failure) failure = FFailure;
    FGrid = nullptr;
    FSurface = nullptr;
    FTiles = nullptr;
  }
  if (FAfter)
    for (auto& h : FHelpers) FAfter(*h->Encoder);
  if (failure) std::rethrow_exception(failure);
  TqxTileFrameWriter writer(AKeyframe, AGrid.TileSize(), AEncodedWidth, AEncodedHeight, AGrid.Columns(), AGrid.Rows());
  // Example: tiles {7, 2, 9} are written in that order whichever thread encoded them, and
  // ADirtyArea sums the areas of their three rects.
  for (size_t k = 0; k < ATiles.size(); ++k) {
    writer.AddTile(ATiles[k], FResults[k]);
    const TRect r = AGrid.TileRect(ATiles[k]);
    ADirtyArea += static_cast<int64_t>(r.Width()) * r.Height();
  }
  FResults.clear();
  return writer.TakeBytes();
}

}  // namespace qx
