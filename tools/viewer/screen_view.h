#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "screen/frames.h"
#include "screen/tile_sink.h"
#include "utils/bytes.h"
#include "utils/json.h"

namespace qx {

// The technician's picture of the host's screen, assembled from the "desktop" frames.
// Offer runs on one thread (the session's delivery thread); the readers on any.
class TqxScreenView {
 public:
  struct TOffer {
    bool Decoded = false;       // the picture now shows this frame
    bool Keyframe = false;      // the frame was a keyframe
    bool WantKeyframe = false;  // a delta that cannot be shown: ask the host for a keyframe
    int32_t Tiles = 0;
  };

  TOffer Offer(const TBytes& AFrame);
  void SetOnReject(std::function<void(const std::string&)> AValue) { FSink.SetOnReject(std::move(AValue)); }

  // A whole picture is shown: a keyframe was decoded and no size change has made it stale.
  bool HasPicture() const { return FHasPicture.load(); }
  // The size of the picture shown (0 x 0 before the first).
  TSize PictureSize();
  int64_t FramesDecoded() const { return FFrames.load(); }
  int64_t FramesRejected() const { return FSink.RejectedFrames(); }
  TqxPicture CopyPicture() { return FSink.CopyFront(); }
  // The colour 0xRRGGBB at a pixel of the picture shown; false outside it or before it.
  bool TryPixel(int32_t AX, int32_t AY, uint32_t& ARgb);

 private:
  TqxTileSurfaceSink FSink;
  std::atomic<int64_t> FFrames{0};
  std::atomic<bool> FHasPicture{false};
};

// The parsed "screens" message: "count", "active" (index of the captured monitor, -1 when
// none is marked), "frameWidth", "frameHeight", "screenWidth", "screenHeight" (0 when
// absent), "transferScale", "keyboardLayout", "elevated" and the "screens" array itself.
PJSON ScreenListSummary(const IJSONObject& AList);

}  // namespace qx
