/*
 * Opens the host session's topic channels, passes incoming payloads to the main window's handlers
 * after checking the sender's role, and sends the host's own messages (system report, host events,
 * screen list) back on them. The constructor fetches every listed channel from the session into a
 * shared TState, then registers callbacks that hold TState only weakly; the destructor clears
 * those callbacks, so a late delivery finds nothing. Host commands are parsed, role-checked and
 * queued to the main thread, except the system report, which goes to the shared worker one at a
 * time. Outgoing host events wait in FWaitingEvents, in order, while they cannot be sent, and Tick
 * drains them.
 */
#include "host/host_channels.h"

#include <exception>
#include <map>
#include <set>

#include "core/types.h"
#include "core/worker.h"
#include "utils/format.h"

namespace qx {

namespace {
// Topics opened as conflated channels; Conflated() gives nullptr for any topic not in this list.
const std::string_view kConflatedTopics[] = {TopicDesktop, TopicCursor, TopicLaser, TopicShare};
// Topics opened as reliable channels; every Reliable(...) lookup in this file names one of these.
const std::string_view kReliableTopics[] = {TopicInput,   TopicChat,    TopicFile,      TopicClip, TopicHostCtl,
                                            TopicScreens, TopicSysInfo, TopicHostEvent, TopicAnnot};
}  // namespace

// Shared by the channel callbacks so that a delivery racing with the end of the session
// still finds everything alive.
struct TqxHostChannels::TState {
  TqxHostChannelHandlers Handlers;
  std::shared_ptr<IqxRemoteLog> Log;
  std::shared_ptr<IqxMainThreadQueue> Queue;
  // Filled once in the constructor and only read afterwards, which is why lookups here take no
  // lock.
  std::map<std::string, std::shared_ptr<IqxConflatedChannel>, std::less<>> Conflated;
  std::map<std::string, std::shared_ptr<IqxReliableChannel>, std::less<>> Reliable;
  std::weak_ptr<IqxRemoteSession> Session;
  mutable std::mutex Lock;
  // Last sender whose command passed the role check; written under Lock on delivery threads and
  // read by HostControlSender().
  TqxPeerID HostControlSender;
  // Never cleared, so each sender is logged as refused at most once for the life of this state.
  std::set<TqxPeerID> RefusedSenders;
  // True from the moment a sysinfo request queues SendSystemInfo until that call starts; keeps
  // reports from stacking up on the worker.
  bool SysInfoQueued = false;
  // Read and written only by SendScreens, without the lock.
  bool ScreensLogged = false;

  TqxRemoteRole RoleOf(const TqxPeerID& APeer) const {
    auto session = Session.lock();
    // Once the session is gone every sender counts as rrUnknown, which each role check in this
    // file rejects.
    return session ? session->PeerRole(APeer) : rrUnknown;
  }
  // One line per technician and session: a watcher's program sending in a loop must not
  // flood the log.
  void LogRefusal(const TqxPeerID& ASender, const std::string& AWhat) {
    {
      std::lock_guard<std::mutex> lock(Lock);
      // insert returns false for a sender already in the set, so only the first refusal gets
      // logged; the lock is released before queuing.
      if (!RefusedSenders.insert(ASender).second) return;
    }
    LogOnMain(
        Format("%s von %s abgelehnt: Nur ein steuernder Servicemitarbeiter darf den PC bedienen.", AWhat, ASender));
  }

  void LogOnMain(std::string AText) {
    // The task holds its own copy of the log pointer, so the write still works if TState is gone
    // when the main thread runs it.
    Queue->Queue([log = Log, text = std::move(AText)] { log->Write(text); });
  }
  // Runs AAction on the main thread when the window gave a handler for it.
  template <class F, class... A>
  void OnMain(const F& AHandler, A... AArgs) {
    // Arguments are captured by value, so a sender or request ID outlives the delivery callback;
    // an empty handler queues nothing.
    if (AHandler) Queue->Queue([AHandler, AArgs...] { AHandler(AArgs...); });
  }
  void SendSystemInfo();
};

// Runs on the shared worker. The flag is cleared first, so a request that arrives while this
// report is being built queues a fresh one instead of being lost.
void TqxHostChannels::TState::SendSystemInfo() {
  {
    std::lock_guard<std::mutex> lock(Lock);
    SysInfoQueued = false;
  }
  // The channels send through their session: it must outlive the send, and a report for a
  // session that ended meanwhile has nobody to go to.
  const auto session = Session.lock();
  if (!session) return;
  try {
    // A missing handler counts as an error and ends up in the catch below as a log line.
    if (!Handlers.SystemInfo) throw EqxRemote("Der Systembericht ist in diesem Programm nicht enthalten.");
    const PJSON report = Handlers.SystemInfo();
    const auto channel = Reliable.at(std::string(TopicSysInfo));
    // When TrySend returns false the report is dropped without a log line; only a successful send
    // is logged.
    if (channel->TrySend(report->AsJSONBytes())) LogOnMain("Systeminformationen an den Operator gesendet.");
  } catch (const std::exception& e) {
    LogOnMain(Format("Systeminformationen konnten nicht gesendet werden: %s", e.what()));
  }
}

TqxHostChannels::TqxHostChannels(std::shared_ptr<IqxRemoteSession> ASession, TqxHostChannelHandlers AHandlers,
                                 std::shared_ptr<IqxRemoteLog> ALog, std::shared_ptr<IqxMainThreadQueue> AQueue)
    : FSession(std::move(ASession)), FState(std::make_shared<TState>()) {
  FState->Handlers = std::move(AHandlers);
  FState->Log = std::move(ALog);
  FState->Queue = std::move(AQueue);
  FState->Session = FSession;
  for (auto topic : kConflatedTopics) {
    const std::string name(topic);
    FState->Conflated[name] = FSession->ConflatedChannel(name);
  }
  for (auto topic : kReliableTopics) {
    const std::string name(topic);
    FState->Reliable[name] = FSession->ReliableChannel(name);
  }

  // The callbacks hold the state, the state holds the channels: the destructor breaks the cycle.
  std::weak_ptr<TState> weak = FState;
  auto& h = FState->Handlers;
  // The resync handlers are captured directly rather than through TState; only the destructor's
  // SetOnResyncRequested(nullptr) disconnects them.
  if (h.DesktopResync) Desktop()->SetOnResyncRequested([f = h.DesktopResync](const std::string&) { f(); });
  if (h.CursorResync) Cursor()->SetOnResyncRequested([f = h.CursorResync](const std::string&) { f(); });
  // Only a controller steers, whatever the sending program and the gateway let through.
  if (h.Input)
    Reliable(std::string(TopicInput))->SetOnPayloadFrom([weak](const TqxPeerID& ASender, const TBytes& APayload) {
      auto s = weak.lock();
      // A failed lock means the channels object has been destroyed and this delivery raced the
      // destructor.
      if (!s) return;
      // A refused payload never reaches Input; the refusal is logged once per sender.
      if (s->RoleOf(ASender) != rrController) return s->LogRefusal(ASender, "Eingaben");
      s->Handlers.Input(APayload);
    });
  // Drawing, pointing and showing come from technicians only.
  auto fromTechnician = [weak](std::function<void(const TqxPeerID&, const TBytes&)> AHandler) {
    return [weak, AHandler](const TqxPeerID& ASender, const TBytes& APayload) {
      auto s = weak.lock();
      if (!s) return;
      const TqxRemoteRole role = s->RoleOf(ASender);
      if (role == rrController || role == rrViewer) AHandler(ASender, APayload);
    };
  };
  if (h.Annotation) Reliable(std::string(TopicAnnot))->SetOnPayloadFrom(fromTechnician(h.Annotation));
  if (h.Laser) Conflated(std::string(TopicLaser))->SetOnPayloadFrom(fromTechnician(h.Laser));
  if (h.Share) Conflated(std::string(TopicShare))->SetOnPayloadFrom(fromTechnician(h.Share));
  // Chat is wired whatever handlers the window gave; text from any sender goes to the log on the
  // main thread, with no role check.
  Reliable(std::string(TopicChat))->SetOnPayload([weak](const TBytes& APayload) {
    if (auto s = weak.lock()) s->LogOnMain(Format("Service: %s", TextOf(APayload)));
  });
  Reliable(std::string(TopicHostCtl))->SetOnPayloadFrom([weak](const TqxPeerID& ASender, const TBytes& APayload) {
    // Host commands are always wired; HandleHostControl does its own role check.
    if (auto s = weak.lock()) HandleHostControl(s, ASender, APayload);
  });
}

// Clears every callback setter on every channel, including setters this constructor never used, so
// no channel keeps a TState alive.
TqxHostChannels::~TqxHostChannels() {
  for (auto& [topic, channel] : FState->Conflated) {
    channel->SetOnResyncRequested(nullptr);
    channel->SetOnPayload(nullptr);
    channel->SetOnPayloadFrom(nullptr);
  }
  for (auto& [topic, channel] : FState->Reliable) {
    channel->SetOnPayload(nullptr);
    channel->SetOnPayloadFrom(nullptr);
  }
}

std::shared_ptr<IqxConflatedChannel> TqxHostChannels::Desktop() const { return Conflated(std::string(TopicDesktop)); }
std::shared_ptr<IqxConflatedChannel> TqxHostChannels::Cursor() const { return Conflated(std::string(TopicCursor)); }

std::shared_ptr<IqxConflatedChannel> TqxHostChannels::Conflated(const TqxTopicID& ATopic) const {
  auto it = FState->Conflated.find(ATopic);
  return it == FState->Conflated.end() ? nullptr : it->second;
}

std::shared_ptr<IqxReliableChannel> TqxHostChannels::Reliable(const TqxTopicID& ATopic) const {
  auto it = FState->Reliable.find(ATopic);
  return it == FState->Reliable.end() ? nullptr : it->second;
}

// Runs the same parse, role check and dispatch as the TopicHostCtl callback, using this object's
// state.
void TqxHostChannels::HandleHostControlPayload(const TqxPeerID& ASender, const TBytes& APayload) {
  HandleHostControl(FState, ASender, APayload);
}

void TqxHostChannels::HandleHostControl(const std::shared_ptr<TState>& AState, const TqxPeerID& ASender,
                                        const TBytes& APayload) {
  const auto command = ParseHostCommand(APayload);
  // Invalid JSON or an unknown cmd is dropped without a log line.
  if (!command) return;
  TState& s = *AState;
  if (!RoleMayCommand(s.RoleOf(ASender), command->Kind)) return s.LogRefusal(ASender, "Befehle");
  {
    std::lock_guard<std::mutex> lock(s.Lock);
    // A later command overwrites this, so a queued action that reads HostControlSender() sees the
    // most recent accepted sender.
    s.HostControlSender = ASender;
  }
  const TqxHostChannelHandlers& h = s.Handlers;
  switch (command->Kind) {
    case hcWallpaper: s.OnMain(h.Wallpaper, command->Hide); break;
    case hcSysInfo: {
      // One report at a time: requests that come while one waits are answered by it.
      std::lock_guard<std::mutex> lock(s.Lock);
      if (s.SysInfoQueued) break;
      s.SysInfoQueued = true;
      // The task holds AState, so the state survives until the worker runs even if this object is
      // destroyed; SendSystemInfo then returns if the session has ended.
      SharedWorker().Queue([AState] { AState->SendSystemInfo(); });
      break;
    }
    case hcScale: s.OnMain(h.Scale, command->Percent); break;
    case hcMonitor: s.OnMain(h.Monitor, command->Index); break;
    case hcCaptureDrag: s.OnMain(h.CaptureDrag); break;
    case hcDiagRequest: s.OnMain(h.DiagRequest, command->RequestId, ASender); break;
    case hcRestartRequest: s.OnMain(h.RestartRequest, command->Mode, ASender); break;
    case hcExit: s.OnMain(h.Exit); break;
  }
}

TqxPeerID TqxHostChannels::HostControlSender() const {
  std::lock_guard<std::mutex> lock(FState->Lock);
  return FState->HostControlSender;
}

void TqxHostChannels::SendHostEvent(const std::string& AEvent, const std::string& AKind, const std::string& AInfo,
                                    int32_t AExpiresSeconds) {
  SendEvent(BuildHostEvent(AEvent, AKind, AInfo, AExpiresSeconds));
}

void TqxHostChannels::SendEvent(const PJSON& AEvent) {
  // An event may go straight out only when nothing is waiting, which keeps events in order. With
  // kMaxWaitingEvents (32) already waiting, the new event is dropped and logged.
  if (FWaitingEvents.empty() && TrySendEvent(AEvent)) return;
  if (FWaitingEvents.size() < kMaxWaitingEvents)
    FWaitingEvents.push_back(AEvent);
  else
    FState->Log->Write("Ereignis an den Operator verworfen: %d warten schon.", static_cast<int64_t>(kMaxWaitingEvents));
}

bool TqxHostChannels::TrySendEvent(const PJSON& AEvent) {
  // Until the session is secure nothing is sent, and the event waits.
  if (!FSession->GetIsSecure()) return false;
  try {
    return Reliable(std::string(TopicHostEvent))->TrySend(AEvent->AsJSONBytes());
  } catch (const std::exception& e) {
    // Said in the log; waiting would not make it go.
    FState->Log->Write("Ereignis an den Operator konnte nicht gesendet werden: %s", e.what());
    // True counts the event as done, so Tick removes it instead of retrying it on every tick.
    return true;
  }
}

// Sends from the front and stops at the first event that must still wait, then erases only the
// ones sent. Example: five waiting and the third refused, so two are erased and three stay in
// order.
void TqxHostChannels::Tick() {
  size_t sent = 0;
  while (sent < FWaitingEvents.size() && TrySendEvent(FWaitingEvents[sent])) ++sent;
  FWaitingEvents.erase(FWaitingEvents.begin(), FWaitingEvents.begin() + static_cast<ptrdiff_t>(sent));
}

bool TqxHostChannels::ReadyForScreens() const { return FSession->GetIsSecure(); }

void TqxHostChannels::SendScreens(const TqxScreenListInput& AInput) {
  // Unlike host events, a screen list is not kept for later while the session is not secure.
  if (!ReadyForScreens()) return;
  try {
    if (!Reliable(std::string(TopicScreens))->TrySend(BuildScreenList(AInput)->AsJSONBytes())) return;
    // The log line is written only after the first successful send; later lists go out silently.
    if (FState->ScreensLogged) return;
    FState->ScreensLogged = true;
    // ActiveIndex + 1 turns the zero-based index into the number shown to the user.
    FState->Log->Write("Bildschirmliste gesendet: %d Bildschirm(e), übertragen wird Bildschirm %d.",
                       static_cast<int64_t>(AInput.Monitors.size()), AInput.ActiveIndex + 1);
  } catch (const std::exception& e) {
    FState->Log->Write("Die Liste der Bildschirme konnte nicht gesendet werden: %s", e.what());
  }
}

}  // namespace qx
