#pragma once
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "annotation/annotation_service.h"
#include "annotation/share_view.h"
#include "core/intf.h"
#include "core/main_queue.h"
#include "host/host_channels.h"
#include "screen/capture_cover.h"

namespace qx {

class TqxAnnotationOverlay;
class TfrmHostShareView;

// The glue between the main window and drawing, pointing and showing: the board and its
// service, the overlay over the user's screens, the capture cover and the share view.
// Lives as long as the window; main thread only. A session's channels are attached by
// Wire and dropped by Unwire.
class TqxHostAnnotation {
 public:
  // ASendHostEvent sends a host event with nothing but its name.
  TqxHostAnnotation(HINSTANCE AInstance, std::shared_ptr<IqxRemoteLog> ALog, std::shared_ptr<IqxMainThreadQueue> AQueue,
                    std::function<void(const std::string& AEvent)> ASendHostEvent);
  ~TqxHostAnnotation();
  TqxHostAnnotation(const TqxHostAnnotation&) = delete;
  TqxHostAnnotation& operator=(const TqxHostAnnotation&) = delete;

  // For the capture source: what it leaves out of the picture.
  std::shared_ptr<TqxCaptureCover> Cover() const { return FCover; }
  std::shared_ptr<TqxAnnotationService> Service() const { return FService; }

  // Fills the drawing, pointing and showing part of a new session's handlers.
  void AddHandlers(TqxHostChannelHandlers& AHandlers);
  void Wire(const std::shared_ptr<IqxRemoteSession>& ASession, TqxHostChannels& AChannels);
  void Unwire();

  void MemberJoined(const TqxPeerID& APeer);
  void MemberLeft(const TqxPeerID& APeer);
  void Announce();
  // Once a second: what waited for the group key.
  void Tick();
  void SetAllowed(bool AAllowed);
  void ClearDrawings();
  // The board and the colours start over.
  void ClearBoard();
  void RebuildOverlay();
  // The session ended: the share view goes without a word to the technicians.
  void CloseShareView();
  // Whether the technicians' picture is kept free of the drawings.
  bool ExcludedFromCapture() const;

 private:
  void StartShareView();
  void CloseShareByTechnician();
  void ShareViewClosed(TfrmHostShareView* AView);
  void RequestShareKeyframe();
  void ClearShareDrawings();
  void AttachShareAnnotations();
  void DisposeShareView();

  HINSTANCE FInstance;
  std::shared_ptr<IqxRemoteLog> FLog;
  std::shared_ptr<IqxMainThreadQueue> FQueue;
  std::function<void(const std::string&)> FSendHostEvent;
  std::shared_ptr<TqxCaptureCover> FCover;
  std::shared_ptr<TqxAnnotationService> FService;
  std::unique_ptr<TqxAnnotationOverlay> FOverlay;
  std::shared_ptr<TqxShareController> FShare;
  std::unique_ptr<TfrmHostShareView> FShareView;
  std::weak_ptr<IqxRemoteSession> FSession;
  bool FWired = false;
};

}  // namespace qx
