#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "annotation/annotation.h"
#include "annotation/annotation_board.h"
#include "core/intf.h"
#include "core/main_queue.h"
#include "screen/frames.h"
#include "screen/tile_sink.h"

namespace qx {

// A technician shows the user a window or an area of his screen on the "share" topic: tile
// frames, and control texts "qxshare:" + {"state": "start" | anything else}.
inline constexpr std::string_view ShareControlPrefix = "qxshare:";
bool IsShareControl(const TBytes& APayload);
// Whether a control text starts sharing; any other state, or an unreadable object, ends it.
bool ShareControlStarts(const TBytes& APayload);
TBytes ShareControlPayload(const std::string& AState);

// Where the frames of a shared screen go (the share view's decoder). Thread-safe.
class IqxShareFrameTarget {
 public:
  virtual ~IqxShareFrameTarget() = default;
  virtual void OfferFrame(const TBytes& APayload) = 0;
  virtual bool HasImage() = 0;
};

// The decoded shared picture: a tile sink and the decode worker that fills it.
class TqxSharePicture : public IqxShareFrameTarget {
 public:
  // AOnDecoded runs on the worker after a batch of frames; AOnReject on the worker for an
  // unreadable container. Both may be empty.
  TqxSharePicture(std::function<void()> AOnDecoded, TqxLogEvent AOnReject);
  ~TqxSharePicture() override;
  TqxSharePicture(const TqxSharePicture&) = delete;
  TqxSharePicture& operator=(const TqxSharePicture&) = delete;

  void OfferFrame(const TBytes& APayload) override;
  bool HasImage() override { return FSink.HasKeyframe(); }
  // Frames offered afterwards stay undecoded.
  void Stop();
  TqxTileSurfaceSink& Sink() { return FSink; }

 private:
  TqxTileSurfaceSink FSink;
  TqxDecodeWorker FWorker;
};

// What the main window does for the share channel; each runs on the main thread.
struct TqxShareActions {
  std::function<void()> StartView;
  std::function<void()> CloseByTechnician;
  std::function<void()> RequestKeyframe;
};

// The main window's share state: whether a view is shown, whether the user dismissed the
// sharing, a frame that came before the view, and how often a keyframe is asked for.
// HandleSharePayload runs on the delivery thread, the rest on the main thread. Make it
// with std::make_shared: queued work holds it weakly.
class TqxShareController : public std::enable_shared_from_this<TqxShareController> {
 public:
  static constexpr int64_t kKeyframeSpacingMs = 2000;

  TqxShareController(std::shared_ptr<IqxMainThreadQueue> AQueue, std::shared_ptr<IqxRemoteClock> AClock,
                     TqxShareActions AActions);

  void HandleSharePayload(const TqxPeerID& ASender, const TBytes& APayload);
  // Who sent the last payload: when he leaves, nobody is showing any more.
  TqxPeerID Sharer();

  std::shared_ptr<IqxShareFrameTarget> View();
  // AView becomes the current view and gets the frame that came before it.
  void Attach(std::shared_ptr<IqxShareFrameTarget> AView);
  // The technician stopped: the view that was shown (or none); a waiting frame goes.
  std::shared_ptr<IqxShareFrameTarget> Detach();
  // The user closed AView: frames are dropped until the technician starts again. True when
  // AView was the current view.
  bool UserClosed(const IqxShareFrameTarget* AView);
  // A new connection: the next frame may open a view again.
  void ClearDismissed();
  bool Dismissed();
  bool HasPending();

 private:
  void OnMain(std::function<void(TqxShareController&)> AProc);

  std::shared_ptr<IqxMainThreadQueue> FQueue;
  std::shared_ptr<IqxRemoteClock> FClock;
  TqxShareActions FActions;
  std::mutex FShareLock;
  TqxPeerID FSharer;
  std::shared_ptr<IqxShareFrameTarget> FShareView;
  bool FShareDismissed = false;
  TBytes FSharePending;
  int64_t FShareKeyframeTick = 0;
};

// The share view's 33 ms look at the board: true when the picture must be painted again;
// APaintedVersion becomes the board version that paint will show.
bool ShareBoardNeedsPaint(TqxAnnotationBoard& ABoard, int64_t& APaintedVersion);

enum TqxShareDrawMode : uint8_t { sdmView = 0, sdmDraw = 1, sdmLaser = 2 };

// The user's mouse and keys on the share view: strokes with their point batches, the
// laser dot and the modes, turned into annotation and laser messages for the "share"
// screen. Main thread; times are milliseconds of one steady clock.
class TqxShareViewInput {
 public:
  static constexpr uint64_t kFlushMs = 50;
  static constexpr uint64_t kLaserSpacingMs = 33;
  static constexpr int32_t kStrokeFadeMs = 8000;
  static constexpr int32_t kStrokeWidth = 4;
  static constexpr int32_t kMinMovePixels = 2;

  using TAnnotSend = std::function<void(const TqxAnnotationMessage&)>;
  using TLaserSend = std::function<void(const TqxLaserMessage&)>;
  TqxShareViewInput(TAnnotSend AAnnot, TLaserSend ALaser);

  // The picture as drawn at the top-left of a box of ABox: scaled to fit, aspect kept.
  // False without a keyframe or with an empty size.
  static bool PictureSize(bool AHasKeyframe, const TSize& APicture, const TSize& ABox, TSize& ASize);
  void SetPicture(const TSize& ASize) { FPicture = ASize; }
  // A box position as a normalised point; without clamp a position off the picture fails
  // (its far edge still counts as on it).
  bool MapPoint(int32_t AX, int32_t AY, bool AClamp, TqxAnnotPoint& APoint) const;

  TqxShareDrawMode Mode() const { return FDrawMode; }
  void SetDrawMode(TqxShareDrawMode AMode, uint64_t ANow);
  static std::string StatusText(TqxShareDrawMode AMode);

  void MouseDown(int32_t AX, int32_t AY, uint64_t ANow);
  void MouseMove(int32_t AX, int32_t AY, uint64_t ANow);
  void MouseUp(uint64_t ANow);
  void MouseLeave();
  // Esc leaves drawing or pointing; true when it did (the key is used up).
  bool Escape(uint64_t ANow);
  // The view's 33 ms timer: sends the points of a running stroke that waited 50 ms.
  void Tick(uint64_t ANow);
  // "Löschen": the user's own drawings go.
  void ClearOwn();
  void HideLaser();
  bool StrokeActive() const { return FStrokeActive; }
  const std::string& StrokeID() const { return FStrokeID; }

 private:
  void EndStroke(uint64_t ANow);
  void FlushPoints(uint64_t ANow);

  TAnnotSend FOnAnnot;
  TLaserSend FOnLaser;
  TSize FPicture;
  TqxShareDrawMode FDrawMode = sdmView;
  int32_t FSeq = 0;
  std::string FStrokeID;
  bool FStrokeActive = false;
  std::vector<TqxAnnotPoint> FPending;
  uint64_t FLastSendTick = 0;
  uint64_t FLastLaserTick = 0;
  bool FLaserSent = false;  // FLastLaserTick means something
  bool FLaserShown = false;
  int32_t FLastX = 0;
  int32_t FLastY = 0;
};

}  // namespace qx
