/*
 * Records, per key, which desktop pixels the overlay covers, and on the capture thread paints
 * those pixels with what was last seen there uncovered. SetLayer turns a byte mask into per-row
 * runs and keeps the replaced mask for a grace period; RemoveLayer moves both masks of a layer
 * into a gone list with the same deadline. EffectiveMasks collects everything still covered or
 * within grace and prunes what has expired, all under FLock. Repair combines those masks with a
 * per-pixel clean copy of the surface, which is kept only while size and origin stay the same.
 */
#include "screen/capture_cover.h"

#include <algorithm>
#include <cstring>

#include "core/clock.h"

namespace qx {

TqxCaptureCover::TqxCaptureCover(std::shared_ptr<IqxRemoteClock> AClock)
    : FClock(AClock ? std::move(AClock) : DefaultClock()) {}

void TqxCaptureCover::SetLayer(uint64_t AKey, const TRect& ABounds, std::vector<uint8_t> AMask) {
  TMask next;
  // Empty bounds, or a mask whose size does not match the bounds, give an empty mask and so
  // uncover the layer.
  if (!ABounds.IsEmpty() && AMask.size() == size_t(ABounds.Width()) * size_t(ABounds.Height())) {
    // Runs, so that a capture copies what is not covered row piece by row piece.
    auto runs = std::make_shared<TRuns>(size_t(ABounds.Height()));
    bool any = false;
    const int32_t w = ABounds.Width();
    for (int32_t y = 0; y < ABounds.Height(); ++y) {
      const uint8_t* row = AMask.data() + size_t(y) * size_t(w);
      // Each maximal stretch of non-zero bytes becomes one run; the row 0,1,1,0,1 at Left 10 gives
      // [11,13) and [14,15).
      for (int32_t x = 0; x < w;) {
        if (!row[x]) {
          ++x;
          continue;
        }
        const int32_t start = x;
        while (x < w && row[x]) ++x;
        (*runs)[size_t(y)].emplace_back(ABounds.Left + start, ABounds.Left + x);
        any = true;
      }
    }
    // An all-zero mask stays empty and therefore counts as uncovered.
    if (any) {
      next.Bounds = ABounds;
      next.Pixels = std::move(runs);
    }
  }
  const int64_t now = FClock->ElapsedMs();
  std::lock_guard<std::mutex> lock(FLock);
  TLayer& layer = FLayers[AKey];
  // What was shown stays covered until the screen surely shows the new state.
  if (layer.Current.Pixels) {
    // Only a mask that covered something becomes Previous, and it replaces any older Previous
    // still in its grace.
    layer.Previous = layer.Current;
    layer.PreviousUntilMs = now + kGraceMs;
  }
  layer.Current = std::move(next);
}

void TqxCaptureCover::RemoveLayer(uint64_t AKey) {
  const int64_t now = FClock->ElapsedMs();
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FLayers.find(AKey);
  if (it == FLayers.end()) return;
  // The current mask and any kept previous mask move to the gone list, each with a fresh grace
  // counted from now.
  for (const TMask* m : {&it->second.Current, &it->second.Previous})
    if (m->Pixels) {
      FGone.push_back(*m);
      FGoneUntilMs.push_back(now + kGraceMs);
    }
  FLayers.erase(it);
}

void TqxCaptureCover::SetActive(bool AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FActive = AValue;
}

bool TqxCaptureCover::Active() {
  std::lock_guard<std::mutex> lock(FLock);
  return FActive;
}

bool TqxCaptureCover::Covering() { return !EffectiveMasks().empty(); }

bool TqxCaptureCover::BlocksDuplication() { return Active() && Covering(); }

// Reading also prunes: expired Previous masks are cleared, and expired gone entries are erased in
// a backwards walk so the remaining indexes stay valid.
std::vector<TqxCaptureCover::TMask> TqxCaptureCover::EffectiveMasks() {
  const int64_t now = FClock->ElapsedMs();
  std::lock_guard<std::mutex> lock(FLock);
  std::vector<TMask> r;
  for (auto& [key, layer] : FLayers) {
    if (layer.Current.Pixels) r.push_back(layer.Current);
    if (layer.Previous.Pixels && now < layer.PreviousUntilMs)
      r.push_back(layer.Previous);
    else
      layer.Previous = TMask{};
  }
  for (size_t i = FGone.size(); i-- > 0;) {
    if (now < FGoneUntilMs[i]) {
      r.push_back(FGone[i]);
    } else {
      FGone.erase(FGone.begin() + static_cast<ptrdiff_t>(i));
      FGoneUntilMs.erase(FGoneUntilMs.begin() + static_cast<ptrdiff_t>(i));
    }
  }
  return r;
}

void TqxCaptureCover::Repair(const TqxPixelSurface& ASurface, int32_t AOriginX, int32_t AOriginY) {
  // Only valid 32-bit surfaces are handled; any other surface is left untouched.
  if (!ASurface.IsValid() || ASurface.BytesPerPixel != 4) return;
  // Going inactive discards the clean copy, so a later activation starts with nothing seen.
  if (!Active()) {
    FWidth = FHeight = 0;
    FClean.clear();
    FValid.clear();
    return;
  }
  const int32_t w = ASurface.Width, h = ASurface.Height;
  if (w != FWidth || h != FHeight || AOriginX != FOriginX || AOriginY != FOriginY) {
    // Another place or size: nothing seen before belongs to it.
    FWidth = w, FHeight = h, FOriginX = AOriginX, FOriginY = AOriginY;
    FClean.assign(size_t(w) * size_t(h), 0);
    FValid.assign(size_t(w) * size_t(h), 0);
  }
  const std::vector<TMask> masks = EffectiveMasks();
  std::vector<std::pair<int32_t, int32_t>> runs;  // covered pieces of one row, capture x
  int64_t repaired = 0;
  for (int32_t y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(ASurface.RowPtr(y));
    uint32_t* clean = FClean.data() + size_t(y) * size_t(w);
    uint8_t* valid = FValid.data() + size_t(y) * size_t(w);
    const int32_t dy = AOriginY + y;
    runs.clear();
    for (const TMask& m : masks) {
      if (dy < m.Bounds.Top || dy >= m.Bounds.Bottom) continue;
      for (const auto& [first, last] : (*m.Pixels)[size_t(dy - m.Bounds.Top)]) {
        // Runs are clipped to the surface in capture x; a run wholly outside it leaves a not less
        // than b and is skipped.
        const int32_t a = std::max(first - AOriginX, 0), b = std::min(last - AOriginX, w);
        if (a < b) runs.emplace_back(a, b);
      }
    }
    // Sorting by start allows one left-to-right sweep; overlapping runs cause no harm because
    // neither keep nor the covered loop ever moves x backwards.
    std::sort(runs.begin(), runs.end());
    bool haveLast = false;
    uint32_t last = 0;
    int32_t x = 0;
    auto keep = [&](int32_t AEnd) {  // not covered: this is what the screen shows there
      if (AEnd <= x) return;
      std::memcpy(clean + x, row + x, size_t(AEnd - x) * 4);
      std::memset(valid + x, 1, size_t(AEnd - x));
      last = row[AEnd - 1];
      haveLast = true;
      x = AEnd;
    };
    for (const auto& [a, b] : runs) {
      keep(a);
      for (; x < b; ++x) {
        // A covered pixel takes the last clean value seen there, otherwise the pixel to its left
        // in this row; at a row start with neither it stays as captured.
        if (valid[x]) {
          row[x] = last = clean[x];
          haveLast = true;
          ++repaired;
        } else if (haveLast) {
          row[x] = last;
          ++repaired;
        }
      }
    }
    // Whatever follows the last run in the row is uncovered.
    keep(w);
  }
  FRepaired += repaired;
}

}  // namespace qx
