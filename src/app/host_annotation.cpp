/*
 * Ties drawing, laser pointing and screen showing to the host window. It owns the annotation
 * service and its board, the on-screen overlay, the capture cover and a share controller, and the
 * share controller's actions call back into this object. Wire and Unwire bind the service to a
 * session's annotation and laser channels. AddHandlers routes incoming payloads to the service and
 * controller. The share view window is created on the controller's request and is torn down in one
 * place, DisposeShareView. Everything runs on the main thread, and deferred work goes through the
 * main-thread queue.
 */
#include "app/host_annotation.h"

#include "annotation/win/annotation_overlay.h"
#include "app/frm_host_share_view.h"
#include "screen/win/gdi_sink_draw.h"

namespace qx {

TqxHostAnnotation::TqxHostAnnotation(HINSTANCE AInstance, std::shared_ptr<IqxRemoteLog> ALog,
                                     std::shared_ptr<IqxMainThreadQueue> AQueue,
                                     std::function<void(const std::string&)> ASendHostEvent)
    : FInstance(AInstance),
      FLog(std::move(ALog)),
      FQueue(std::move(AQueue)),
      FSendHostEvent(std::move(ASendHostEvent)),
      FCover(std::make_shared<TqxCaptureCover>()),
      FService(std::make_shared<TqxAnnotationService>(FLog, FQueue)) {
  // Without an overlay the host still works: drawings reach only the share view and
  // ExcludedFromCapture reports false.
  try {
    FOverlay = std::make_unique<TqxAnnotationOverlay>(FService->Board(), true, FCover);
    FOverlay->SetOnLabel([service = FService.get()](const TqxPeerID& APeer) { return service->LabelFor(APeer); });
  } catch (const std::exception& e) {
    FLog->Write(std::string("Die Zeichenebene steht nicht zur Verfügung: ") + e.what());
  }
  if (FOverlay && !FOverlay->ExcludedFromCapture()) {
    FLog->Write("Hinweis: Diese Windows-Version kann die Zeichenebene nicht aus der Bildübertragung ausnehmen.");
    FLog->Write("Die Bildübertragung rechnet die Zeichnungen stattdessen selbst heraus.");
  }
  // The service asks this object live each time, so an overlay dropped later by RebuildOverlay or
  // a change in the cover is reflected.
  FService->SetExcludedFromCapture([this] { return ExcludedFromCapture(); });
  TqxShareActions actions;
  actions.StartView = [this] { StartShareView(); };
  actions.CloseByTechnician = [this] { CloseShareByTechnician(); };
  actions.RequestKeyframe = [this] { RequestShareKeyframe(); };
  // The controller's actions capture this, so the controller must not call them after this object
  // is gone; the destructor therefore detaches the view first.
  FShare = std::make_shared<TqxShareController>(FQueue, nullptr, std::move(actions));
}

TqxHostAnnotation::~TqxHostAnnotation() {
  // Order matters: the view goes first, then the service drops its channels, and only then the
  // overlay that draws the service's board.
  DisposeShareView();
  FService->Unwire();
  FOverlay.reset();
}

bool TqxHostAnnotation::ExcludedFromCapture() const {
  // True when the overlay exists and either the system keeps it out of captures or the capture
  // cover is active.
  return FOverlay && (FOverlay->ExcludedFromCapture() || FCover->Active());
}

void TqxHostAnnotation::AddHandlers(TqxHostChannelHandlers& AHandlers) {
  // Each handler holds its own shared copy, so a channel can still deliver after this object has
  // moved on without reaching a freed service.
  AHandlers.Annotation = [service = FService](const TqxPeerID& ASender, const TBytes& APayload) {
    service->HandleAnnotationPayload(ASender, APayload);
  };
  AHandlers.Laser = [service = FService](const TqxPeerID& ASender, const TBytes& APayload) {
    service->HandleLaserPayload(ASender, APayload);
  };
  AHandlers.Share = [share = FShare](const TqxPeerID& ASender, const TBytes& APayload) {
    share->HandleSharePayload(ASender, APayload);
  };
}

void TqxHostAnnotation::Wire(const std::shared_ptr<IqxRemoteSession>& ASession, TqxHostChannels& AChannels) {
  FSession = ASession;
  FWired = true;
  FService->Wire(ASession, AChannels.Reliable(std::string(TopicAnnot)), AChannels.Conflated(std::string(TopicLaser)));
  // Shares the technician had closed before start counting afresh in the new session.
  FShare->ClearDismissed();
}

void TqxHostAnnotation::Unwire() {
  FWired = false;
  FService->Unwire();
  FSession.reset();
}

void TqxHostAnnotation::MemberJoined(const TqxPeerID& APeer) { FService->MemberJoined(APeer); }
void TqxHostAnnotation::MemberLeft(const TqxPeerID& APeer) {
  FService->MemberLeft(APeer);
  // Nobody would ever end what the one who left was showing.
  if (FShareView && FShare->Sharer() == APeer) CloseShareByTechnician();
}
void TqxHostAnnotation::Announce() { FService->Announce(); }
void TqxHostAnnotation::Tick() { FService->Tick(); }

void TqxHostAnnotation::SetAllowed(bool AAllowed) {
  if (FOverlay) FOverlay->SetEnabled(AAllowed);
  FService->SetAllowed(AAllowed);
  // Re-applies the share view's callbacks, so permission changes take effect on an open view too.
  AttachShareAnnotations();
}

void TqxHostAnnotation::ClearDrawings() { FService->ClearDrawings(); }

void TqxHostAnnotation::ClearBoard() { FService->Reset(); }

void TqxHostAnnotation::RebuildOverlay() {
  if (!FOverlay) return;
  try {
    FOverlay->Rebuild();
  } catch (const std::exception& e) {
    // The overlay is dropped for good after a failed rebuild, and every later check sees it as
    // absent.
    FOverlay.reset();
    FLog->Write(std::string("Die Zeichenebene steht nicht zur Verfügung: ") + e.what());
  }
}

// The user's own pointing and drawing on the shared picture, as long as drawing is allowed.
void TqxHostAnnotation::AttachShareAnnotations() {
  if (!FShareView) return;
  if (FService->Allowed()) {
    // Held weakly, so an open view's callbacks do not keep the service alive; they turn into
    // no-ops once it is gone.
    std::weak_ptr<TqxAnnotationService> service = FService;
    FShareView->SetBoard(FService->Board());
    FShareView->SetOnLabel([service](const TqxPeerID& APeer) {
      auto s = service.lock();
      return s ? s->LabelFor(APeer) : std::string();
    });
    FShareView->SetOnAnnot([service](const TqxAnnotationMessage& AMessage) {
      if (auto s = service.lock()) s->SendOwnAnnotation(AMessage);
    });
    FShareView->SetOnLaser([service](const TqxLaserMessage& AMessage) {
      if (auto s = service.lock()) s->SendOwnLaser(AMessage);
    });
  } else {
    // Without permission only sending is cut off; the board and labels stay attached, so others'
    // drawings remain visible.
    FShareView->SetOnAnnot(nullptr);
    FShareView->SetOnLaser(nullptr);
  }
}

void TqxHostAnnotation::StartShareView() {
  // Ignored outside a live session, since nothing could be shown or answered.
  if (!FWired || FSession.expired()) return;
  // The same view is reused only while the controller still holds its picture; otherwise a stale
  // view is torn down and a new one built.
  if (FShareView && FShare->View()) {
    FShareView->Show();
    return;
  }
  DisposeShareView();
  FLog->Write("Der Servicemitarbeiter zeigt Ihnen ein Fenster oder einen Bildschirmbereich.");
  auto view = std::make_unique<TfrmHostShareView>(FInstance, FQueue);
  try {
    view->Create();
  } catch (const std::exception& e) {
    FLog->Write(e.what());
    // On a failed Create the new view is discarded and the share is not attached.
    return;
  }
  UseGdiPlusScaling(view->Picture()->Sink());
  view->SetOnClosed([this](TfrmHostShareView* AView) { ShareViewClosed(AView); });
  view->SetOnLog([log = FLog](const std::string& AText) { log->Write(AText); });
  FShareView = std::move(view);
  // Callbacks and picture are attached before showing, and the sharer is then asked for a full
  // frame so the new, empty view fills at once.
  AttachShareAnnotations();
  FShare->Attach(FShareView->Picture());
  FShareView->Show();
  RequestShareKeyframe();
}

void TqxHostAnnotation::CloseShareByTechnician() {
  FShare->Detach();
  if (!FShareView) return;
  FLog->Write("Der Servicemitarbeiter hat das Zeigen beendet.");
  DisposeShareView();
  ClearShareDrawings();
}

void TqxHostAnnotation::ShareViewClosed(TfrmHostShareView* AView) {
  FShare->UserClosed(AView ? AView->Picture().get() : nullptr);
  ClearShareDrawings();
  FLog->Write("Der Benutzer hat das Zeige-Fenster geschlossen; das Zeigen wird beendet.");
  if (FSendHostEvent) FSendHostEvent("share-closed");
  // The window is in its own message handler: it goes once that has returned.
  FQueue->Queue([this, AView] {
    // Compared by pointer so that, if a new view has replaced this one meanwhile, the new one is
    // not torn down.
    if (FShareView.get() == AView) DisposeShareView();
  });
}

void TqxHostAnnotation::CloseShareView() {
  FShare->Detach();
  DisposeShareView();
  // Unlike a close by the technician, this clears the share screen on the board directly and
  // writes nothing to the log.
  FService->Board()->ClearScreen(std::string(AnnotScreenShare));
}

void TqxHostAnnotation::DisposeShareView() {
  if (!FShareView) return;
  // The close callback is removed first, so a close started here cannot reach ShareViewClosed and
  // send "share-closed".
  FShareView->SetOnClosed(nullptr);
  FShareView->Close();
  FShareView.reset();
}

void TqxHostAnnotation::RequestShareKeyframe() {
  if (FSendHostEvent) FSendHostEvent("share-keyframe");
}

void TqxHostAnnotation::ClearShareDrawings() { FService->ClearShareDrawings(); }

}  // namespace qx
