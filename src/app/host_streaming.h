#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "core/intf.h"
#include "core/main_queue.h"
#include "host/host_channels.h"
#include "host/host_config.h"
#include "host/host_control.h"
#include "input/input_event.h"
#include "screen/capture_cover.h"
#include "screen/cursor_tracker.h"
#include "screen/video_stream.h"

namespace qx {

class TqxRemoteSession;
class TqxSendInputInjector;

// The glue between the main window and watching and steering: the screen stream, the
// pointer, the technician's input and the screen commands. Lives as long as the window;
// main thread only. A session's channels are attached by Wire and dropped by Unwire.
class TqxHostStreaming {
 public:
  TqxHostStreaming(std::shared_ptr<IqxRemoteLog> ALog, TqxClosureQueue* AQueue, const TqxHostConfiguration& AConfig,
                   std::function<bool()> AIsElevated);
  ~TqxHostStreaming();
  TqxHostStreaming(const TqxHostStreaming&) = delete;
  TqxHostStreaming& operator=(const TqxHostStreaming&) = delete;

  // The video settings of the configuration; stops a running capture.
  void Reconfigure(const TqxHostConfiguration& AConfig);
  void ReconfigureQuality(const TqxHostConfiguration& AConfig);
  // Makes the capture source on first use; it is kept across connections.
  void EnsureSource();
  // What the capture leaves out of the picture (the host's own drawings); kept for every
  // source made later.
  void SetCaptureCover(std::shared_ptr<TqxCaptureCover> AValue);
  void DropSource();
  // Fills the streaming part of a new session's handlers.
  void AddHandlers(TqxHostChannelHandlers& AHandlers);
  void Wire(const std::shared_ptr<TqxRemoteSession>& ASession, TqxHostChannels* AChannels);
  void Unwire();

  void StartSource();
  void StopSource();
  void StartPump();
  void StopPump();
  void RequestKeyframe();
  // Once a second: adaptive quality, statistics while a technician watches and, every
  // third tick of a running session, the screen list.
  void Tick(bool ARunning, bool AWatched);
  void AnnounceScreens();
  void SetInputAllowed(bool AAllowed);
  // A technician joined: a fresh picture and the screen list.
  void MemberJoined();
  // A technician left: with no controller left the wallpaper comes back.
  void MemberLeft(int AControllers);
  // The session ended: capture stops, the wallpaper comes back.
  void SessionClosed();
  TqxFrameGeometry FrameGeometry() const;
  // The user lets the technicians control the computer.
  bool InputEnabled() const;

 private:
  void SwitchMonitor(int32_t AIndex);
  void WallpaperCommand(bool AHide);

  std::shared_ptr<IqxRemoteLog> FLog;
  std::function<bool()> FIsElevated;
  TqxHostChannels* FChannels = nullptr;
  std::unique_ptr<TqxVideoStream> FVideo;
  std::unique_ptr<TqxCursorTracker> FCursor;
  std::shared_ptr<TqxSendInputInjector> FInjector;
  std::unique_ptr<TqxInputDispatcher> FInput;
  std::unique_ptr<TqxScreenSwitches> FSwitches;
  std::shared_ptr<TqxCaptureCover> FCover;
  int FScreensAnnounceTicks = 0;
};

}  // namespace qx
