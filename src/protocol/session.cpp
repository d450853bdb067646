/*
 * Runs one member's side of a gateway-relayed session. It registers as host or joins as controller
 * or viewer over a transport, tracks the session state and a reconnect lease, and moves envelopes
 * in both directions. Outgoing data is numbered per topic and channel, sealed and sent, and the
 * epoch each reliable envelope was sealed under is recorded so that stale ones can be resent after
 * a key change. Incoming bytes are parsed, checked against the sender's known key, opened,
 * reassembled and queued, and one thread at a time drains that queue into the control handler and
 * the channels. Tick, called periodically, enforces the handshake and lease deadlines, resends
 * unsent reliable data, flushes acknowledgements and pings at most once per second. FLock guards
 * the shared fields and is released before callbacks and transport sends; FDispatchLock guards the
 * dispatch queue.
 */
#include "protocol/session.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "core/clock.h"
#include "utils/unicode.h"

namespace qx {

namespace {

using TLock = std::lock_guard<std::mutex>;

// Returns the variable's value, or an empty string when it is unset, so callers can assign it to a
// field without a null check.
std::string EnvText(const char* AName) {
  const char* v = std::getenv(AName);
  return v ? std::string(v) : std::string();
}

// Registered and running are the states in which the session holds a place at the gateway; leases,
// handover requests and pings are tied to them.
bool IsActiveState(TqxSessionState AState) { return AState == ssRegistered || AState == ssRunning; }

// Conflated and empty payloads give an empty string. Otherwise at most the first 512 bytes are
// converted to UTF-16 and back, and every byte below 32 becomes a space so the text stays on one
// log line. A 600-byte payload shows 512 bytes followed by three dots.
std::string PayloadPreview(const TqxRemoteEnvelope& AEnvelope) {
  if (AEnvelope.Channel == ckConflated || AEnvelope.Payload.empty()) return std::string();
  const size_t n = std::min<size_t>(AEnvelope.Payload.size(), 512);
  std::string text =
      Utf16ToUtf8(Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(AEnvelope.Payload.data()), n)));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  if (AEnvelope.Payload.size() > 512) text += "...";
  return " Inhalt: " + text;
}

}  // namespace

// Only the transport is required. The clock and log fall back to DefaultClock and DefaultLog, and
// crypto falls back to an instance from the registry's CreateInstance. A missing identity is
// created through the registry's Crypto() from a new GUID text. The peer ID comes from the
// identity, so the sealer and every outgoing envelope carry the same ID.
TqxRemoteSession::TqxRemoteSession(std::shared_ptr<IqxRemoteTransport> ATransport, TqxServiceID AService,
                                   PqxDeviceIdentity AIdentity, std::shared_ptr<IqxRemoteClock> AClock,
                                   std::shared_ptr<IqxRemoteLog> ALog, PqxRemoteCrypto ACrypto)
    : FTransport(std::move(ATransport)), FService(std::move(AService)) {
  if (!FTransport) throw EqxRemote("Die Sitzung benötigt einen Transport.");
  FMembers = NewJSONArray();
  FClock = AClock ? std::move(AClock) : DefaultClock();
  FLog = ALog ? std::move(ALog) : DefaultLog();
  FCrypto = ACrypto ? std::move(ACrypto) : TqxRemoteCryptoRegistry::CreateInstance();
  FIdentity = AIdentity ? std::move(AIdentity)
                        : TqxRemoteCryptoRegistry::Crypto()->CreateIdentity(NewGuidText(), TBytes(), false);
  FPeerID = FIdentity->GetPeerID();
  FSealer = std::make_unique<TqxEnvelopeSealer>(FCrypto, FIdentity);
  // The reassembler gets the same clock, so its timeouts and the session's deadlines use one time
  // base.
  FReassembler = std::make_unique<TqxReassembler>(FClock, kReassemblyWindow, kReassemblyTimeoutMs);
  // Both callbacks capture this, which is why the destructor clears them before doing anything
  // else.
  FTransport->SetOnMessage([this](const TBytes& AData) { HandleTransportMessage(AData); });
  FTransport->SetOnStateChanged(
      [this](TqxTransportState AState, const std::string& AReason) { OnTransportState(AState, AReason); });
}

// The callbacks are cleared first so that no message or state change can reach a session that is
// being destroyed. Errors from closing the transport that derive from std::exception are
// swallowed. After that the ephemeral key pair, if any, is destroyed and the group key is zeroed.
TqxRemoteSession::~TqxRemoteSession() {
  FTransport->SetOnMessage(nullptr);
  FTransport->SetOnStateChanged(nullptr);
  try {
    if (FTransport->IsOpen()) FTransport->Close();
  } catch (const std::exception&) {
  }
  if (FDhHandle) FCrypto->DestroyKeyPair(FDhHandle);
  SecureZero(FGroupKey);
}

// ---- state ----

void TqxRemoteSession::SetState(TqxSessionState AState, TqxCloseReason AReason, const std::string& AText) {
  // The method returns at once when the state is unchanged, so a repeated call neither logs nor
  // fires the callback. The callback is copied under FLock and called after the lock is released,
  // so a handler may call back into the session without blocking on the non-recursive mutex.
  TqxSessionStateEvent callback;
  {
    TLock lock(FLock);
    if (FState == AState) return;
    FState = AState;
    callback = FOnStateChanged;
  }
  if (AState == ssClosed)
    FLog->Write("Zustand: %s (%s) %s", SessionStateText(AState), CloseReasonText(AReason), AText);
  else if (!AText.empty())
    FLog->Write("Zustand: %s - %s", SessionStateText(AState), AText);
  else
    FLog->Write("Zustand: %s", SessionStateText(AState));
  if (callback) callback(AState, AReason, AText);
}

TqxSessionState TqxRemoteSession::GetState() {
  TLock lock(FLock);
  return FState;
}

// Activation is the local release that Register and BuildEnvelope check. It moves the state to
// activated but does not contact the gateway.
void TqxRemoteSession::Activate() {
  FIsActivated = true;
  SetState(ssActivated);
  Log("Verbindung wurde freigegeben.");
}

void TqxRemoteSession::Deactivate() {
  FIsActivated = false;
  SetState(ssIdle);
}

// The check and the FLastError update happen under FLock, and logging and throwing happen after
// it. The throw stops Register and Join before they open the transport.
void TqxRemoteSession::RequirePinnedKey() {
  bool missing;
  {
    TLock lock(FLock);
    missing = FPinnedGatewayKey.empty();
    if (missing) FLastError = "Es ist kein öffentlicher Schlüssel des Gateways gepinnt (PinnedGatewayKey).";
  }
  if (missing) {
    const std::string text = "Es ist kein öffentlicher Schlüssel des Gateways gepinnt (PinnedGatewayKey).";
    Log(text);
    throw EqxRemoteSecurity(text);
  }
}

// This is host registration. It needs activation and a pinned gateway key, and it opens the
// transport only when it is not already open. FHandshakeDeadlineMs is armed before the send; Tick
// fails the registration when the deadline passes, and HandleRegistered or RegistrationFailed
// clear it.
void TqxRemoteSession::Register(const std::string& AEndpoint) {
  if (!FIsActivated) throw EqxRemoteSecurity("Es wurde noch keine Verbindung freigegeben.");
  RequirePinnedKey();
  if (!FTransport->IsOpen()) FTransport->Open(AEndpoint, FPeerID);
  FRole = rrHost;
  TqxRegisterMessage m;
  {
    TLock lock(FLock);
    FLastError.clear();
    m.Info.Name = FDisplayName;
    m.Info.Version = FHostVersion;
    m.Info.Address = FHostAddress;
    // A non-empty ticket, stored by Resume, turns the registration into a resumption of
    // FResumeSessionID; the message gets its own copy of the ticket.
    if (!FResumeTicket.empty()) m.Resume = TqxResumeInfo{FResumeSessionID, FResumeTicket};
  }
  FHandshakeDeadlineMs = Now() + kHandshakeTimeoutMs;
  m.Service = FService;
  m.PublicKey = FIdentity->GetPublicKey();
  // Host and user names come from the COMPUTERNAME and USERNAME environment variables; an unset
  // variable leaves the field empty.
  m.Info.Host = EnvText("COMPUTERNAME");
  m.Info.User = EnvText("USERNAME");
  m.Info.Elevated = FHostElevated;
  SendControl(m.ToMessage());
}

// Stores the session ID and ticket, sets FResuming so that HandleRegistered restores its state
// from the member list, and then registers. The ticket is zeroed and cleared on both the success
// and the exception path. It is needed only while Register builds its message.
void TqxRemoteSession::Resume(const std::string& AEndpoint, const TqxSessionID& ASessionID,
                              const std::string& ATicket) {
  if (ASessionID.empty() || ATicket.empty()) throw EqxRemote("Für die Wiederaufnahme fehlen Sitzung oder Ticket.");
  {
    TLock lock(FLock);
    FResumeSessionID = ASessionID;
    FResumeTicket = ATicket;
  }
  FResuming = true;
  auto forgetTicket = [this] {
    TLock lock(FLock);
    SecureZero(FResumeTicket.data(), FResumeTicket.size());
    FResumeTicket.clear();
  };
  try {
    Register(AEndpoint);
  } catch (...) {
    forgetTicket();
    throw;
  }
  forgetTicket();
}

// Only controller and viewer may join; the host role goes through Register. Unlike Register, Join
// sets FIsActivated itself, so a joining member needs no Activate call. The operator secret is
// sent only when an operator user is set.
void TqxRemoteSession::Join(const std::string& AEndpoint, const TqxSessionID& ASessionID, TqxRemoteRole ARole) {
  if (ARole != rrController && ARole != rrViewer)
    throw EqxRemote("Für den Beitritt sind nur die Rollen Controller und Viewer zulässig.");
  RequirePinnedKey();
  if (!FTransport->IsOpen()) FTransport->Open(AEndpoint, FPeerID);
  FRole = ARole;
  TqxJoinMessage m;
  {
    TLock lock(FLock);
    FSessionID = ASessionID;
    FLastError.clear();
    m.Name = FDisplayName;
    m.User = FOperatorUser;
    m.Secret = FOperatorUser.empty() ? std::string() : FOperatorSecret;
  }
  FIsActivated = true;
  FHandshakeDeadlineMs = Now() + kHandshakeTimeoutMs;
  m.Service = FService;
  m.SessionID = ASessionID;
  m.Role = ARole;
  m.PublicKey = FIdentity->GetPublicKey();
  SendControl(m.ToMessage());
}

// The handshake deadline is disarmed first so that Tick and later messages cannot fail the same
// registration again. Activation and any pending resume are dropped. An empty AText keeps the
// previous FLastError as the reported reason. Errors from closing the transport are swallowed
// because the session is already closed.
void TqxRemoteSession::RegistrationFailed(const std::string& AText) {
  FHandshakeDeadlineMs = 0;
  FIsActivated = false;
  FResuming = false;
  std::string error;
  {
    TLock lock(FLock);
    if (!AText.empty()) FLastError = AText;
    error = FLastError;
  }
  FLog->Write("Die Anmeldung am Gateway ist gescheitert: %s", error);
  SetState(ssClosed, crHandshakeFailed, error);
  try {
    FTransport->Close();
  } catch (const std::exception&) {
  }
}

// Does nothing on a closed session. A close message goes out only while the transport is open and
// a session ID exists. If sending it fails, the failure is logged and the local close still
// happens.
void TqxRemoteSession::CloseSession(TqxCloseReason AReason) {
  if (GetState() == ssClosed) return;
  if (FTransport->IsOpen() && !GetSessionID().empty()) {
    try {
      TqxCloseMessage m;
      m.Code = AReason;
      SendControl(m.ToMessage());
    } catch (const std::exception& e) {
      FLog->Write("Session-Close konnte nicht gesendet werden: %s", std::string(e.what()));
    }
  }
  ClearLease();
  FIsActivated = false;
  SetState(ssClosed, AReason, CloseReasonText(AReason));
  FTransport->Close();
}

// Only a host whose session is registered or running may ask. FHandoverRequested makes the next
// gateway error count as the answer to this request rather than to the handshake (see the mkError
// case).
void TqxRemoteSession::RequestHandover(const std::string& AKind) {
  if (FRole != rrHost) throw EqxRemote("Eine Übergabe kann nur der Host anfordern.");
  if (!IsActiveState(GetState())) throw EqxRemote("Für eine Übergabe muss die Sitzung am Gateway angemeldet sein.");
  FHandoverRequested = true;
  TqxHandoverMessage m;
  m.HandoverKind = AKind;
  SendControl(m.ToMessage());
  FLog->Write("Übergabe angefordert (%s).", AKind);
}

// The flag is cleared even when nothing can be sent, so a later gateway error is no longer taken
// as the handover's answer.
void TqxRemoteSession::CancelHandover() {
  FHandoverRequested = false;
  if (!FTransport->IsOpen() || GetSessionID().empty()) return;
  try {
    SendControl(TqxControlMessage::Create(mkHandoverCancel));
    Log("Übergabe widerrufen.");
  } catch (const std::exception& e) {
    FLog->Write("Widerruf der Übergabe konnte nicht gesendet werden: %s", std::string(e.what()));
  }
}

// Rounds up: 1500 ms left gives (1500 + 999) / 1000 = 2, and 1 ms gives 1, so the countdown shows
// 0 only once the deadline has passed. Outside the handover state, or with no deadline, the result
// is 0.
int TqxRemoteSession::GetHandoverRemainingSeconds() {
  int64_t deadline = FHandoverDeadlineMs;
  if (GetState() != ssHostHandover || deadline == 0) return 0;
  int64_t left = deadline - Now();
  return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

// Rounds down, unlike the handover countdown, so 1999 ms left gives 1. A deadline below 1 means no
// lease is running.
int TqxRemoteSession::GetLeaseRemainingSeconds() {
  int64_t deadline = FLeaseDeadlineMs;
  if (deadline < 1) return 0;
  int64_t left = deadline - Now();
  return left <= 0 ? 0 : static_cast<int>(left / 1000);
}

// ---- lease ----

void TqxRemoteSession::OnTransportState(TqxTransportState AState, const std::string& AReason) {
  // When the transport opens again while a lease is pending, the lease ends, the session returns
  // to running and every reliable channel replays. A reconnecting or faulted transport starts a
  // lease only from registered or running, so failures during the handshake or after close start
  // none.
  if (!AReason.empty())
    FLog->Write("Transport: %s - %s", TransportStateText(AState), AReason);
  else
    FLog->Write("Transport: %s", TransportStateText(AState));
  TqxSessionState state = GetState();
  if (AState == tsOpen && state == ssLeasePending) {
    ClearLease();
    SetState(ssRunning, crNone, "Verbindung wiederhergestellt");
    ReplayReliable();
  } else if ((AState == tsReconnecting || AState == tsFaulted) && IsActiveState(state)) {
    StartLease();
  }
}

// A running lease is never extended, so repeated fault reports keep the first deadline. With
// FLeaseSeconds at 30 the deadline is now plus 30000 ms, and Tick closes the session when it
// passes.
void TqxRemoteSession::StartLease() {
  if (FLeaseDeadlineMs >= 1) return;
  FLeaseDeadlineMs = Now() + static_cast<int64_t>(FLeaseSeconds) * 1000;
  SetState(ssLeasePending, crNone, "Verbindung unterbrochen, Wiederaufnahme läuft");
  FLog->Write("Reconnect-Lease gestartet, %d Sekunden.", FLeaseSeconds.load());
}

// The channel pointers are copied under FLock and replayed outside it, so the channels' own work
// runs without the session lock held.
void TqxRemoteSession::ReplayReliable() {
  std::vector<std::shared_ptr<TqxSessionReliableChannel>> channels;
  {
    TLock lock(FLock);
    for (auto& [topic, channel] : FReliable) channels.push_back(channel);
  }
  for (auto& channel : channels) channel->Replay();
}

// Every reliable window is reset, and the sealed-epoch records are cleared with them because those
// records are keyed by the windows' sequence numbers.
void TqxRemoteSession::ResetReliableWindows() {
  TLock lock(FLock);
  for (auto& [topic, channel] : FReliable) channel->Window().Reset();
  FSealedEpochs.clear();
}

// Records the epoch under which each reliable sequence was sealed, so that ResendStaleReliable can
// find envelopes sealed under keys peers no longer keep. Sealing the same sequence again
// overwrites its record.
void TqxRemoteSession::NoteSealedEpoch(const TqxRemoteEnvelope& ASealed) {
  if (ASealed.Channel != ckReliable) return;
  TLock lock(FLock);
  // Only channels prune their records through acknowledgements.
  if (FReliable.count(ASealed.Topic) == 0) return;
  FSealedEpochs[ASealed.Topic][ASealed.Sequence] = ASealed.Epoch;
}

// Removes every record up to and including AUpTo: an acknowledgement of 7 removes 1 to 7 and keeps
// 8.
void TqxRemoteSession::ForgetSealedEpochs(const TqxTopicID& ATopic, uint64_t AUpTo) {
  TLock lock(FLock);
  auto it = FSealedEpochs.find(ATopic);
  if (it == FSealedEpochs.end()) return;
  it->second.erase(it->second.begin(), it->second.upper_bound(AUpTo));
}

// A send that failed while the link stayed up changes no transport state, so no replay
// would ever come, and the receiver's cumulative acknowledgement of a later envelope would
// free it unread. It goes out again, with back-off, before anything newer of its channel.
void TqxRemoteSession::ResendUnsentReliable() {
  std::vector<std::shared_ptr<TqxSessionReliableChannel>> channels;
  {
    TLock lock(FLock);
    for (auto& [topic, channel] : FReliable) channels.push_back(channel);
  }
  for (auto& channel : channels) {
    // A channel is skipped when nothing is unsent or its back-off has not yet elapsed. NoteRetry
    // is told whether the attempt worked, so the channel can schedule its next attempt.
    if (channel->Window().UnsentCount() == 0 || !channel->RetryDue(Now())) continue;
    try {
      channel->ResendUnsent();
      channel->NoteRetry(true, Now());
    } catch (const std::exception& e) {
      channel->NoteRetry(false, Now());
      FLog->Write("Eine zuverlässige Nachricht konnte nicht erneut gesendet werden: %s", std::string(e.what()));
    }
  }
}

// Peers keep only the current and the previous epoch's key. An unacknowledged envelope
// sealed under an older epoch than the one before AEpoch can no longer be opened by the
// host (which is at AEpoch or beyond) and was or will be refused: send it again under the
// new key. Receivers drop the copies they already have. Envelopes without a record were
// never sealed (no key yet) or are being sealed right now; sending them is harmless.
void TqxRemoteSession::ResendStaleReliable(uint32_t AEpoch) {
  // The channel pointers and copies of their epoch records are taken under FLock, so the sends
  // below run without the lock and work on a fixed snapshot.
  std::vector<std::pair<std::shared_ptr<TqxSessionReliableChannel>, std::map<uint64_t, uint32_t>>> channels;
  {
    TLock lock(FLock);
    for (auto& [topic, channel] : FReliable) {
      auto it = FSealedEpochs.find(topic);
      channels.emplace_back(channel, it == FSealedEpochs.end() ? std::map<uint64_t, uint32_t>() : it->second);
    }
  }
  int resent = 0;
  for (auto& [channel, sealed] : channels) {
    if (channel->GetPendingCount() == 0) continue;
    std::vector<TqxRemoteEnvelope> stale;
    for (auto& envelope : channel->Window().PendingForReplay()) {
      auto it = sealed.find(envelope.Sequence);
      // With AEpoch 5, a record of epoch 3 gives 3 + 1 = 4, which is below 5, so the envelope is
      // resent; epoch 4 gives 5 and stays. The widening cast keeps epoch UINT32_MAX from wrapping
      // to 0 in the addition.
      if (it == sealed.end() || static_cast<uint64_t>(it->second) + 1 < AEpoch) stale.push_back(std::move(envelope));
    }
    for (size_t i = 0; i < stale.size(); ++i) {
      try {
        SendEnvelope(stale[i]);
        // An envelope counts as sent only after the transport accepted it.
        channel->Window().MarkSent(stale[i].Sequence);
        ++resent;
      } catch (const std::exception& e) {
        // Unreadable where they are: the retries of Tick send them, in order.
        for (size_t j = i; j < stale.size(); ++j) channel->Window().MarkUnsent(stale[j].Sequence);
        FLog->Write("Eine zuverlässige Nachricht konnte nicht erneut gesendet werden: %s", std::string(e.what()));
        break;
      }
    }
  }
  if (resent > 0) FLog->Write("%d zuverlässige Nachricht(en) unter Epoche %d erneut gesendet.", resent, AEpoch);
}

// ---- tick ----

void TqxRemoteSession::Tick() {
  {
    // Envelopes whose reassembly wait timed out are queued under FDispatchLock, the same lock
    // HandleTransportMessage holds while releasing, so both sources keep the reassembler's order.
    std::lock_guard<std::mutex> lock(FDispatchLock);
    for (auto& e : FReassembler->Poll()) FDispatchQueue.push_back({std::move(e), 0});
  }
  // Raising receivers are logged by the guarded dispatcher; the main thread carries on.
  DrainDispatch(false);
  // An expired handshake or lease closes the session and ends the tick, so none of the later steps
  // run against a closed session.
  const int64_t now = Now();
  int64_t handshake = FHandshakeDeadlineMs;
  if (handshake > 0 && now >= handshake) {
    RegistrationFailed("Das Gateway hat die Anmeldung nicht beantwortet.");
    return;
  }
  int64_t lease = FLeaseDeadlineMs;
  if (lease >= 1 && now >= lease) {
    ClearLease();
    FIsActivated = false;
    SetState(ssClosed, crLeaseExpired, "Reconnect-Zeitfenster abgelaufen");
    Log("Die Reconnect-Lease ist abgelaufen, die Freigabe ist erloschen.");
    return;
  }
  // Expired entries awaiting a key are reported on every tick, whether or not the session is
  // active.
  ExpireAwaitingKey();
  const bool active = IsActiveState(GetState()) && FTransport->IsOpen();
  if (active) {
    ResendUnsentReliable();
    SendPendingAcks();
  }
  CheckReceiveStall();
  int64_t lastPing = FLastPingMs;
  // Pings go out at most once per second: if FLastPingMs is 5000, ticks before 6000 return here. A
  // negative FLastPingMs passes straight through. Everything above this check runs on every tick.
  if (lastPing >= 0 && now - lastPing < 1000) return;
  if (IsActiveState(GetState()) && FTransport->IsOpen()) {
    // The time is stored before the send, so a failed ping is not retried for another second.
    FLastPingMs = now;
    try {
      SendControl(TqxControlMessage::Create(mkPing));
    } catch (const std::exception& e) {
      FLog->Write("Heartbeat fehlgeschlagen: %s", std::string(e.what()));
    }
  }
}

// ---- channels ----

std::shared_ptr<IqxConflatedChannel> TqxRemoteSession::ConflatedChannel(const TqxTopicID& ATopic) {
  // Creates the topic's channel on first request and returns the same instance after that.
  // Dispatch and ReportGap reach only topics that have a channel here.
  TLock lock(FLock);
  auto& channel = FConflated[ATopic];
  if (!channel) channel = std::make_shared<TqxSessionConflatedChannel>(this, ATopic);
  return channel;
}

// Channels are created lazily in the same way, with kReliableCapacity. A topic's sealed epochs are
// recorded only once its channel exists.
std::shared_ptr<IqxReliableChannel> TqxRemoteSession::ReliableChannel(const TqxTopicID& ATopic) {
  TLock lock(FLock);
  auto& channel = FReliable[ATopic];
  if (!channel) channel = std::make_shared<TqxSessionReliableChannel>(this, ATopic, kReliableCapacity);
  return channel;
}

// ---- data path ----

TqxRemoteEnvelope TqxRemoteSession::BuildEnvelope(const TqxTopicID& ATopic, TqxChannelKind AChannel,
                                                  const TBytes& APayload, TqxEnvelopeFlags AFlags) {
  // Activation, the session and the role's publish right are all checked before a sequence number
  // is taken, so a refused publish uses up no number in the topic's stream.
  if (!FIsActivated) throw EqxRemoteSecurity("Es wurde noch keine Verbindung freigegeben.");
  TqxSessionID session = GetSessionID();
  if (session.empty()) throw EqxRemote("Es besteht noch keine Sitzung.");
  TqxRemoteRole role = FRole;
  if (!RoleMayPublish(role, ATopic))
    throw EqxRemoteSecurity(Format("Die Rolle %s darf auf \"%s\" nicht publizieren.", RoleName(role), ATopic));
  TqxRemoteEnvelope e = TqxRemoteEnvelope::Create(FService, session, ATopic, AChannel, FPeerID, APayload);
  e.Flags = AFlags;
  e.Sequence = FSequencer.Next(ATopic, AChannel);
  return e;
}

// A copy is sealed, so the caller's envelope stays unsealed and can be sealed again later, as the
// stale resends do under a newer key. The epoch is recorded from the sealed copy.
TBytes TqxRemoteSession::SealedBytes(const TqxRemoteEnvelope& AEnvelope) {
  TqxRemoteEnvelope copy = AEnvelope;
  FSealer->Seal(copy);
  NoteSealedEpoch(copy);
  return copy.ToBytes();
}

void TqxRemoteSession::SendEnvelope(const TqxRemoteEnvelope& AEnvelope) { FTransport->Send(SealedBytes(AEnvelope)); }

// Seals the same way as SendEnvelope, but hands the bytes to the transport's queued send together
// with AHow.
void TqxRemoteSession::SendEnvelopeQueued(const TqxRemoteEnvelope& AEnvelope, TqxQueuedSend AHow) {
  FTransport->SendQueued(SealedBytes(AEnvelope), std::move(AHow));
}

// Builds the envelope and sends it at once. A transport failure propagates, and the sequence
// number already taken is not given out again.
void TqxRemoteSession::Publish(const TqxTopicID& ATopic, TqxChannelKind AChannel, const TBytes& APayload,
                               TqxEnvelopeFlags AFlags) {
  SendEnvelope(BuildEnvelope(ATopic, AChannel, APayload, AFlags));
}

void TqxRemoteSession::RequestResync(const TqxTopicID& ATopic) {
  // Without a session ID there is no gateway session to ask, so the call does nothing.
  if (GetSessionID().empty()) return;
  TqxResyncMessage m;
  m.Topic = ATopic;
  SendControl(m.ToMessage());
}

// Control messages bypass BuildEnvelope, so they need neither activation nor a session ID and can
// go out during the handshake. Only acknowledgements, key offers and key grants draw a number from
// the control stream; other kinds keep the sequence ToEnvelope gives them.
void TqxRemoteSession::SendControl(const TqxControlMessage& AMessage) {
  TqxRemoteEnvelope e = AMessage.ToEnvelope(FService, GetSessionID(), FPeerID);
  if (AMessage.Kind == mkAck || AMessage.Kind == mkKeyOffer || AMessage.Kind == mkKeyGrant)
    e.Sequence = FSequencer.Next(std::string(TopicControl), ckControl);
  FSealer->Seal(e);
  FTransport->Send(e.ToBytes());
}

// The gateway's key is always the pinned one, because StorePeerInfo never stores a key for the
// gateway's ID. The session's own key comes from its identity. An unknown peer gives an empty key,
// which HandleTransportMessage treats as a rejection.
TBytes TqxRemoteSession::SenderPublicKey(const TqxPeerID& ASenderID) {
  TLock lock(FLock);
  if (ASenderID == GatewayPeerID) return FPinnedGatewayKey;
  if (ASenderID == FPeerID) return FIdentity->GetPublicKey();
  auto it = FPeerKeys.find(ASenderID);
  return it == FPeerKeys.end() ? TBytes() : it->second;
}

bool TqxRemoteSession::KnowsPeerKey(const TqxPeerID& APeerID) { return !SenderPublicKey(APeerID).empty(); }

// This is the entry point for every transport message: parse, look up the sender's key, open,
// reassemble, queue, drain. Rejections set FLastError and are logged but not thrown, so one bad
// envelope is not counted as a receiver failure.
void TqxRemoteSession::HandleTransportMessage(const TBytes& AData) {
  TqxRemoteEnvelope envelope;
  if (!TqxRemoteEnvelope::TryFromBytes(AData, envelope)) {
    Log("Ein unlesbarer Envelope wurde verworfen.");
    return;
  }
  const bool fromGateway = envelope.SenderID == GatewayPeerID;
  TBytes key = SenderPublicKey(envelope.SenderID);
  if (key.empty()) {
    std::string error =
        fromGateway ? std::string("Es ist kein öffentlicher Schlüssel des Gateways gepinnt (PinnedGatewayKey).")
                    : Format("Für den Absender \"%s\" ist kein öffentlicher Schlüssel bekannt.", envelope.SenderID);
    {
      TLock lock(FLock);
      FLastError = error;
    }
    FLog->Write("Envelope abgewiesen (%s): %s", envelope.Describe(), error);
    return;
  }
  std::string error;
  // The copy keeps the envelope as it arrived, so AwaitKey verifies the signature over that form
  // whatever TryOpen has done to its argument.
  TqxRemoteEnvelope sealed = envelope;
  if (!FSealer->TryOpen(envelope, key, error)) {
    if (AwaitKey(sealed, key, AData)) return;
    {
      TLock lock(FLock);
      FLastError = error;
    }
    FLog->Write("Envelope abgewiesen (%s): %s", envelope.Describe(), error);
    // A gateway envelope that cannot be opened during the handshake fails the registration at once
    // instead of waiting for the deadline.
    if (fromGateway && FHandshakeDeadlineMs > 0)
      RegistrationFailed(error + " Mögliche Ursache: PinnedGatewayKey in der INI stimmt nicht mit dem aktuellen " +
                         "Schlüssel des Gateways überein (/health, Feld gatewayKey).");
    return;
  }
  int64_t skipped = 0;
  const bool conflated = envelope.Channel == ckConflated;
  // A reliable envelope with sequence 0 is never treated as a repeat, and NoteReliableDispatched
  // records nothing for it.
  const bool reliable = envelope.Channel == ckReliable && envelope.Sequence > 0;
  const TqxPeerID sender = envelope.SenderID;
  const TqxTopicID topic = envelope.Topic;
  bool repeated = false;
  {
    // Releasing and queueing are one step, so that what Tick releases and what arrives here
    // reach the channels in the order the reassembler gave them out. The reassembler calls
    // nothing back.
    std::lock_guard<std::mutex> lock(FDispatchLock);
    // This is checked before Accept, which can advance LastReleased. With 5 already released,
    // sequence 4 is a repeat and sequence 6 is not.
    repeated = reliable && envelope.Sequence <= FReassembler->LastReleased(envelope);
    TqxEnvelopeList released = FReassembler->Accept(std::move(envelope), skipped);
    // A lossy stream that skipped releases just the envelope that jumped: its gap report
    // goes first, on the same path.
    for (auto& e : released) FDispatchQueue.push_back({std::move(e), conflated && released.size() == 1 ? skipped : 0});
  }
  // A reliable envelope delivered before comes again when its sender replays after a lost
  // acknowledgement: acknowledge again, or the sender's window never empties. Only what a
  // channel really received counts, not what still waits in the dispatch queue.
  if (repeated) {
    // The ack carries the highest sequence a channel actually delivered, not the repeated one. A
    // replayed 3 arriving after 7 was dispatched queues an ack of 7.
    uint64_t dispatched = 0;
    {
      TLock lock(FLock);
      auto it = FDispatchedReliable.find(sender + "|" + topic);
      if (it != FDispatchedReliable.end()) dispatched = it->second;
    }
    if (dispatched > 0) QueueAck(sender, topic, dispatched);
  }
  // ARaise is set here, so the first receiver exception reaches the transport's message callback.
  DrainDispatch(true);
}

// The one path on which envelopes reach the control handler and the channels: one at a
// time, in the order they were queued. A thread that finds another one draining leaves its
// envelopes to it and never waits for it (the drainer may be sending through the transport
// whose dispatch lock this thread holds). A raising receiver costs only its own envelope;
// the first exception is raised again at the end when ARaise is set, so the transport can
// count it.
void TqxRemoteSession::DrainDispatch(bool ARaise) {
  {
    std::lock_guard<std::mutex> lock(FDispatchLock);
    // FDispatching is tested and set under the queue lock, so only one thread drains at a time. It
    // is cleared under the same lock in the same step that finds the queue empty, so an item
    // queued right after that is never stranded.
    if (FDispatching) return;
    FDispatching = true;
  }
  std::exception_ptr first;
  for (;;) {
    TDispatchItem item;
    {
      std::lock_guard<std::mutex> lock(FDispatchLock);
      if (FDispatchQueue.empty()) {
        FDispatching = false;
        break;
      }
      item = std::move(FDispatchQueue.front());
      FDispatchQueue.pop_front();
    }
    auto guarded = [&first](const auto& AStep) {
      try {
        AStep();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    };
    // The gap report runs before its envelope and is guarded on its own, so a failing gap handler
    // does not keep the envelope from its channel.
    if (item.Skipped > 0) guarded([&] { ReportGap(item.Envelope, item.Skipped); });
    guarded([&] { DispatchGuarded(item.Envelope); });
  }
  // Without ARaise, as in Tick, exceptions end here; DispatchGuarded has already logged those
  // derived from std::exception.
  if (first && ARaise) std::rethrow_exception(first);
}

// Data sealed under an epoch whose key is on its way (the grant was sent after the data,
// or a transfer reordered them) waits for it instead of being lost: the acknowledgement of
// another member could otherwise free a reliable message this member never read.
bool TqxRemoteSession::AwaitKey(const TqxRemoteEnvelope& AEnvelope, const TBytes& ASenderKey, const TBytes& AData) {
  // Only an encrypted envelope from an epoch newer than the current one, whose key is not yet
  // held, may wait; every other failure is a real rejection. The signature is checked first, over
  // the envelope with its signature cleared, so unsigned data cannot fill the queue. At most
  // kAwaitKeyLimit messages are held.
  if (!AEnvelope.Flags.Has(efEncrypted) || AEnvelope.Epoch == 0 || AEnvelope.Epoch <= FCrypto->CurrentEpoch() ||
      FCrypto->HasGroupKey(AEnvelope.Epoch))
    return false;
  TqxRemoteEnvelope unsigned_ = AEnvelope;
  unsigned_.Signature.clear();
  if (!FCrypto->Verify(ASenderKey, unsigned_.SigningBytes(), AEnvelope.Signature)) return false;
  TLock lock(FLock);
  if (FAwaitingKey.size() >= kAwaitKeyLimit) return false;
  // The raw bytes are kept so that RetryAwaitingKey can pass them through the whole receive path
  // again.
  FAwaitingKey.push_back({Now(), AEnvelope.Epoch, AData});
  return true;
}

// Takes out every entry whose epoch key has arrived and keeps the rest in arrival order. The bytes
// are fed back through HandleTransportMessage outside FLock, because that method takes FLock
// itself.
void TqxRemoteSession::RetryAwaitingKey() {
  std::vector<TBytes> ready;
  {
    TLock lock(FLock);
    for (auto it = FAwaitingKey.begin(); it != FAwaitingKey.end();) {
      if (FCrypto->HasGroupKey(it->Epoch)) {
        ready.push_back(std::move(it->Data));
        it = FAwaitingKey.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& data : ready) HandleTransportMessage(data);
}

// Entries are appended with Now() in arrival order, so expiry stops at the first one younger than
// kAwaitKeyMs. Each expired entry is logged and recorded as an undecryptable rejection; an entry
// whose bytes do not parse is dropped without a message.
void TqxRemoteSession::ExpireAwaitingKey() {
  std::vector<TAwaitingKey> expired;
  {
    TLock lock(FLock);
    while (!FAwaitingKey.empty() && Now() - FAwaitingKey.front().ArrivedMs >= kAwaitKeyMs) {
      expired.push_back(std::move(FAwaitingKey.front()));
      FAwaitingKey.pop_front();
    }
  }
  for (const auto& e : expired) {
    TqxRemoteEnvelope envelope;
    if (!TqxRemoteEnvelope::TryFromBytes(e.Data, envelope)) continue;
    const std::string error = Format("Payload der Epoche %d konnte nicht entschluesselt werden.", e.Epoch);
    {
      TLock lock(FLock);
      FLastError = error;
    }
    FLog->Write("Envelope abgewiesen (%s): %s", envelope.Describe(), error);
  }
}

// The exception is logged with its class, its message and a payload preview, then rethrown so that
// DrainDispatch can keep the first one. Exceptions not derived from std::exception pass through
// without being logged here.
void TqxRemoteSession::DispatchGuarded(const TqxRemoteEnvelope& AEnvelope) {
  try {
    Dispatch(AEnvelope);
  } catch (const std::exception& e) {
    FLog->Write("Ausnahme im Empfänger-Callback (%s): %s: %s%s", AEnvelope.Describe(), ExceptionClassName(e),
                std::string(e.what()), PayloadPreview(AEnvelope));
    throw;
  }
}

// FOnEnvelope sees every dispatched envelope, control ones included, before its handler runs.
// Conflated and reliable envelopes for topics without a channel are dropped. A dropped reliable
// envelope is not noted as dispatched, so it is never acknowledged.
void TqxRemoteSession::Dispatch(const TqxRemoteEnvelope& AEnvelope) {
  TqxEnvelopeEvent onEnvelope;
  {
    TLock lock(FLock);
    onEnvelope = FOnEnvelope;
  }
  if (onEnvelope) onEnvelope(AEnvelope);
  switch (AEnvelope.Channel) {
    case ckControl: HandleControl(AEnvelope); break;
    case ckConflated: {
      std::shared_ptr<TqxSessionConflatedChannel> channel;
      {
        TLock lock(FLock);
        auto it = FConflated.find(AEnvelope.Topic);
        if (it != FConflated.end()) channel = it->second;
      }
      if (channel) channel->DeliverPayload(AEnvelope.SenderID, AEnvelope.Payload);
      break;
    }
    case ckReliable: {
      std::shared_ptr<TqxSessionReliableChannel> channel;
      {
        TLock lock(FLock);
        auto it = FReliable.find(AEnvelope.Topic);
        if (it != FReliable.end()) channel = it->second;
      }
      if (!channel) break;
      try {
        channel->DeliverPayload(AEnvelope.SenderID, AEnvelope.Payload, AEnvelope.Sequence);
      } catch (...) {
        NoteReliableDispatched(AEnvelope);
        throw;
      }
      NoteReliableDispatched(AEnvelope);
      break;
    }
  }
}

// The gap goes to the topic's conflated channel, if one exists. A log line is written at most once
// per topic in a window of more than 9999 ms, and skips between log lines are summed in
// FGapPending. For example, after a logged gap, gaps of 4 and 2 inside the window stay silent, and
// a gap of 1 after it logs 7, after which the sum restarts at 0.
void TqxRemoteSession::ReportGap(const TqxRemoteEnvelope& AEnvelope, int64_t ASkipped) {
  std::shared_ptr<TqxSessionConflatedChannel> channel;
  std::string text;
  {
    TLock lock(FLock);
    auto it = FConflated.find(AEnvelope.Topic);
    if (it != FConflated.end()) channel = it->second;
  }
  if (channel) channel->DeliverGap(ASkipped);
  {
    TLock lock(FLock);
    int64_t pending = FGapPending[AEnvelope.Topic] + ASkipped;
    auto last = FGapLogMs.find(AEnvelope.Topic);
    const int64_t now = Now();
    if (last == FGapLogMs.end() || now - last->second > 9999) {
      text = Format("Topic %s: %d Nachricht(en) vom Gateway verdrängt (zuletzt %d vor Sequenz %d, Absender %s).",
                    AEnvelope.Topic, pending, ASkipped, AEnvelope.Sequence, AEnvelope.SenderID);
      pending = 0;
      FGapLogMs[AEnvelope.Topic] = now;
    }
    FGapPending[AEnvelope.Topic] = pending;
  }
  if (!text.empty()) Log(text);
}

// Keeps the highest dispatched sequence for each sender|topic key, which HandleTransportMessage
// uses to re-acknowledge repeats, and then queues an ack for this sequence.
void TqxRemoteSession::NoteReliableDispatched(const TqxRemoteEnvelope& AEnvelope) {
  if (AEnvelope.Sequence == 0) return;
  {
    TLock lock(FLock);
    uint64_t& dispatched = FDispatchedReliable[AEnvelope.SenderID + "|" + AEnvelope.Topic];
    dispatched = std::max(dispatched, AEnvelope.Sequence);
  }
  QueueAck(AEnvelope.SenderID, AEnvelope.Topic, AEnvelope.Sequence);
}

// Own envelopes, envelopes with no sender and sequence 0 are never acknowledged. Only the highest
// sequence is kept per sender and topic, so queuing 5 and then 3 leaves 5. FOldestAckMs marks when
// the queue went from empty to non-empty, and CheckAckStall measures from that point.
void TqxRemoteSession::QueueAck(const TqxPeerID& ASender, const TqxTopicID& ATopic, uint64_t ASequence) {
  if (ASender.empty() || ASender == FPeerID || ASequence == 0) return;
  {
    TLock lock(FLock);
    const std::string key = ASender + "|" + ATopic;
    auto it = FPendingAcks.find(key);
    if (it == FPendingAcks.end() || it->second < ASequence) {
      if (FPendingAcks.empty()) FOldestAckMs = Now();
      FPendingAcks[key] = ASequence;
    }
  }
  CheckAckStall();
}

// Logs once when acknowledgements have waited 20 s or more. SendPendingAcks clears the flag and
// logs that sending has resumed. An FOldestAckMs of 0 means nothing is waiting.
void TqxRemoteSession::CheckAckStall() {
  std::string text;
  {
    TLock lock(FLock);
    const int64_t now = Now();
    if (!FPendingAcks.empty() && FOldestAckMs > 0 && now - FOldestAckMs >= 20000 && !FAckStallReported) {
      FAckStallReported = true;
      text = Format(
          "Bestätigungen liegen seit %.0f s unversandt (%d Stück). Der Sender der Gegenstelle wartet darauf; der "
          "Hauptthread verarbeitet gerade nichts.",
          static_cast<double>(now - FOldestAckMs) / 1000.0, FPendingAcks.size());
    }
  }
  if (!text.empty()) Log(text);
}

// The whole queue is swapped out under FLock, so acks queued while these go out wait for the next
// tick. A key with no bar, or with more than one, is skipped because it cannot be split back into
// sender and topic. A failed send is logged and that ack is not queued again.
void TqxRemoteSession::SendPendingAcks() {
  std::map<std::string, uint64_t> acks;
  bool resumed = false;
  {
    TLock lock(FLock);
    acks.swap(FPendingAcks);
    FOldestAckMs = 0;
    if (FAckStallReported) {
      FAckStallReported = false;
      resumed = true;
    }
  }
  if (resumed) Log("Bestätigungen werden wieder versandt.");
  for (const auto& [key, sequence] : acks) {
    size_t bar = key.find('|');
    if (bar == std::string::npos || key.find('|', bar + 1) != std::string::npos) continue;
    TqxAckMessage m;
    m.To = key.substr(0, bar);
    m.Topic = key.substr(bar + 1);
    m.Sequence = sequence;
    try {
      SendControl(m.ToMessage());
    } catch (const std::exception& e) {
      FLog->Write("Eine Bestätigung konnte nicht gesendet werden: %s", std::string(e.what()));
    }
  }
}

// A closed transport, missing statistics or a negative pollCycleAgeMs disable the check. The limit
// is pollSeconds × 1000 + 20000 ms, but at least 40000 ms: the default of 25 s gives 45000 ms,
// while 10 s gives 30000 ms, which is raised to 40000 ms. FPollStallReported makes the stall and
// the recovery each log only once.
void TqxRemoteSession::CheckReceiveStall() {
  if (!FTransport->IsOpen()) return;
  PJSON stats = FTransport->GetStatistics();
  if (!stats) return;
  const int64_t age = stats->GetIDefault("pollCycleAgeMs", -1);
  if (age < 0) return;
  const int64_t limit = std::max<int64_t>(stats->GetIDefault("pollSeconds", 25) * 1000 + 20000, 40000);
  std::string text;
  {
    TLock lock(FLock);
    if (age < limit) {
      if (FPollStallReported) {
        FPollStallReported = false;
        text = "Der Empfangsweg läuft wieder.";
      }
    } else if (!FPollStallReported) {
      FPollStallReported = true;
      text = Format(
          "Der Empfangsweg steht seit %.0f s (Phase: %s). Eingehende Nachrichten werden gerade nicht "
          "verarbeitet.",
          static_cast<double>(age) / 1000.0, stats->GetSDefault("pollPhase", "?"));
    }
  }
  if (!text.empty()) Log(text);
}

// ---- control plane ----

void TqxRemoteSession::HandleControl(const TqxRemoteEnvelope& AEnvelope) {
  // Resync requests are recognized by their flag before any parsing and go to the topic's
  // conflated channel. A topic without such a channel ignores them.
  if (AEnvelope.Flags.Has(efResyncRequest)) {
    std::shared_ptr<TqxSessionConflatedChannel> channel;
    {
      TLock lock(FLock);
      auto it = FConflated.find(AEnvelope.Topic);
      if (it != FConflated.end()) channel = it->second;
    }
    if (channel) channel->DeliverResync();
    return;
  }
  TqxControlMessage m = TqxControlMessage::FromEnvelope(AEnvelope);
  // Invalid control messages are dropped without a log line.
  if (!m.IsValid()) return;
  const bool fromGateway = AEnvelope.SenderID == GatewayPeerID;
  switch (m.Kind) {
    case mkRegistered: HandleRegistered(m, false); break;
    case mkJoined: HandleRegistered(m, true); break;
    case mkMembership: HandleMembership(m); break;
    case mkClose: {
      // A close message ends the session locally, whatever its sender. Nothing is sent back and
      // the transport is left as it is.
      TqxCloseMessage c = TqxCloseMessage::From(m);
      FIsActivated = false;
      ClearLease();
      SetState(ssClosed, c.Code, c.Reason);
      break;
    }
    case mkAck: {
      TqxAckMessage a = TqxAckMessage::From(m);
      // Acks addressed to other members are ignored. An ack for this member trims the channel's
      // window and the epoch records up to its sequence.
      if (a.To != FPeerID) break;
      std::shared_ptr<TqxSessionReliableChannel> channel;
      {
        TLock lock(FLock);
        auto it = FReliable.find(a.Topic);
        if (it != FReliable.end()) channel = it->second;
      }
      if (channel) {
        channel->Acknowledge(a.Sequence);
        ForgetSealedEpochs(a.Topic, a.Sequence);
      }
      break;
    }
    case mkKeyOffer: HandleKeyOffer(AEnvelope, TqxKeyOfferMessage::From(m)); break;
    case mkKeyGrant: HandleKeyGrant(TqxKeyGrantMessage::From(m)); break;
    case mkQuitHost: {
      // Quit requests and handover grants are acted on only when they come from the gateway.
      if (!fromGateway) break;
      Log("Das Gateway fordert das Beenden des Fernwartungsprogramms an.");
      TqxLogEvent onQuit;
      {
        TLock lock(FLock);
        onQuit = FOnQuitRequested;
      }
      if (onQuit) onQuit(GetSessionID());
      break;
    }
    case mkHandoverGranted: {
      if (!fromGateway) break;
      TqxHandoverGrantedMessage g = TqxHandoverGrantedMessage::From(m);
      FHandoverRequested = false;
      FLog->Write("Übergabe-Ticket erhalten (%s, %d s).", g.HandoverKind, g.ExpiresSeconds);
      TqxHandoverEvent onHandover;
      {
        TLock lock(FLock);
        onHandover = FOnHandover;
      }
      if (onHandover) onHandover(true, g.HandoverKind, g.Ticket, static_cast<int>(g.ExpiresSeconds), std::string());
      break;
    }
    case mkError: {
      std::string error = TqxErrorMessage::From(m).Message;
      {
        TLock lock(FLock);
        FLastError = error;
      }
      FLog->Write("Gateway meldet einen Fehler: %s", error);
      // exchange(false) both tests and clears the request, so an error answers at most one pending
      // handover. Otherwise an error during the handshake fails the registration, and any other
      // error is only recorded.
      if (FHandoverRequested.exchange(false)) {
        TqxHandoverEvent onHandover;
        {
          TLock lock(FLock);
          onHandover = FOnHandover;
        }
        if (onHandover) onHandover(false, std::string(), std::string(), 0, error);
      } else if (FHandshakeDeadlineMs > 0) {
        RegistrationFailed(error);
      }
      break;
    }
    default: break;
  }
}

void TqxRemoteSession::HandleRegistered(const TqxControlMessage& AMessage, bool AJoined) {
  // Handles both the registered answer (host) and the joined answer (controller or viewer). The
  // claim is checked before anything is stored, so a rejected claim leaves the session ID and
  // claim unchanged. A joining member goes straight to running and offers its key. A host creates
  // its key pair; on a resume it restores registered or running from the member list and reports
  // each member as joined.
  TqxRegisteredMessage r = TqxRegisteredMessage::From(AMessage);
  if (!VerifyClaim(r.Claim)) {
    RegistrationFailed(GetLastError());
    return;
  }
  {
    TLock lock(FLock);
    FClaim = r.Claim;
    FSessionID = r.SessionID;
  }
  FHandshakeDeadlineMs = 0;
  // The gateway sends the lease length with each registration, and StartLease uses the latest
  // value.
  FLeaseSeconds = static_cast<int>(r.LeaseSeconds);
  ImportMemberDirectory(r.Members);
  if (AJoined) {
    SetState(ssRunning);
    SendKeyOffer();
    return;
  }
  EnsureKeyPair();
  if (FResuming.exchange(false)) {
    const bool empty = GetMembers()->Length() == 0;
    SetState(empty ? ssRegistered : ssRunning, crNone, "Sitzung nach Neustart wieder aufgenommen");
    TqxMembershipEvent onMembership;
    {
      TLock lock(FLock);
      onMembership = FOnMembership;
    }
    if (onMembership) {
      PJSON members = GetMembers();
      members->ForEachInArray([&](const PJSON& AEntry) {
        onMembership(AEntry->GetSDefault("peer", ""), ParseRole(AEntry->GetSDefault("role", "")), true);
      });
    }
  } else {
    SetState(ssRegistered);
  }
  FLog->Write("Sitzung %s wurde registriert.", GetSessionID());
}

// Empty values never overwrite known ones. A key sent for the gateway's peer ID is never stored,
// so SenderPublicKey keeps using the pinned key.
void TqxRemoteSession::StorePeerInfo(const TqxPeerID& APeer, const TBytes& AKey, const std::string& AName,
                                     const std::string& AUser) {
  if (APeer.empty()) return;
  TLock lock(FLock);
  if (APeer != GatewayPeerID && !AKey.empty()) FPeerKeys[APeer] = AKey;
  if (!AName.empty()) FPeerNames[APeer] = AName;
  if (!AUser.empty()) FPeerUsers[APeer] = AUser;
}

// Each member's key and name are stored before the list entry is built, so the entry can carry the
// name.
void TqxRemoteSession::ImportMemberDirectory(const std::vector<TqxMemberInfo>& AMembers) {
  for (const auto& m : AMembers) {
    StorePeerInfo(m.PeerID, m.PublicKey, m.Name, m.User);
    UpdateMembers(m.PeerID, m.Role, true);
  }
}

// Builds a new array without the peer's entries, appends a fresh entry on a join, and then swaps
// the array in. A holder of the old array from GetMembers keeps an unchanged snapshot. The own
// peer and empty IDs are never listed, and a repeated join replaces the entry instead of
// duplicating it.
void TqxRemoteSession::UpdateMembers(const TqxPeerID& APeerID, TqxRemoteRole ARole, bool AJoined) {
  if (APeerID.empty() || APeerID == FPeerID) return;
  TLock lock(FLock);
  PJSON next = NewJSONArray();
  FMembers->ForEachInArray([&](const PJSON& AEntry) {
    if (AEntry->GetSDefault("peer", "") != APeerID) next->Add(AEntry);
  });
  if (AJoined) {
    PJSON entry = NewJSONObject();
    entry->PutS("peer", APeerID).PutS("role", RoleName(ARole));
    auto name = FPeerNames.find(APeerID);
    if (name != FPeerNames.end()) entry->PutS("name", name->second);
    next->Add(entry);
  }
  FMembers = next;
}

void TqxRemoteSession::HandleMembership(const TqxControlMessage& AMessage) {
  TqxMembershipMessage m = TqxMembershipMessage::From(AMessage);
  const bool handover = m.IsHostHandover();
  const bool resumed = m.IsHostResumed();
  if (m.Joined) {
    StorePeerInfo(m.PeerID, m.PublicKey, m.Name, m.User);
  } else if (m.PeerID != FPeerID) {
    TLock lock(FLock);
    FPeerKeys.erase(m.PeerID);
  }
  UpdateMembers(m.PeerID, m.Role, m.Joined);
  // A peer that (re)joins or returns numbers its streams from 1 again: its old streams
  // would otherwise swallow the new envelopes as duplicates, and acknowledgements of the
  // old numbers would free new envelopes that never arrived.
  if (m.PeerID != FPeerID) {
    FReassembler->ForgetSender(m.PeerID);
    TLock lock(FLock);
    const std::string prefix = m.PeerID + "|";
    // Both maps are keyed by sender|topic and sorted, so all of one peer's keys form one run that
    // starts at the prefix's lower bound. Erasing stops at the first key without the prefix.
    for (auto* map : {&FDispatchedReliable, &FPendingAcks})
      for (auto it = map->lower_bound(prefix); it != map->end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = map->erase(it);
  }
  // A handover drops FKeyReady and starts the countdown. The host's return clears the countdown,
  // resets the reliable windows and returns to running. In other cases a join makes the session
  // running, and a leave down to one member or fewer returns it to registered, unless a handover
  // is in progress.
  if (handover) {
    FKeyReady = false;
    FHandoverDeadlineMs = Now() + m.ExpiresSeconds * 1000;
    SetState(ssHostHandover, crNone,
             Format("Der Kunden-PC startet neu (%s), noch %d s", m.HandoverKind, m.ExpiresSeconds));
  } else if (resumed) {
    FHandoverDeadlineMs = 0;
    ResetReliableWindows();
    SetState(ssRunning, crNone, "Der Host ist zurück");
  } else if (GetState() != ssHostHandover) {
    if (m.Joined)
      SetState(ssRunning);
    else if (m.Members <= 1)
      SetState(ssRegistered);
  }
  FCrypto->SetGroupKey(m.Epoch, TBytes());
  // Only the host redistributes keys when another member leaves.
  if (!m.Joined && FRole == rrHost && m.PeerID != FPeerID) MemberLeft(m.PeerID);
  TqxMembershipEvent onMembership;
  {
    TLock lock(FLock);
    onMembership = FOnMembership;
  }
  if (onMembership) onMembership(m.PeerID, m.Role, m.Joined);
  // After the host returns, a non-host member offers its key again so that the host's next
  // distribution includes it.
  if (resumed && FRole != rrHost) SendKeyOffer();
}

// ---- keys and claims ----

bool TqxRemoteSession::VerifyClaim(const TqxRoleClaim& AClaim) {
  // The claim must verify against the pinned gateway key at the clock's UTC time. If the claim
  // names a peer, that peer must be this one; an empty peer ID is accepted. On failure FLastError
  // is set and logged, and HandleRegistered fails the registration with that text.
  std::string error;
  if (!FCrypto->VerifyRoleClaim(AClaim, GetPinnedGatewayKey(), FClock->NowUtc()))
    error = "Der Rollen-Claim des Gateways ist ungültig.";
  else if (!AClaim.PeerID.empty() && AClaim.PeerID != FPeerID)
    error = "Der Rollen-Claim ist auf einen anderen Peer ausgestellt.";
  if (error.empty()) return true;
  {
    TLock lock(FLock);
    FLastError = error;
  }
  Log(error);
  return false;
}

// The ephemeral key pair is created only once and kept until the destructor, so every offer, grant
// and unwrap uses the same pair.
void TqxRemoteSession::EnsureKeyPair() {
  TLock lock(FLock);
  if (FDhHandle) return;
  FDhPublicKey.clear();
  FDhHandle = FCrypto->CreateEphemeralKeyPair(FDhPublicKey);
}

// FKeyOfferSentMs records when the offer went out, so that HandleKeyOffer holds back further
// offers for kKeyOfferRetryMs; HandleKeyGrant sets it back to -1.
void TqxRemoteSession::SendKeyOffer() {
  EnsureKeyPair();
  TqxKeyOfferMessage m;
  {
    TLock lock(FLock);
    m.Dh = FDhPublicKey;
  }
  m.Epoch = FCrypto->CurrentEpoch();
  SendControl(m.ToMessage());
  FKeyOfferSentMs = Now();
  Log("Schlüsselangebot gesendet.");
}

// Every offer replaces the sender's stored public value. The offer counts as repeated only when a
// non-empty value equals the value stored before. The host answers by raising the epoch floor to
// the offered epoch and distributing a new key. A member without a key may answer with its own
// offer.
void TqxRemoteSession::HandleKeyOffer(const TqxRemoteEnvelope& AEnvelope, const TqxKeyOfferMessage& AMessage) {
  if (AEnvelope.SenderID == FPeerID) return;
  FLog->Write("Schlüsselangebot von %s erhalten.", AEnvelope.SenderID);
  bool repeated;
  uint32_t granted = 0;
  {
    TLock lock(FLock);
    auto known = FPeerDhKeys.find(AEnvelope.SenderID);
    repeated = known != FPeerDhKeys.end() && !AMessage.Dh.empty() && known->second == AMessage.Dh;
    FPeerDhKeys[AEnvelope.SenderID] = AMessage.Dh;
    auto g = FGrantedEpochs.find(AEnvelope.SenderID);
    if (g != FGrantedEpochs.end()) granted = g->second;
  }
  if (FRole == rrHost) {
    // The same offer again (members answer each other's offers while their grants travel)
    // from a member that already holds the current key: a new epoch would protect nothing
    // and only leave data sealed a moment ago unreadable. Its grant may have been lost, so
    // it gets that again.
    const uint32_t current = FCrypto->CurrentEpoch();
    if (repeated && FKeyReady && granted == current && AMessage.Epoch <= current && FCrypto->HasGroupKey(current)) {
      ResendCurrentGrant(AEnvelope.SenderID, AMessage.Dh);
      return;
    }
    FCrypto->RaiseEpochFloor(AMessage.Epoch);
    DistributeGroupKey();
  } else if (!FKeyReady && GetState() != ssHostHandover) {
    // An own offer on its way gets this member into the next distribution; answering
    // again would only start one more epoch, and two members without a key would keep
    // answering each other.
    const int64_t sent = FKeyOfferSentMs;
    // Either no own offer is outstanding (the value is negative) or the last one is at least
    // kKeyOfferRetryMs old.
    if (sent < 0 || Now() - sent >= kKeyOfferRetryMs) SendKeyOffer();
  }
}

// Creates a key for CurrentEpoch + 1, installs it locally and sends one grant to each member with
// a non-empty public value. Members with an empty value get no grant but are still counted in the
// log line. FGroupKey keeps a copy for later re-grants, and the local copy is zeroed at the end.
void TqxRemoteSession::DistributeGroupKey() {
  EnsureKeyPair();
  const uint32_t current = FCrypto->CurrentEpoch();
  if (current == UINT32_MAX) {
    // A member offered the last epoch: a next one would wrap to 0 and reuse old epochs.
    Log("Die Schlüsselepochen sind erschöpft; es wird kein neuer Gruppenschlüssel verteilt.");
    return;
  }
  const uint32_t epoch = current + 1;
  TBytes key = FCrypto->NewGroupKey();
  std::map<TqxPeerID, TBytes> peers;
  TqxKeyPairHandle handle;
  TBytes dhPublic;
  {
    TLock lock(FLock);
    SecureZero(FGroupKey);
    FGroupKey = key;
    peers = FPeerDhKeys;
    handle = FDhHandle;
    dhPublic = FDhPublicKey;
  }
  FCrypto->SetGroupKey(epoch, key);
  FKeyReady = true;
  for (const auto& [peer, dh] : peers)
    if (!dh.empty()) SendGroupKeyGrant(peer, dh, epoch, key, handle, dhPublic);
  SecureZero(key);
  FLog->Write("Gruppenschlüssel für Epoche %d an %d Mitglieder verteilt.", epoch, peers.size());
}

// Derives a secret for each member from this side's key pair and the member's public value, wraps
// the group key with it, and zeroes the secret. FGrantedEpochs is updated only after the send
// succeeds, so HandleKeyOffer's shortcut for repeated offers applies only to members that were
// actually sent the current epoch.
bool TqxRemoteSession::SendGroupKeyGrant(const TqxPeerID& APeer, const TBytes& APeerDh, uint32_t AEpoch,
                                         const TBytes& AKey, const TqxKeyPairHandle& AHandle, const TBytes& ADhPublic) {
  try {
    TBytes secret = FCrypto->DeriveSharedSecret(AHandle, APeerDh);
    TqxKeyGrantMessage g;
    g.To = APeer;
    g.Epoch = AEpoch;
    g.Dh = ADhPublic;
    g.Key = FCrypto->WrapGroupKey(secret, AKey);
    SecureZero(secret);
    SendControl(g.ToMessage());
  } catch (const std::exception& e) {
    FLog->Write("Der Gruppenschlüssel konnte für %s nicht verpackt werden: %s", APeer, std::string(e.what()));
    return false;
  }
  TLock lock(FLock);
  FGrantedEpochs[APeer] = AEpoch;
  return true;
}

// Sends the stored current key again under the current epoch, without starting a new epoch, and
// zeroes the local copy afterwards.
void TqxRemoteSession::ResendCurrentGrant(const TqxPeerID& APeer, const TBytes& APeerDh) {
  const uint32_t epoch = FCrypto->CurrentEpoch();
  TBytes key;
  TqxKeyPairHandle handle;
  TBytes dhPublic;
  {
    TLock lock(FLock);
    key = FGroupKey;
    handle = FDhHandle;
    dhPublic = FDhPublicKey;
  }
  if (SendGroupKeyGrant(APeer, APeerDh, epoch, key, handle, dhPublic))
    FLog->Write("Gruppenschlüssel der Epoche %d erneut an %s gesendet.", epoch, APeer);
  SecureZero(key);
}

void TqxRemoteSession::HandleKeyGrant(const TqxKeyGrantMessage& AMessage) {
  // Grants for other members are ignored.
  if (AMessage.To != FPeerID) return;
  EnsureKeyPair();
  try {
    TqxKeyPairHandle handle;
    {
      TLock lock(FLock);
      handle = FDhHandle;
    }
    // Resetting the offer time means a later offer from another member can be answered at once if
    // this member still lacks a key.
    FKeyOfferSentMs = -1;
    TBytes secret = FCrypto->DeriveSharedSecret(handle, AMessage.Dh);
    TBytes key;
    const bool ok = FCrypto->TryUnwrapGroupKey(secret, AMessage.Key, key);
    SecureZero(secret);
    if (ok) {
      const uint32_t before = FCrypto->CurrentEpoch();
      const bool hadKey = FKeyReady;
      FCrypto->SetGroupKey(AMessage.Epoch, key);
      SecureZero(key);
      FKeyReady = true;
      FLog->Write("Gruppenschlüssel für Epoche %d übernommen.", AMessage.Epoch);
      // Held envelopes of the epoch that is now known go through the receive path first.
      RetryAwaitingKey();
      // Stale reliable envelopes are resent after the first key or after a newer epoch. A grant
      // for the same or an older epoch does not trigger a resend.
      if (!hadKey || AMessage.Epoch > before) ResendStaleReliable(FCrypto->CurrentEpoch());
      if (FRole != rrHost) RequestResync(std::string(TopicDesktop));
    } else {
      const std::string error = "Der Gruppenschlüssel konnte nicht ausgepackt werden.";
      {
        TLock lock(FLock);
        FLastError = error;
      }
      Log(error);
    }
  } catch (const std::exception& e) {
    {
      TLock lock(FLock);
      FLastError = e.what();
    }
    FLog->Write("Die Schlüsseleinigung ist fehlgeschlagen: %s", std::string(e.what()));
  }
}

// Only members that sent an offer are counted. When none remain, the key is marked not ready and
// the next offer creates a new one. Otherwise a new epoch is distributed, and it goes only to the
// remaining members.
void TqxRemoteSession::MemberLeft(const TqxPeerID& APeerID) {
  size_t remaining;
  {
    TLock lock(FLock);
    FPeerDhKeys.erase(APeerID);
    FGrantedEpochs.erase(APeerID);
    remaining = FPeerDhKeys.size();
  }
  if (remaining == 0) {
    FKeyReady = false;
    Log("Letztes Mitglied ausgetreten, der Gruppenschlüssel wird beim nächsten Beitritt neu erzeugt.");
  } else {
    DistributeGroupKey();
  }
}

// The session is secure only when a key has been established and the crypto object holds the key
// for its current epoch.
bool TqxRemoteSession::GetIsSecure() { return FKeyReady && FCrypto->HasGroupKey(FCrypto->CurrentEpoch()); }

// ---- properties ----

TqxSessionID TqxRemoteSession::GetSessionID() {
  TLock lock(FLock);
  return FSessionID;
}

std::string TqxRemoteSession::GetLastError() {
  TLock lock(FLock);
  return FLastError;
}

// Returns the shared array itself. UpdateMembers replaces the array instead of changing it, so a
// returned array does not change afterwards.
PJSON TqxRemoteSession::GetMembers() {
  TLock lock(FLock);
  return FMembers;
}

std::string TqxRemoteSession::PeerName(const TqxPeerID& APeerID) {
  TLock lock(FLock);
  auto it = FPeerNames.find(APeerID);
  return it == FPeerNames.end() ? std::string() : it->second;
}

std::string TqxRemoteSession::PeerUser(const TqxPeerID& APeerID) {
  TLock lock(FLock);
  auto it = FPeerUsers.find(APeerID);
  return it == FPeerUsers.end() ? std::string() : it->second;
}

// The role is read from the member list, so a peer that has left reports rrUnknown.
TqxRemoteRole TqxRemoteSession::PeerRole(const TqxPeerID& APeerID) {
  if (APeerID.empty()) return rrUnknown;
  TLock lock(FLock);
  for (size_t i = 0; i < FMembers->Length(); ++i) {
    PJSON entry = FMembers->Item(i);
    if (entry->GetSDefault("peer", "") == APeerID) return ParseRole(entry->GetSDefault("role", ""));
  }
  return rrUnknown;
}

// The callback is swapped under FLock. An event that has already copied the old callback still
// calls it once.
void TqxRemoteSession::SetOnStateChanged(TqxSessionStateEvent AEvent) {
  TLock lock(FLock);
  FOnStateChanged = std::move(AEvent);
}

void TqxRemoteSession::SetOnMembership(TqxMembershipEvent AEvent) {
  TLock lock(FLock);
  FOnMembership = std::move(AEvent);
}

void TqxRemoteSession::SetOnEnvelope(TqxEnvelopeEvent AEvent) {
  TLock lock(FLock);
  FOnEnvelope = std::move(AEvent);
}

void TqxRemoteSession::SetOnHandover(TqxHandoverEvent AEvent) {
  TLock lock(FLock);
  FOnHandover = std::move(AEvent);
}

void TqxRemoteSession::SetOnQuitRequested(TqxLogEvent AEvent) {
  TLock lock(FLock);
  FOnQuitRequested = std::move(AEvent);
}

void TqxRemoteSession::SetHostVersion(const std::string& AValue) {
  TLock lock(FLock);
  FHostVersion = AValue;
}

void TqxRemoteSession::SetHostAddress(const std::string& AValue) {
  TLock lock(FLock);
  FHostAddress = AValue;
}

void TqxRemoteSession::SetDisplayName(const std::string& AValue) {
  TLock lock(FLock);
  FDisplayName = AValue;
}

std::string TqxRemoteSession::GetDisplayName() {
  TLock lock(FLock);
  return FDisplayName;
}

// Takes effect for the next Register or Join and for every envelope checked after this call.
void TqxRemoteSession::SetPinnedGatewayKey(const TBytes& AValue) {
  TLock lock(FLock);
  FPinnedGatewayKey = AValue;
}

TBytes TqxRemoteSession::GetPinnedGatewayKey() {
  TLock lock(FLock);
  return FPinnedGatewayKey;
}

void TqxRemoteSession::SetOperatorUser(const std::string& AValue) {
  TLock lock(FLock);
  FOperatorUser = AValue;
}

// Join sends it only while an operator user is set.
void TqxRemoteSession::SetOperatorSecret(const std::string& AValue) {
  TLock lock(FLock);
  FOperatorSecret = AValue;
}

TqxRoleClaim TqxRemoteSession::GetRoleClaim() {
  TLock lock(FLock);
  return FClaim;
}

}  // namespace qx
