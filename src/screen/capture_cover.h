#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/intf.h"
#include "screen/codec_tile.h"
#include "screen/frames.h"

namespace qx {

// The screen pixels the host paints over itself (the drawing overlay), so that a capture
// can leave them out where the system does not: a covered pixel gets what the capture saw
// there while it was not covered (or its left neighbour when it never was).
//
// The overlay reports a layer before it shows it; a layer that shrinks or goes keeps its
// old pixels covered for kGraceMs, since the screen may show it a little later than told.
class TqxCaptureCover {
 public:
  static constexpr int64_t kGraceMs = 500;

  explicit TqxCaptureCover(std::shared_ptr<IqxRemoteClock> AClock = nullptr);

  // Any thread. AMask holds one byte per pixel of ABounds (virtual-desktop coordinates),
  // row by row; non-zero is covered. An empty mask uncovers the layer (after the grace).
  void SetLayer(uint64_t AKey, const TRect& ABounds, std::vector<uint8_t> AMask);
  void RemoveLayer(uint64_t AKey);
  // Inactive (the system already keeps the overlay out), Repair changes nothing.
  void SetActive(bool AValue);
  bool Active();
  // Whether any pixel is covered now or within the grace.
  bool Covering();
  // Desktop duplication hands over the composed screen, drawings included, without a way
  // back: it gives way to the repaired capture while anything is covered, not merely
  // because the cover exists (on Windows before 10 2004 it always does).
  bool BlocksDuplication();

  // The capture's thread: ASurface (32-bit) shows the desktop from (AOriginX, AOriginY)
  // unscaled. Not for two captures at once.
  void Repair(const TqxPixelSurface& ASurface, int32_t AOriginX, int32_t AOriginY);
  int64_t RepairedPixels() const { return FRepaired.load(); }

 private:
  // The covered pixels as runs [first, last) of desktop x, one list per row of Bounds.
  using TRuns = std::vector<std::vector<std::pair<int32_t, int32_t>>>;
  struct TMask {
    TRect Bounds;
    std::shared_ptr<const TRuns> Pixels;
  };
  struct TLayer {
    TMask Current;
    TMask Previous;
    int64_t PreviousUntilMs = 0;
  };
  std::vector<TMask> EffectiveMasks();

  std::shared_ptr<IqxRemoteClock> FClock;
  std::mutex FLock;
  std::map<uint64_t, TLayer> FLayers;
  std::vector<TMask> FGone;  // removed layers during their grace
  std::vector<int64_t> FGoneUntilMs;
  bool FActive = false;

  // Capture thread only.
  int32_t FWidth = 0, FHeight = 0, FOriginX = 0, FOriginY = 0;
  std::vector<uint32_t> FClean;
  std::vector<uint8_t> FValid;
  std::atomic<int64_t> FRepaired{0};
};

}  // namespace qx
