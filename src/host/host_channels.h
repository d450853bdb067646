#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/intf.h"
#include "core/main_queue.h"
#include "host/host_control.h"

namespace qx {

// What the host's topics lead to in the main window. The command actions run on the main
// thread; Input, the two resync handlers, Annotation, Laser and Share on the thread that
// delivers; SystemInfo on a worker thread (it raises when no report can be made).
struct TqxHostChannelHandlers {
  std::function<void(bool AHide)> Wallpaper;
  std::function<void(int32_t APercent)> Scale;
  std::function<void(int32_t AIndex)> Monitor;
  std::function<void()> CaptureDrag;
  std::function<void(const std::string& ARequestId, const TqxPeerID& ASender)> DiagRequest;
  std::function<void(const std::string& AMode, const TqxPeerID& ASender)> RestartRequest;
  std::function<void()> Exit;
  std::function<PJSON()> SystemInfo;
  std::function<void(const TBytes& APayload)> Input;
  std::function<void()> DesktopResync;
  std::function<void()> CursorResync;
  // Delivery thread, only for a technician's payloads: drawing, pointing, a shown screen.
  std::function<void(const TqxPeerID& ASender, const TBytes& APayload)> Annotation;
  std::function<void(const TqxPeerID& ASender, const TBytes& APayload)> Laser;
  std::function<void(const TqxPeerID& ASender, const TBytes& APayload)> Share;
};

// The topic channels of one host session and the small protocols the host owns on them
// (commands, host events, screen list, chat). Log lines are written on the main thread.
class TqxHostChannels {
 public:
  TqxHostChannels(std::shared_ptr<IqxRemoteSession> ASession, TqxHostChannelHandlers AHandlers,
                  std::shared_ptr<IqxRemoteLog> ALog, std::shared_ptr<IqxMainThreadQueue> AQueue);
  // Disconnects every handler: a late delivery of the old session reaches nothing.
  ~TqxHostChannels();
  TqxHostChannels(const TqxHostChannels&) = delete;
  TqxHostChannels& operator=(const TqxHostChannels&) = delete;

  std::shared_ptr<IqxConflatedChannel> Desktop() const;
  std::shared_ptr<IqxConflatedChannel> Cursor() const;
  std::shared_ptr<IqxConflatedChannel> Conflated(const TqxTopicID& ATopic) const;
  std::shared_ptr<IqxReliableChannel> Reliable(const TqxTopicID& ATopic) const;

  // Any thread; actions go to the main thread, "sysinfo" to a worker.
  void HandleHostControlPayload(const TqxPeerID& ASender, const TBytes& APayload);
  TqxPeerID HostControlSender() const;

  // Main thread. Events wait, in order, while the session has no group key yet (a
  // technician's join is still being keyed) or the technicians have not acknowledged a
  // window's worth yet, and leave with a later Tick.
  void SendHostEvent(const std::string& AEvent, const std::string& AKind, const std::string& AInfo,
                     int32_t AExpiresSeconds);
  void SendEvent(const PJSON& AEvent);
  void Tick();
  bool ReadyForScreens() const;
  void SendScreens(const TqxScreenListInput& AInput);

 private:
  struct TState;
  static constexpr size_t kMaxWaitingEvents = 32;
  std::vector<PJSON> FWaitingEvents;
  // False when the event must wait (no key, or the window is full).
  bool TrySendEvent(const PJSON& AEvent);
  static void HandleHostControl(const std::shared_ptr<TState>& AState, const TqxPeerID& ASender,
                                const TBytes& APayload);
  std::shared_ptr<IqxRemoteSession> FSession;
  std::shared_ptr<TState> FState;
};

}  // namespace qx
