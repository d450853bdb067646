/*
 * Handles the user's side of a picture a technician shares. Share-control messages are told apart
 * from frame data by a byte prefix followed by a JSON object with a "state". TqxShareController
 * runs on the delivery thread: under FShareLock it tracks the sharer, the open view, one pending
 * frame, the user's dismissal and the last keyframe request, and it queues view actions to the
 * main thread. TqxShareViewInput turns mouse input on the shown picture into annotation and laser
 * messages, and ShareBoardNeedsPaint decides when the board must be repainted.
 */
#include "annotation/share_view.h"

#include <cmath>
#include <cstdlib>

#include "core/clock.h"
#include "utils/json.h"

namespace qx {

// Any payload starting with the prefix is a control message; everything else is frame data.
bool IsShareControl(const TBytes& APayload) {
  return APayload.size() >= ShareControlPrefix.size() &&
         std::equal(ShareControlPrefix.begin(), ShareControlPrefix.end(), APayload.begin());
}

// The rest after the prefix is parsed as JSON. Only an object whose "state" is "start" counts, so
// malformed JSON counts as not starting.
bool ShareControlStarts(const TBytes& APayload) {
  if (!IsShareControl(APayload)) return false;
  const std::string_view rest(reinterpret_cast<const char*>(APayload.data()) + ShareControlPrefix.size(),
                              APayload.size() - ShareControlPrefix.size());
  bool ok = false;
  PJSON o = ParseJSONText(rest, ok);
  return ok && o && o->IsObject() && o->GetSDefault("state", "") == "start";
}

// The counterpart of ShareControlStarts: the prefix followed by a JSON object holding the state.
TBytes ShareControlPayload(const std::string& AState) {
  PJSON o = NewJSONObject();
  o->PutS("state", AState);
  return BytesOf(std::string(ShareControlPrefix) + o->AsJSON());
}

// ---------------------------------------------------------------------------------------

TqxSharePicture::TqxSharePicture(std::function<void()> AOnDecoded, TqxLogEvent AOnReject)
    : FWorker(FSink, std::move(AOnDecoded)) {
  // The reject handler is set before the worker starts.
  FSink.SetOnReject(std::move(AOnReject));
  FWorker.Start();
}

TqxSharePicture::~TqxSharePicture() { FWorker.Stop(); }

void TqxSharePicture::OfferFrame(const TBytes& APayload) { FWorker.Offer(APayload); }

void TqxSharePicture::Stop() { FWorker.Stop(); }

// ---------------------------------------------------------------------------------------

TqxShareController::TqxShareController(std::shared_ptr<IqxMainThreadQueue> AQueue,
                                       std::shared_ptr<IqxRemoteClock> AClock, TqxShareActions AActions)
    : FQueue(std::move(AQueue)), FClock(AClock ? std::move(AClock) : DefaultClock()), FActions(std::move(AActions)) {}

void TqxShareController::OnMain(std::function<void(TqxShareController&)> AProc) {
  std::weak_ptr<TqxShareController> weak = weak_from_this();
  FQueue->Queue([weak, AProc = std::move(AProc)] {
    if (auto self = weak.lock()) AProc(*self);
  });
}

void TqxShareController::HandleSharePayload(const TqxPeerID& ASender, const TBytes& APayload) {
  {
    std::lock_guard<std::mutex> lock(FShareLock);
    // Every payload, control or frame, makes its sender the current sharer.
    FSharer = ASender;
  }
  if (IsShareControl(APayload)) {
    const bool start = ShareControlStarts(APayload);
    OnMain([start](TqxShareController& c) {
      // Any control message lifts the user's dismissal, so frames can open a view again.
      c.ClearDismissed();
      // "start" opens the view; any other state, including unparseable JSON, closes it.
      const auto& action = start ? c.FActions.StartView : c.FActions.CloseByTechnician;
      if (action) action();
    });
    return;
  }
  std::shared_ptr<IqxShareFrameTarget> view;
  {
    std::lock_guard<std::mutex> lock(FShareLock);
    // After the user has closed the view, frames are dropped until the next control message.
    if (!FShareView && FShareDismissed) return;
    // The first frame may come before "start": it opens the view itself.
    if (!FShareView) FSharePending = APayload;
    view = FShareView;
  }
  // Every frame that arrives before a view is attached queues another StartView call, so the
  // action can run several times before Attach.
  if (!view) {
    OnMain([](TqxShareController& c) {
      if (c.FActions.StartView) c.FActions.StartView();
    });
    return;
  }
  view->OfferFrame(APayload);
  // Once the view has a decoded image, keyframes are no longer requested.
  if (view->HasImage()) return;
  const int64_t now = FClock->ElapsedMs();
  {
    std::lock_guard<std::mutex> lock(FShareLock);
    // Requests are at least kKeyframeSpacingMs apart. Attach resets the tick, so the first request
    // waits a full spacing after the view opens.
    if (now - FShareKeyframeTick < kKeyframeSpacingMs) return;
    FShareKeyframeTick = now;
  }
  OnMain([](TqxShareController& c) {
    if (c.FActions.RequestKeyframe) c.FActions.RequestKeyframe();
  });
}

TqxPeerID TqxShareController::Sharer() {
  std::lock_guard<std::mutex> lock(FShareLock);
  return FSharer;
}

std::shared_ptr<IqxShareFrameTarget> TqxShareController::View() {
  std::lock_guard<std::mutex> lock(FShareLock);
  return FShareView;
}

void TqxShareController::Attach(std::shared_ptr<IqxShareFrameTarget> AView) {
  TBytes pending;
  {
    std::lock_guard<std::mutex> lock(FShareLock);
    FShareView = AView;
    // The pending frame is taken under the lock and offered after the lock is released.
    pending.swap(FSharePending);
    FShareKeyframeTick = FClock->ElapsedMs();
  }
  if (AView && !pending.empty()) AView->OfferFrame(pending);
}

std::shared_ptr<IqxShareFrameTarget> TqxShareController::Detach() {
  std::lock_guard<std::mutex> lock(FShareLock);
  FSharePending.clear();
  // Moving out leaves FShareView empty.
  return std::move(FShareView);
}

bool TqxShareController::UserClosed(const IqxShareFrameTarget* AView) {
  std::lock_guard<std::mutex> lock(FShareLock);
  // Closing a view that is no longer current leaves the current one in place, but the dismissal is
  // still set; the result tells whether the closed view was current.
  const bool current = FShareView && FShareView.get() == AView;
  if (current) FShareView.reset();
  FShareDismissed = true;
  FSharePending.clear();
  return current;
}

void TqxShareController::ClearDismissed() {
  std::lock_guard<std::mutex> lock(FShareLock);
  FShareDismissed = false;
}

bool TqxShareController::Dismissed() {
  std::lock_guard<std::mutex> lock(FShareLock);
  return FShareDismissed;
}

bool TqxShareController::HasPending() {
  std::lock_guard<std::mutex> lock(FShareLock);
  return !FSharePending.empty();
}

// ---------------------------------------------------------------------------------------

TqxShareViewInput::TqxShareViewInput(TAnnotSend AAnnot, TLaserSend ALaser)
    : FOnAnnot(std::move(AAnnot)), FOnLaser(std::move(ALaser)) {}

bool TqxShareViewInput::PictureSize(bool AHasKeyframe, const TSize& APicture, const TSize& ABox, TSize& ASize) {
  if (!AHasKeyframe || APicture.Width <= 0 || APicture.Height <= 0 || ABox.Width <= 0 || ABox.Height <= 0) return false;
  // The picture is fitted to the box with its aspect ratio kept. 1920x1080 in an 800x600 box gives
  // scale min(0.4167, 0.5556) = 0.4167, so 800x450.
  const double scale = std::min(double(ABox.Width) / APicture.Width, double(ABox.Height) / APicture.Height);
  ASize = {static_cast<int32_t>(std::lround(APicture.Width * scale)),
           static_cast<int32_t>(std::lround(APicture.Height * scale))};
  return ASize.Width > 0 && ASize.Height > 0;
}

bool TqxShareViewInput::MapPoint(int32_t AX, int32_t AY, bool AClamp, TqxAnnotPoint& APoint) const {
  if (FPicture.Width <= 0 || FPicture.Height <= 0) return false;
  // Without clamping, points outside the picture are rejected; a point exactly on the right or
  // bottom edge still counts. With clamping, the fractions go to AnnotPoint as they are.
  if (!AClamp && (AX < 0 || AY < 0 || AX > FPicture.Width || AY > FPicture.Height)) return false;
  APoint = AnnotPoint(double(AX) / FPicture.Width, double(AY) / FPicture.Height);
  return true;
}

std::string TqxShareViewInput::StatusText(TqxShareDrawMode AMode) {
  switch (AMode) {
    case sdmDraw: return "Zeichnen: mit der Maus klicken und ziehen. Esc beendet.";
    case sdmLaser: return "Zeigen: die Maus zeigt dem Servicemitarbeiter, wohin Sie schauen. Esc beendet.";
    case sdmView:
    default:
      return "Der Servicemitarbeiter zeigt Ihnen etwas. Sie sehen nur zu - Ihre Maus und Tastatur wirken nicht dort.";
  }
}

void TqxShareViewInput::SetDrawMode(TqxShareDrawMode AMode, uint64_t ANow) {
  // Leaving laser mode hides the pointer, and a stroke in progress is ended before the mode
  // changes.
  if (FDrawMode == sdmLaser && AMode != sdmLaser) HideLaser();
  if (FStrokeActive) EndStroke(ANow);
  FDrawMode = AMode;
}

void TqxShareViewInput::FlushPoints(uint64_t ANow) {
  // The send tick moves even when nothing is pending, so the next flush waits a full kFlushMs.
  FLastSendTick = ANow;
  if (FPending.empty()) return;
  TqxAnnotationMessage m = TqxAnnotationMessage::Create(aoPoints);
  m.ID = FStrokeID;
  m.Points.swap(FPending);
  if (FOnAnnot) FOnAnnot(m);
}

void TqxShareViewInput::EndStroke(uint64_t ANow) {
  // Remaining points go out before the end message, so the stroke is complete when it ends.
  FlushPoints(ANow);
  FStrokeActive = false;
  TqxAnnotationMessage m = TqxAnnotationMessage::Create(aoEnd);
  m.ID = FStrokeID;
  if (FOnAnnot) FOnAnnot(m);
}

void TqxShareViewInput::MouseDown(int32_t AX, int32_t AY, uint64_t ANow) {
  if (FDrawMode != sdmDraw) return;
  TqxAnnotPoint p;
  // A click outside the picture neither starts a stroke nor ends the current one.
  if (!MapPoint(AX, AY, false, p)) return;
  // A stroke whose MouseUp never arrived is ended here first.
  if (FStrokeActive) EndStroke(ANow);
  // IDs run "k1", "k2", ... per input object.
  FStrokeID = "k" + std::to_string(++FSeq);
  FStrokeActive = true;
  FPending.clear();
  FLastX = AX;
  FLastY = AY;
  FLastSendTick = ANow;
  TqxAnnotationMessage m = TqxAnnotationMessage::Create(aoBegin);
  m.ID = FStrokeID;
  m.Tool = atPen;
  m.Width = kStrokeWidth;
  m.FadeMs = kStrokeFadeMs;
  m.Screen = std::string(AnnotScreenShare);
  m.Points = {p};
  if (FOnAnnot) FOnAnnot(m);
}

void TqxShareViewInput::MouseMove(int32_t AX, int32_t AY, uint64_t ANow) {
  if (FStrokeActive) {
    // Moves are measured as |dx| + |dy| against the last kept point. From (10,10), a move to
    // (11,12) counts as 3.
    if (std::abs(int64_t(AX) - FLastX) + std::abs(int64_t(AY) - FLastY) < kMinMovePixels) return;
    TqxAnnotPoint p;
    // Clamped, so a drag past the edge keeps drawing along the border.
    if (!MapPoint(AX, AY, true, p)) return;
    FPending.push_back(p);
    FLastX = AX;
    FLastY = AY;
    if (ANow - FLastSendTick >= kFlushMs) FlushPoints(ANow);
    return;
  }
  if (FDrawMode != sdmLaser) return;
  // The first laser move is always sent; later ones are spaced by kLaserSpacingMs.
  if (FLaserSent && ANow - FLastLaserTick < kLaserSpacingMs) return;
  // The tick also moves for a point outside the picture, so hiding is throttled in the same way.
  FLastLaserTick = ANow;
  FLaserSent = true;
  TqxAnnotPoint p;
  if (!MapPoint(AX, AY, false, p)) {
    HideLaser();
    return;
  }
  TqxLaserMessage m;
  m.Screen = std::string(AnnotScreenShare);
  m.X = p.X;
  m.Y = p.Y;
  m.Visible = true;
  FLaserShown = true;
  if (FOnLaser) FOnLaser(m);
}

void TqxShareViewInput::MouseUp(uint64_t ANow) {
  if (FStrokeActive) EndStroke(ANow);
}

void TqxShareViewInput::MouseLeave() {
  if (FDrawMode == sdmLaser) HideLaser();
}

bool TqxShareViewInput::Escape(uint64_t ANow) {
  // False in view mode lets the caller handle Esc itself.
  if (FDrawMode == sdmView) return false;
  SetDrawMode(sdmView, ANow);
  return true;
}

void TqxShareViewInput::Tick(uint64_t ANow) {
  // Flushes collected points while the mouse rests mid-stroke.
  if (FStrokeActive && ANow - FLastSendTick >= kFlushMs) FlushPoints(ANow);
}

void TqxShareViewInput::ClearOwn() {
  TqxAnnotationMessage m = TqxAnnotationMessage::Create(aoClear);
  m.ClearAll = false;
  if (FOnAnnot) FOnAnnot(m);
}

void TqxShareViewInput::HideLaser() {
  // Repeated hides send only one message.
  if (!FLaserShown) return;
  FLaserShown = false;
  TqxLaserMessage m;
  m.Screen = std::string(AnnotScreenShare);
  m.Visible = false;
  if (FOnLaser) FOnLaser(m);
}

bool ShareBoardNeedsPaint(TqxAnnotationBoard& ABoard, int64_t& APaintedVersion) {
  // The overlay's tick is not the only one: without an overlay nothing else would let a
  // laser or a faded stroke go.
  ABoard.Expire();
  // Expire runs first so that its version bump is seen. A new version, or a laser or a fading
  // stroke, asks for a paint.
  if (ABoard.Version() == APaintedVersion && !ABoard.AnimatesNow()) return false;
  APaintedVersion = ABoard.Version();
  return true;
}

}  // namespace qx
