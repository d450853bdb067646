/*
 * Relays signed envelopes between a session's host and its members. Publish decodes an envelope,
 * requires its sender to be the request's peer, verifies the signature with the key the peer is
 * bound to or the key a register or join brings, then handles a control message or copies data to
 * every other member's queue. All peers and sessions live in FPeers and FSessions under FLock;
 * handlers run only under it and collect log lines, session events, woken peers and a changed
 * flag, which Flush hands out after the lock is released. Receivers drain queues with Take or
 * TakeProven, Tick expires leases and handover tickets, and SaveState and LoadState persist
 * sessions, peers and proof highs.
 */
#include "gateway_core.h"

#include <algorithm>

#include "core/clock.h"
#include "gateway_auth.h"
#include "utils/base64.h"
#include "utils/hash.h"

namespace qx {

namespace {
using TLock = std::unique_lock<std::mutex>;

// Topics whose full state only the host can send: resync requests go to the host.
bool HostOwnsTopic(const std::string& ATopic) {
  // True only when the host role may publish on the topic and the controller role may not; for
  // such topics HandleControl sends a resync request to the host alone.
  return RoleMayPublish(rrHost, ATopic) && !RoleMayPublish(rrController, ATopic);
}

// A peer's proofs are remembered this far behind its newest: requests of one peer travel
// on two connections and may overtake each other by a little, never by this much.
constexpr int64_t kProofSlackMs = 30000;
// When a peer has more remembered proofs than this, CheckPeerProof drops the oldest and raises its
// floor above it.
constexpr size_t kMaxProofsPerPeer = 4096;

// Log lines show "-" for an empty API key so the field never reads blank.
std::string KeyText(const std::string& AApiKey) { return AApiKey.empty() ? std::string("-") : AApiKey; }
}  // namespace

// IDs longer than 12 bytes are cut to their first 12 bytes plus an ellipsis; shorter ones pass
// unchanged.
std::string ShortPeer(const std::string& APeer) { return APeer.size() > 12 ? APeer.substr(0, 12) + "…" : APeer; }

std::string PeerProofResultText(TqxPeerProofResult AResult) {
  switch (AResult) {
    case TqxPeerProofResult::ppOk: return "angenommen";
    case TqxPeerProofResult::ppUnbound: return "Peer ohne bekannten Schlüssel";
    case TqxPeerProofResult::ppWrongKey: return "Nachweis passt nicht zum Schlüssel des Peers";
    case TqxPeerProofResult::ppReplayed: return "Nachweis wurde schon verwendet";
    case TqxPeerProofResult::ppCrowded: return "zu viele Peers ohne Sitzung";
  }
  return "";
}

// Example: an unknown peer's /publish body is capped at 64 << 10 = 65,536 bytes, a known peer's at
// RelayMaxBodyBytes; any unlisted path gets 0.
size_t RelayBodyLimit(const std::string& APath, bool AKnownPeer) {
  if (APath == "/publish") return AKnownPeer ? RelayMaxBodyBytes : 64u << 10;
  if (APath == "/poll" || APath == "/gatewaykey") return 4096;
  if (APath == "/sessions" || APath == "/quithost") return 16384;
  return 0;
}

// Keys from unflagged register or join control envelopes sent by APeer; undecodable envelopes and
// those of other senders are skipped. The keys are only candidates: CheckPeerProof accepts one
// only if the signature verifies with it.
std::vector<TBytes> IntroducedKeys(const std::vector<TBytes>& AEnvelopes, const TqxPeerID& APeer) {
  std::vector<TBytes> keys;
  for (const auto& data : AEnvelopes) {
    TqxRemoteEnvelope e;
    if (!TqxRemoteEnvelope::TryFromBytes(data.data(), data.size(), e) || e.SenderID != APeer ||
        e.Channel != ckControl || !e.Flags.Empty())
      continue;
    TqxControlMessage m = TqxControlMessage::FromEnvelope(e);
    if (m.Kind == mkRegister) keys.push_back(TqxRegisterMessage::From(m).PublicKey);
    if (m.Kind == mkJoin) keys.push_back(TqxJoinMessage::From(m).PublicKey);
  }
  return keys;
}

// Cuts at 2000 bytes and turns every control byte and DEL into '?', so one entry stays one log
// line; cut text ends in an ellipsis.
std::string LogSafeText(std::string_view AText) {
  constexpr size_t kMaxLine = 2000;
  std::string r(AText.substr(0, kMaxLine));
  for (char& c : r)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  if (AText.size() > kMaxLine) r += "…";
  return r;
}

// A missing clock or log falls back to the defaults; the four throttles take their failure budgets
// and leak times from the options, separately for joins and operator log-ins, and for addresses
// and API keys.
TqxGatewayCore::TqxGatewayCore(PqxRemoteCrypto ACrypto, PqxDeviceIdentity AIdentity,
                               std::shared_ptr<IqxRemoteClock> AClock, std::shared_ptr<IqxRemoteLog> ALog,
                               TqxGatewayOptions AOptions)
    : FCrypto(ACrypto),
      FIdentity(AIdentity),
      FSealer(ACrypto, AIdentity),
      FClock(AClock ? std::move(AClock) : DefaultClock()),
      FLog(ALog ? std::move(ALog) : DefaultLog()),
      FOptions(std::move(AOptions)),
      FJoinByAddress(FOptions.JoinFailuresPerAddress, FOptions.JoinLeakMsPerAddress),
      FJoinByApiKey(FOptions.JoinFailuresPerApiKey, FOptions.JoinLeakMsPerApiKey),
      FLoginByAddress(FOptions.LoginFailuresPerAddress, FOptions.LoginLeakMsPerAddress),
      FLoginByApiKey(FOptions.LoginFailuresPerApiKey, FOptions.LoginLeakMsPerApiKey) {}

void TqxGatewayCore::SetOnQueued(std::function<void(const TqxPeerID&)> AEvent) {
  TLock lock(FLock);
  FOnQueued = std::move(AEvent);
}

void TqxGatewayCore::SetOnChanged(std::function<void()> AEvent) {
  TLock lock(FLock);
  FOnChanged = std::move(AEvent);
}

void TqxGatewayCore::SetOnSessionEvent(std::function<void(const std::string&)> AEvent) {
  TLock lock(FLock);
  FOnSessionEvent = std::move(AEvent);
}

// Null when no session-event callback is set, so callers' "if (PJSON e = ...)" build no event
// nobody would receive.
PJSON TqxGatewayCore::SessionEvent(const char* AEvent, const TqxSessionID& ASession) {
  if (!FOnSessionEvent) return nullptr;
  PJSON event = NewJSONObject();
  event->PutS("event", AEvent).PutS("session", ASession);
  return event;
}

// Logs, wakes and reports changes outside the lock: none may call back into the core under it.
void TqxGatewayCore::Flush() {
  // Everything buffered is swapped out under the lock and the callbacks copied, then handed out in
  // this order: log lines, session events, the change notice, wake-ups.
  std::vector<TqxPeerID> woken;
  std::vector<std::string> lines, events;
  std::function<void(const TqxPeerID&)> onQueued;
  std::function<void()> onChanged;
  std::function<void(const std::string&)> onEvent;
  {
    TLock lock(FLock);
    woken.swap(FWoken);
    lines.swap(FLines);
    events.swap(FEvents);
    onQueued = FOnQueued;
    onEvent = FOnSessionEvent;
    // The flag is cleared even without a callback, so an old change is not reported with a later
    // one.
    if (FChanged) onChanged = FOnChanged;
    FChanged = false;
  }
  for (const auto& l : lines) FLog->Write(LogSafeText(l));
  if (onEvent)
    for (const auto& e : events) onEvent(e);
  if (onChanged) onChanged();
  if (onQueued)
    for (const auto& p : woken) onQueued(p);
}

std::string TqxGatewayCore::Publish(const TqxPeerID& AHeaderPeer, const TBytes& AData, const std::string& AApiKey,
                                    const std::string& AAddress, const std::string& AConsoleOperator) {
  std::string error;
  TqxRemoteEnvelope e;
  std::string decodeError;
  const bool decoded = TqxRemoteEnvelope::TryFromBytes(AData.data(), AData.size(), e, &decodeError);
  TqxControlMessage m;
  // For data or flagged envelopes m stays default, so the register and join branches below only
  // see unflagged control messages.
  if (decoded && e.Channel == ckControl && e.Flags.Empty()) m = TqxControlMessage::FromEnvelope(e);
  // A join's operator secret is hashed before the lock is taken: nobody waits for it, and
  // a source over its failure budget does not get it hashed at all.
  TqxOperatorCheck joinOperator = TqxOperatorCheck::ocOk;
  int64_t joinRetry = 0;
  // Only when the envelope names the request's peer; otherwise Publish refuses it below anyway.
  if (decoded && m.Kind == mkJoin && e.SenderID == AHeaderPeer) {
    TqxJoinMessage j = TqxJoinMessage::From(m);
    const int64_t now = FClock->ElapsedMs();
    // The longer of both remaining blocks counts, rounded up to whole seconds: 1 ms gives 1, 1500
    // ms gives (1500 + 999) / 1000 = 2.
    const int64_t blocked = std::max(FJoinByAddress.BlockedFor(AAddress, now), FJoinByApiKey.BlockedFor(AApiKey, now));
    if (blocked > 0) {
      joinOperator = TqxOperatorCheck::ocThrottled;
      joinRetry = (blocked + 999) / 1000;
    } else if (!AConsoleOperator.empty()) {
      joinOperator = TqxOperatorCheck::ocOk;
    } else if (FOptions.RequireOperator || !j.User.empty()) {
      joinOperator = CheckOperator(j.User, j.Secret, AApiKey, AAddress, &joinRetry);
    }
  }
  // The signature is checked outside the lock with the key the peer has now (or brings);
  // under the lock only again when that key changed meanwhile. Every receiver's copy is
  // made here too: a large envelope holds nobody up.
  TBytes checkedKey;
  PqxSharedBytes shared;
  if (decoded && e.SenderID == AHeaderPeer) {
    TBytes candidate;
    if (m.Kind == mkRegister) {
      candidate = TqxRegisterMessage::From(m).PublicKey;
    } else if (m.Kind == mkJoin) {
      candidate = TqxJoinMessage::From(m).PublicKey;
    } else {
      TLock lock(FLock);
      auto peer = FPeers.find(e.SenderID);
      if (peer != FPeers.end()) candidate = peer->second.PublicKey;
    }
    // The key is accepted here only if the signature verifies with it; an empty candidate is never
    // tried.
    if (!candidate.empty() && FCrypto->Verify(candidate, e.SigningBytes(), e.Signature))
      checkedKey = std::move(candidate);
    // Data envelopes get their shared copy outside the lock; control envelopes are not fanned out
    // as received.
    if (!checkedKey.empty() && e.Channel != ckControl) shared = std::make_shared<const TBytes>(AData);
  }
  {
    TLock lock(FLock);
    // These FCurrent fields pass the request's context to HandleRegister, HandleJoin and
    // SendError, which run under this same lock; they mean nothing outside a Publish.
    FCurrentApiKey = AApiKey;
    FCurrentOperator = AConsoleOperator;
    FCurrentAddress = AAddress;
    // Cleared so a refusal before the signature check binds no key; it is set only after the
    // signature passed.
    FCurrentKey.clear();
    FJoinOperator = joinOperator;
    FJoinRetrySeconds = joinRetry;
    if (!decoded) {
      error = "Envelope unlesbar: " + decodeError;
    } else if (e.SenderID != AHeaderPeer || e.SenderID.empty() || e.SenderID == GatewayPeerID) {
      error = Format("Absender \"%s\" passt nicht zum Peer \"%s\" der Anfrage.", e.SenderID, AHeaderPeer);
    } else {
      auto peer = FPeers.find(e.SenderID);
      const bool introduces = m.Kind == mkRegister || m.Kind == mkJoin;
      TBytes key;
      if (introduces)
        key = m.Kind == mkRegister ? TqxRegisterMessage::From(m).PublicKey : TqxJoinMessage::From(m).PublicKey;
      else if (peer != FPeers.end())
        key = peer->second.PublicKey;
      // A peer that belongs to a session keeps its key: a registration or join under its
      // name with another key would take over its place (and end a host's session). Only a
      // resume, whose ticket is checked next, may bring a new key.
      const bool resumes = m.Kind == mkRegister && TqxRegisterMessage::From(m).Resume.has_value();
      // Example: peer P is in a session with key K1; a join from P carrying K2 is refused, while
      // the same join carrying K1 passes on.
      const bool takesOver = introduces && !resumes && peer != FPeers.end() && !peer->second.Session.empty() &&
                             !peer->second.PublicKey.empty() && !SecureBytesEqual(peer->second.PublicKey, key);
      if (key.empty() && !introduces) {
        error = Format("Peer \"%s\" ist nicht angemeldet.", e.SenderID);
      } else if (takesOver) {
        error = Format("Peer \"%s\" ist bereits mit einem anderen Schlüssel angemeldet.", e.SenderID);
      } else if (!(!checkedKey.empty() && SecureBytesEqual(checkedKey, key)) &&
                 !FCrypto->Verify(key, e.SigningBytes(), e.Signature)) {
        error = Format("Signatur von \"%s\" ist ungültig.", e.SenderID);
      } else {
        if (introduces) FCurrentKey = key;
        // Activity is noted only after every check passed, so refused envelopes do not keep a
        // lease alive.
        if (peer != FPeers.end()) peer->second.LastSeenMs = FClock->ElapsedMs();
        if (e.Channel == ckControl) {
          HandleControl(e.SenderID, e);
        } else if (peer == FPeers.end() || peer->second.Session.empty() || peer->second.Session != e.SessionID) {
          error = Format("Peer \"%s\" gehört nicht zur Sitzung \"%s\".", e.SenderID, e.SessionID);
        } else if (FOptions.CheckPublishRoles && !RoleMayPublish(peer->second.Role, e.Topic)) {
          error = Format("Die Rolle %s darf auf \"%s\" nicht publizieren.", RoleName(peer->second.Role), e.Topic);
        } else {
          auto s = FSessions.find(e.SessionID);
          if (s != FSessions.end()) {
            // One buffer for every receiver: a large frame to many members costs its size once.
            if (!shared) shared = std::make_shared<const TBytes>(AData);
            for (const auto& to : Everyone(s->second))
              if (to != e.SenderID) Enqueue(to, shared, e.Channel == ckConflated);
          }
        }
      }
    }
    if (!error.empty()) {
      // The answer names the peers in full, the log only shortened.
      std::string logged = error;
      // Each full ID over 12 bytes is replaced by its short form in the log copy only; the
      // returned error keeps it whole.
      for (const std::string& id : {e.SenderID, AHeaderPeer})
        for (size_t at = id.size() > 12 ? logged.find(id) : std::string::npos; at != std::string::npos;
             at = logged.find(id, at + 1))
          logged.replace(at, id.size(), ShortPeer(id));
      FLines.push_back("Envelope verworfen: " + logged);
    }
    // Overflowed receivers are closed only after the fan-out above has finished walking the
    // session.
    CloseOverflowed();
  }
  Flush();
  return error;
}

// Host first when there is one, then the members in the set's order.
std::vector<TqxPeerID> TqxGatewayCore::Everyone(const TSession& ASession) {
  std::vector<TqxPeerID> r;
  if (!ASession.Host.empty()) r.push_back(ASession.Host);
  r.insert(r.end(), ASession.Members.begin(), ASession.Members.end());
  return r;
}

void TqxGatewayCore::HandleControl(const TqxPeerID& ASender, const TqxRemoteEnvelope& AEnvelope) {
  TqxControlMessage m = TqxControlMessage::FromEnvelope(AEnvelope);
  // Invalid control messages are dropped without an answer.
  if (!m.IsValid()) return;
  if (m.Kind == mkRegister) return HandleRegister(ASender, AEnvelope, m);
  if (m.Kind == mkJoin) return HandleJoin(ASender, AEnvelope, m);
  // Every other kind needs a sender that is in a session that still exists.
  auto peer = FPeers.find(ASender);
  if (peer == FPeers.end()) return;
  auto s = FSessions.find(peer->second.Session);
  if (s == FSessions.end()) return;
  TSession& session = s->second;
  switch (m.Kind) {
    case mkAck:
    case mkKeyGrant: {
      // Only the host hands out group keys; a member's grant would let it feed others a key it knows.
      if (m.Kind == mkKeyGrant && ASender != session.Host) {
        FLines.push_back(
            Format("Schlüsselzuteilung von %s verworfen: nur der Host verteilt Schlüssel.", ShortPeer(ASender)));
        break;
      }
      if (m.Kind == mkKeyGrant) {
        uint32_t epoch = TqxKeyGrantMessage::From(m).Epoch;
        // The epoch only grows: a grant with an equal or lower epoch leaves it and the changed
        // flag alone.
        if (epoch > session.Epoch) {
          session.Epoch = epoch;
          FChanged = true;
        }
      }
      // The peer in "to" acts on it; the others get it too and ignore it. Acknowledgements,
      // offers and grants share one numbered control stream per sender: a member that
      // missed the grants and acknowledgements meant for others would hold back the sender's
      // later control messages (its own next grant among them) for the reassembly time-out,
      // and meanwhile drop data of the new epoch.
      auto shared = std::make_shared<const TBytes>(AEnvelope.ToBytes());
      for (const auto& to : Everyone(session))
        if (to != ASender) Enqueue(to, shared, false);
      break;
    }
    case mkKeyOffer: {
      auto shared = std::make_shared<const TBytes>(AEnvelope.ToBytes());
      for (const auto& to : Everyone(session))
        if (to != ASender) Enqueue(to, shared, false);
      break;
    }
    case mkResync: {
      TqxResyncMessage r = TqxResyncMessage::From(m);
      for (const auto& to : Everyone(session)) {
        if (to == ASender) continue;
        // Host-owned topics' requests skip every member but the host; the rest go to everyone
        // except the sender.
        if (HostOwnsTopic(r.Topic) && to != session.Host) continue;
        SendControl(to, session.Id, r.ToMessage(), TqxEnvelopeFlags({efResyncRequest}), r.Topic);
      }
      break;
    }
    case mkClose:
      // A host's close ends the session for all; a member's close only takes it out, with a notice
      // to the others.
      if (ASender == session.Host) {
        TqxCloseMessage c = TqxCloseMessage::From(m);
        EndSession(session.Id, c.Code, CloseReasonText(c.Code));
      } else {
        Leave(ASender, false);
      }
      break;
    case mkHandover: {
      if (ASender != session.Host) break;
      TqxHandoverMessage h = TqxHandoverMessage::From(m);
      // 16 random bytes as hex go to the host; only their SHA-256 is kept, and HandleRegister
      // compares the hash of a resume ticket with it.
      std::string ticket = HexText(RandomBytes(16));
      session.TicketHash = Sha256(ticket);
      session.HandoverKind = h.HandoverKind;
      // Example: HandoverSeconds 120 sets the deadline 120,000 ms ahead on the elapsed clock.
      session.HandoverDeadlineMs = FClock->ElapsedMs() + FOptions.HandoverSeconds * 1000LL;
      FChanged = true;
      TqxHandoverGrantedMessage g;
      g.HandoverKind = h.HandoverKind;
      g.Ticket = ticket;
      g.ExpiresSeconds = FOptions.HandoverSeconds;
      SendControl(ASender, session.Id, g.ToMessage());
      // Members learn the host left with a handover pending rather than that the session ended.
      TqxMembershipMessage left = Membership(peer->second, false, session);
      left.Handover = true;
      left.HandoverKind = h.HandoverKind;
      left.ExpiresSeconds = FOptions.HandoverSeconds;
      for (const auto& to : session.Members) SendControl(to, session.Id, left.ToMessage());
      FLines.push_back(Format("Sitzung %s: Übergabe (%s) gewährt.", session.Id, h.HandoverKind));
      break;
    }
    case mkHandoverCancel:
      // Ignored unless a ticket is pending; the members are then told the host is back.
      if (ASender == session.Host && !session.TicketHash.empty()) {
        session.TicketHash.clear();
        session.HandoverDeadlineMs = 0;
        FChanged = true;
        TqxMembershipMessage back = Membership(peer->second, true, session);
        back.Resumed = true;
        for (const auto& to : session.Members) SendControl(to, session.Id, back.ToMessage());
      }
      break;
    default: break;  // ping and the rest need nothing but the activity already noted
  }
}

TqxRoleClaim TqxGatewayCore::Claim(const TqxSessionID& ASession, const TqxPeerID& APeer, TqxRemoteRole ARole) {
  TqxRoleClaim c;
  c.SessionID = ASession;
  c.PeerID = APeer;
  c.Role = ARole;
  TDateTime now = FClock->NowUtc();
  // Valid from one minute before now until ClaimValidityMinutes after; e.g. 30 minutes adds
  // 1,800,000 ms. Signed with the gateway's identity.
  c.NotBefore = TDateTime::FromUnixMs(now.ToUnixMs() - 60000);
  c.NotAfter = TDateTime::FromUnixMs(now.ToUnixMs() + FOptions.ClaimValidityMinutes * 60000LL);
  c.Signature = FCrypto->Sign(FIdentity, c.SigningBytes());
  return c;
}

std::vector<TqxMemberInfo> TqxGatewayCore::Directory(const TSession& ASession, const TqxPeerID& AExcept) {
  std::vector<TqxMemberInfo> r;
  for (const auto& id : Everyone(ASession)) {
    if (id == AExcept) continue;
    // operator[] inserts an empty record for an ID missing from FPeers.
    const TPeer& p = FPeers[id];
    TqxMemberInfo m;
    m.PeerID = p.Id;
    m.PublicKey = p.PublicKey;
    m.Name = p.Name;
    m.User = p.User;
    m.Role = p.Role;
    r.push_back(m);
  }
  return r;
}

TqxMembershipMessage TqxGatewayCore::Membership(const TPeer& APeer, bool AJoined, const TSession& ASession) {
  TqxMembershipMessage m;
  m.PeerID = APeer.Id;
  m.Role = APeer.Role;
  m.Joined = AJoined;
  if (AJoined) {
    m.PublicKey = APeer.PublicKey;
    m.Name = APeer.Name;
    m.User = APeer.User;
  }
  // The count includes the host when there is one.
  m.Members = static_cast<int64_t>(ASession.Members.size() + (ASession.Host.empty() ? 0 : 1));
  m.Epoch = ASession.Epoch;
  return m;
}

std::string TqxGatewayCore::NewSessionNumber() {
  for (;;) {
    // Eight random bytes form a big-endian 64-bit value, reduced to 100000000..999999999; a number
    // already in use is drawn again.
    TBytes r = RandomBytes(8);
    uint64_t v = 0;
    for (uint8_t b : r) v = (v << 8) | b;
    std::string id = std::to_string(100000000 + v % 900000000);  // nine digits to read out on the phone
    if (!FSessions.count(id)) return id;
  }
}

void TqxGatewayCore::HandleRegister(const TqxPeerID& ASender, const TqxRemoteEnvelope&,
                                    const TqxControlMessage& AMessage) {
  TqxRegisterMessage r = TqxRegisterMessage::From(AMessage);
  // A restarted host usually comes back with the same identity: its resume must not end
  // the session it resumes.
  if (!r.Resume && FPeers.count(ASender) && !FPeers[ASender].Session.empty()) Leave(ASender, true);
  TSession* session = nullptr;
  bool resumed = false;
  if (r.Resume) {
    auto s = FSessions.find(r.Resume->SessionID);
    const int64_t now = FClock->ElapsedMs();
    // Refused for an unknown session, no pending ticket, a wrong ticket, or a deadline passed on
    // the elapsed clock.
    if (s == FSessions.end() || s->second.TicketHash.empty() ||
        !SecureBytesEqual(s->second.TicketHash, Sha256(r.Resume->Ticket)) || now > s->second.HandoverDeadlineMs) {
      SendError(ASender, "Das Ticket zur Wiederaufnahme ist ungültig oder abgelaufen.");
      return;
    }
    // The ticket alone is not enough: the successor comes through the same customer access
    // as the host that asked for the handover.
    auto oldHost = FPeers.find(s->second.Host);
    // A host that came without an API key puts no restriction on its successor.
    if (oldHost != FPeers.end() && !oldHost->second.ApiKey.empty() && oldHost->second.ApiKey != FCurrentApiKey) {
      FLines.push_back(Format("Sitzung %s: Wiederaufnahme durch %s mit API-Schlüssel %s abgewiesen (Host kam mit %s).",
                              s->first, ShortPeer(ASender), KeyText(FCurrentApiKey), KeyText(oldHost->second.ApiKey)));
      SendError(ASender, "Das Ticket zur Wiederaufnahme ist ungültig oder abgelaufen.");
      return;
    }
    session = &s->second;
    session->TicketHash.clear();
    session->HandoverDeadlineMs = 0;
    // The old host's record, queue included, goes when the successor has another ID.
    if (!session->Host.empty() && session->Host != ASender) FPeers.erase(session->Host);
    resumed = true;
  } else {
    std::string id = NewSessionNumber();
    session = &FSessions[id];
    session->Id = id;
  }
  // Creates the record for a new host ID; an existing one is overwritten field by field.
  TPeer& peer = FPeers[ASender];
  peer.Id = ASender;
  peer.Session = session->Id;
  peer.Role = rrHost;
  peer.PublicKey = r.PublicKey;
  peer.Name = r.Info.Name;
  peer.User = r.Info.User;
  peer.ApiKey = FCurrentApiKey;
  peer.LastSeenMs = FClock->ElapsedMs();
  session->Host = ASender;
  FChanged = true;
  TqxRegisteredMessage reply;
  reply.Claim = Claim(session->Id, ASender, rrHost);
  reply.SessionID = session->Id;
  reply.LeaseSeconds = FOptions.LeaseSeconds;
  reply.Members = Directory(*session, ASender);
  SendControl(ASender, session->Id, reply.ToMessage(mkRegistered));
  if (resumed) {
    TqxMembershipMessage back = Membership(peer, true, *session);
    back.Resumed = true;
    for (const auto& to : session->Members) SendControl(to, session->Id, back.ToMessage());
  }
  FLines.push_back(Format("Sitzung %s: Host %s %s (Rechner \"%s\", Benutzer \"%s\", API-Schlüssel %s).", session->Id,
                          ShortPeer(ASender), resumed ? "ist zurück" : "angemeldet", peer.Name, peer.User,
                          KeyText(peer.ApiKey)));
  // Hosts and resumptions both report "registered", told apart by the resumed field.
  if (PJSON e = SessionEvent("registered", session->Id)) FEvents.push_back(e->PutB("resumed", resumed).AsJSON());
}

TqxOperatorCheck TqxGatewayCore::CheckOperator(const std::string& AUser, const std::string& ASecret,
                                               const std::string& AApiKey, const std::string& AAddress,
                                               int64_t* ARetrySeconds) {
  const int64_t now = FClock->ElapsedMs();
  // A throttled source gets no secret check at all, and the attempt is not counted as another
  // failure.
  const int64_t blocked = std::max(FLoginByAddress.BlockedFor(AAddress, now), FLoginByApiKey.BlockedFor(AApiKey, now));
  if (blocked > 0) {
    if (ARetrySeconds) *ARetrySeconds = (blocked + 999) / 1000;
    FLog->Write(
        LogSafeText(Format("Anmeldung als Operator \"%s\" von %s (API-Schlüssel %s) gebremst: zu viele Fehlversuche.",
                           AUser.substr(0, 64), AAddress, KeyText(AApiKey.substr(0, 64)))));
    return TqxOperatorCheck::ocThrottled;
  }
  auto it = FOptions.Operators.find(AUser);
  // An empty user never matches, even if the operator list had an entry for it.
  if (!AUser.empty() && it != FOptions.Operators.end() && VerifyOperatorSecret(it->second, ASecret))
    return TqxOperatorCheck::ocOk;
  // A failure counts against both the address and the API key.
  FLoginByAddress.NoteFailure(AAddress, now);
  FLoginByApiKey.NoteFailure(AApiKey, now);
  return TqxOperatorCheck::ocWrong;
}

int64_t TqxGatewayCore::JoinBlockedFor(int64_t ANowMs) {
  // Reads FCurrentAddress and FCurrentApiKey, so it holds only under the lock within a Publish.
  return std::max(FJoinByAddress.BlockedFor(FCurrentAddress, ANowMs), FJoinByApiKey.BlockedFor(FCurrentApiKey, ANowMs));
}

void TqxGatewayCore::NoteJoinFailure() {
  const int64_t now = FClock->ElapsedMs();
  FJoinByAddress.NoteFailure(FCurrentAddress, now);
  FJoinByApiKey.NoteFailure(FCurrentApiKey, now);
}

void TqxGatewayCore::HandleJoin(const TqxPeerID& ASender, const TqxRemoteEnvelope&, const TqxControlMessage& AMessage) {
  TqxJoinMessage j = TqxJoinMessage::From(AMessage);
  // The console's operator is the one its log-in named, whatever the join message says.
  if (!FCurrentOperator.empty()) j.User = FCurrentOperator;
  if (FJoinOperator == TqxOperatorCheck::ocThrottled) {
    FLines.push_back(Format("Beitritt von %s (Adresse %s, API-Schlüssel %s) gebremst: zu viele Fehlversuche.",
                            ShortPeer(ASender), FCurrentAddress, KeyText(FCurrentApiKey)));
    SendError(ASender, Format("Zu viele Fehlversuche. Bitte in %d Sekunden erneut versuchen.", FJoinRetrySeconds));
    return;
  }
  auto s = FSessions.find(j.SessionID);
  // A session without a host, e.g. one waiting for a resume, cannot be joined; this counts as a
  // failure like an unknown session.
  if (s == FSessions.end() || s->second.Host.empty()) {
    NoteJoinFailure();
    SendError(ASender, Format("Die Sitzung %s gibt es nicht.", j.SessionID));
    return;
  }
  // A named user must have passed CheckOperator in Publish; with RequireOperator so must an
  // anonymous one.
  if ((FOptions.RequireOperator || !j.User.empty()) && FJoinOperator != TqxOperatorCheck::ocOk) {
    NoteJoinFailure();
    SendError(ASender, "Benutzer oder Kennwort des Servicemitarbeiters sind falsch.");
    return;
  }
  // A wrong role is refused without counting as a failure.
  if (j.Role != rrController && j.Role != rrViewer) {
    SendError(ASender, "Für den Beitritt sind nur die Rollen Controller und Viewer zulässig.");
    return;
  }
  // A peer already in a session leaves it quietly before joining, ending it if it was that
  // session's host.
  if (FPeers.count(ASender) && !FPeers[ASender].Session.empty()) Leave(ASender, true);
  // GrantRole may replace the requested role; the replacement is what the claim and the members
  // are told.
  if (FOptions.GrantRole) j.Role = FOptions.GrantRole(j.Role);
  TSession& session = s->second;
  TPeer& peer = FPeers[ASender];
  peer.Id = ASender;
  peer.Session = session.Id;
  peer.Role = j.Role;
  peer.PublicKey = j.PublicKey;
  peer.Name = j.Name;
  peer.User = j.User;
  peer.ApiKey = FCurrentApiKey;
  peer.LastSeenMs = FClock->ElapsedMs();
  // Set insertion, so joining twice leaves one entry.
  session.Members.insert(ASender);
  FChanged = true;
  TqxRegisteredMessage reply;
  reply.Claim = Claim(session.Id, ASender, j.Role);
  reply.SessionID = session.Id;
  reply.LeaseSeconds = FOptions.LeaseSeconds;
  reply.Members = Directory(session, ASender);
  SendControl(ASender, session.Id, reply.ToMessage(mkJoined));
  TqxMembershipMessage joined = Membership(peer, true, session);
  for (const auto& to : Everyone(session))
    if (to != ASender) SendControl(to, session.Id, joined.ToMessage());
  FLines.push_back(Format("Sitzung %s: %s (%s) beigetreten (Name \"%s\", Operator \"%s\", API-Schlüssel %s).",
                          session.Id, ShortPeer(ASender), RoleName(j.Role), j.Name, j.User, KeyText(peer.ApiKey)));
  if (PJSON e = SessionEvent("joined", session.Id)) FEvents.push_back(e->PutS("role", RoleName(j.Role)).AsJSON());
}

void TqxGatewayCore::Leave(const TqxPeerID& APeer, bool AQuiet) {
  auto p = FPeers.find(APeer);
  if (p == FPeers.end()) return;
  auto s = FSessions.find(p->second.Session);
  if (s != FSessions.end()) {
    TSession& session = s->second;
    if (session.Host == APeer) {
      // A leaving host ends the whole session whatever AQuiet says, and returns before erasing its
      // record: EndSession keeps the record and its queue so the close still arrives.
      EndSession(session.Id, crLeaseExpired, CloseReasonText(crLeaseExpired));
      return;
    }
    session.Members.erase(APeer);
    FChanged = true;
    if (!AQuiet) {
      TqxMembershipMessage left = Membership(p->second, false, session);
      // Sent after the erase, so the leaver itself is not told.
      for (const auto& to : Everyone(session)) SendControl(to, session.Id, left.ToMessage());
    }
    FLines.push_back(Format("Sitzung %s: %s ausgetreten.", session.Id, ShortPeer(APeer)));
    if (PJSON e = SessionEvent("left", session.Id)) FEvents.push_back(e->AsJSON());
  }
  FPeers.erase(p);
}

void TqxGatewayCore::EndSession(const TqxSessionID& ASessionID, TqxCloseReason AReason, const std::string& AText) {
  auto s = FSessions.find(ASessionID);
  if (s == FSessions.end()) return;
  TqxCloseMessage c;
  c.Code = AReason;
  c.Reason = AText;
  for (const auto& to : Everyone(s->second)) {
    SendControl(to, ASessionID, c.ToMessage());
    // Every queue still holds the close when the records lose their session.
    FPeers[to].Session.clear();  // the queue stays so the peer still receives the close
  }
  FLines.push_back(Format("Sitzung %s beendet: %s", ASessionID, AText));
  if (PJSON e = SessionEvent("ended", ASessionID)) FEvents.push_back(e->PutI("code", AReason).AsJSON());
  FSessions.erase(s);
  FChanged = true;
}

void TqxGatewayCore::SendControl(const TqxPeerID& ATo, const TqxSessionID& ASession, const TqxControlMessage& AMessage,
                                 TqxEnvelopeFlags AFlags, const TqxTopicID& ATopic) {
  // Sent from the gateway's own peer ID and sealed with its identity before queuing.
  TqxRemoteEnvelope e = AMessage.ToEnvelope(std::string(ServiceRemoteControl), ASession, std::string(GatewayPeerID));
  e.Flags = AFlags;
  e.Topic = ATopic;
  FSealer.Seal(e);
  Enqueue(ATo, std::make_shared<const TBytes>(e.ToBytes()), false);
}

void TqxGatewayCore::SendError(const TqxPeerID& ATo, const std::string& AText) {
  TqxErrorMessage m;
  m.Message = AText;
  // An unknown sender gets a record so the error has a queue to wait in.
  TPeer& peer = FPeers[ATo];
  peer.Id = ATo;
  peer.LastSeenMs = FClock->ElapsedMs();
  // Only the key the refused request came with may fetch the answer.
  if (peer.PublicKey.empty()) peer.PublicKey = FCurrentKey;
  // An empty session ID, since the refused sender may belong to none.
  SendControl(ATo, std::string(), m.ToMessage());
  FLines.push_back(Format("An %s: %s", ShortPeer(ATo), AText));
}

void TqxGatewayCore::Enqueue(const TqxPeerID& ATo, PqxSharedBytes AData, bool ALossy) {
  auto it = FPeers.find(ATo);
  if (it == FPeers.end()) return;
  TPeer& p = it->second;
  if (ALossy) {
    // Only lossy entries count towards the lossy limit.
    size_t lossy = 0;
    for (const auto& q : p.Queue) lossy += q.second ? 1 : 0;
    if (lossy >= FOptions.LossyQueueLimit) {
      // A slow receiver loses its oldest frame, never reliable or control data.
      auto oldest = std::find_if(p.Queue.begin(), p.Queue.end(), [](const auto& q) { return q.second; });
      p.QueuedBytes -= oldest->first->size();
      p.Queue.erase(oldest);
      ++FDroppedLossy;
    }
  }
  p.QueuedBytes += AData->size();
  p.Queue.emplace_back(std::move(AData), ALossy);
  FWoken.push_back(ATo);
  // The Overflowed flag lists each peer only once until CloseOverflowed clears it.
  if (p.QueuedBytes > FOptions.QueueByteLimit && !p.Overflowed) {
    // Reliable and control data are never dropped quietly: the receiver is closed instead,
    // once the step that queued this is done (it may be walking the session's members).
    p.Overflowed = true;
    FOverflowed.push_back(ATo);
  }
}

void TqxGatewayCore::CloseOverflowed() {
  std::vector<TqxPeerID> overflowed;
  overflowed.swap(FOverflowed);
  for (const auto& id : overflowed) {
    auto p = FPeers.find(id);
    if (p == FPeers.end()) continue;
    FLines.push_back(Format("%s empfängt zu langsam (%d Byte in der Warteschlange) und wird getrennt.", ShortPeer(id),
                            p->second.QueuedBytes));
    // The key is copied before Leave erases the record.
    const TBytes key = p->second.PublicKey;
    p->second.Queue.clear();
    p->second.QueuedBytes = 0;
    p->second.Overflowed = false;
    auto s = FSessions.find(p->second.Session);
    if (s == FSessions.end()) continue;
    // An overflowed host ends its session for every member.
    if (s->second.Host == id) {
      EndSession(s->first, crBackPressure, CloseReasonText(crBackPressure));
      continue;
    }
    TqxSessionID sessionId = s->first;
    // Leave erases the record; it is rebuilt with only the ID and key, so just the closed peer can
    // fetch its close through TakeProven.
    Leave(id, false);
    TqxCloseMessage c;
    c.Code = crBackPressure;
    c.Reason = CloseReasonText(crBackPressure);
    TPeer& closed = FPeers[id];
    closed.Id = id;
    closed.PublicKey = key;  // the close goes to the peer that was closed, to nobody else
    closed.LastSeenMs = FClock->ElapsedMs();
    SendControl(id, sessionId, c.ToMessage());
  }
}

std::vector<PqxSharedBytes> TqxGatewayCore::TakeLocked(TPeer& APeer, size_t AMaxBytes) {
  std::vector<PqxSharedBytes> r;
  size_t bytes = 0;
  // The first entry is always taken, even when it alone exceeds AMaxBytes. Example: entries of
  // 3000 and 3000 with AMaxBytes 4096 take the first, then stop since 6000 > 4096.
  while (!APeer.Queue.empty() && (r.empty() || bytes + APeer.Queue.front().first->size() <= AMaxBytes)) {
    bytes += APeer.Queue.front().first->size();
    APeer.QueuedBytes -= APeer.Queue.front().first->size();
    r.push_back(std::move(APeer.Queue.front().first));
    APeer.Queue.pop_front();
  }
  return r;
}

std::vector<PqxSharedBytes> TqxGatewayCore::Take(const TqxPeerID& APeer, size_t AMaxBytes) {
  TLock lock(FLock);
  auto it = FPeers.find(APeer);
  if (it == FPeers.end()) return {};
  return TakeLocked(it->second, AMaxBytes);
}

std::vector<PqxSharedBytes> TqxGatewayCore::TakeProven(const TqxPeerID& APeer, const TBytes& AProvenKey,
                                                       size_t AMaxBytes) {
  TLock lock(FLock);
  auto it = FPeers.find(APeer);
  // Only a request proven with exactly the bound key may drain the queue; an unbound peer gets
  // nothing.
  if (it == FPeers.end() || AProvenKey.empty() || it->second.PublicKey.empty() ||
      !SecureBytesEqual(it->second.PublicKey, AProvenKey))
    return {};
  return TakeLocked(it->second, AMaxBytes);
}

size_t TqxGatewayCore::LoosePeers() {
  size_t n = 0;
  for (const auto& [id, p] : FPeers) n += p.Session.empty() ? 1 : 0;
  return n;
}

TqxPeerProofResult TqxGatewayCore::CheckPeerProof(const TqxPeerID& APeer, const TBytes& ASigned,
                                                  const TBytes& ASignature, int64_t AStampMs,
                                                  const std::vector<TBytes>& AIntroduced, TBytes* AProvenKey) {
  TBytes bound;
  {
    TLock lock(FLock);
    auto it = FPeers.find(APeer);
    if (it != FPeers.end()) bound = it->second.PublicKey;
  }
  // Verified outside the lock: every request of every peer passes here.
  TBytes proven;
  // The bound key is tried first, then each introduced key in order; the first that verifies wins.
  if (!bound.empty() && FCrypto->Verify(bound, ASigned, ASignature)) proven = bound;
  for (size_t i = 0; proven.empty() && i < AIntroduced.size(); ++i)
    if (!AIntroduced[i].empty() && FCrypto->Verify(AIntroduced[i], ASigned, ASignature)) proven = AIntroduced[i];
  // Unbound when no key was on record, otherwise the signature did not fit the bound key.
  if (proven.empty()) return bound.empty() ? TqxPeerProofResult::ppUnbound : TqxPeerProofResult::ppWrongKey;
  TLock lock(FLock);
  auto it = FPeers.find(APeer);
  if (it == FPeers.end()) {
    // A peer about to introduce itself gets its record now, so that its proofs are
    // remembered from the first; records without a session are bounded in number.
    if (LoosePeers() >= FOptions.MaxLoosePeers) return TqxPeerProofResult::ppCrowded;
    it = FPeers.emplace(APeer, TPeer()).first;
    it->second.Id = APeer;
    it->second.PublicKey = proven;
    it->second.LastSeenMs = FClock->ElapsedMs();
  }
  TPeer& p = it->second;
  TBytes digest = Sha256(ASignature);
  // Replayed when the stamp lies below the floor or the same stamp and signature digest were seen.
  if (AStampMs < p.ProofFloorMs || p.Proofs.count({AStampMs, digest})) return TqxPeerProofResult::ppReplayed;
  p.Proofs.emplace(AStampMs, std::move(digest));
  // Set when the newest stamp moves, so the state is due to be saved; SaveState clears it.
  if (AStampMs > p.ProofHighMs) FUnsavedProofs.store(true);
  p.ProofHighMs = std::max(p.ProofHighMs, AStampMs);
  // Example: a newest stamp of 100,000 ms lifts the floor to at least 70,000, so a later stamp of
  // 69,999 counts as replayed.
  p.ProofFloorMs = std::max(p.ProofFloorMs, p.ProofHighMs - kProofSlackMs);
  // Past 4096 proofs the oldest go too, and the floor rises above each one dropped.
  while (!p.Proofs.empty() && (p.Proofs.begin()->first < p.ProofFloorMs || p.Proofs.size() > kMaxProofsPerPeer)) {
    p.ProofFloorMs = std::max(p.ProofFloorMs, p.Proofs.begin()->first + 1);
    p.Proofs.erase(p.Proofs.begin());
  }
  if (AProvenKey) *AProvenKey = proven;
  return TqxPeerProofResult::ppOk;
}

bool TqxGatewayCore::AwaitsSuccessor(const TqxPeerID& APeer) {
  TLock lock(FLock);
  auto p = FPeers.find(APeer);
  if (p == FPeers.end()) return false;
  auto s = FSessions.find(p->second.Session);
  return s != FSessions.end() && s->second.Host == APeer && !s->second.TicketHash.empty();
}

bool TqxGatewayCore::HasKey(const TqxPeerID& APeer) {
  TLock lock(FLock);
  auto p = FPeers.find(APeer);
  return p != FPeers.end() && !p->second.PublicKey.empty();
}

bool TqxGatewayCore::HasPending(const TqxPeerID& APeer) {
  TLock lock(FLock);
  auto it = FPeers.find(APeer);
  return it != FPeers.end() && !it->second.Queue.empty();
}

void TqxGatewayCore::NotePoll(const TqxPeerID& APeer) {
  TLock lock(FLock);
  auto it = FPeers.find(APeer);
  if (it != FPeers.end()) it->second.LastSeenMs = FClock->ElapsedMs();
}

void TqxGatewayCore::Tick() {
  {
    TLock lock(FLock);
    const int64_t now = FClock->ElapsedMs();
    const int64_t lease = FOptions.LeaseSeconds * 1000LL;
    std::vector<TqxPeerID> gone;
    for (const auto& [id, p] : FPeers)
      if (now - p.LastSeenMs > lease) gone.push_back(id);
    for (const auto& id : gone) {
      auto p = FPeers.find(id);
      if (p == FPeers.end()) continue;
      auto s = FSessions.find(p->second.Session);
      // A host on its way through a restart keeps the session until the ticket expires.
      if (s != FSessions.end() && s->second.Host == id && !s->second.TicketHash.empty()) continue;
      Leave(id, false);
      // Needed as well because Leave returns before erasing a host's record.
      FPeers.erase(id);
    }
    std::vector<TqxSessionID> expired;
    for (const auto& [id, s] : FSessions)
      if (!s.TicketHash.empty() && now > s.HandoverDeadlineMs) expired.push_back(id);
    for (const auto& id : expired) EndSession(id, crHandoverExpired, CloseReasonText(crHandoverExpired));
    CloseOverflowed();
  }
  Flush();
}

PJSON TqxGatewayCore::Sessions() {
  TLock lock(FLock);
  PJSON r = NewJSONArray();
  for (const auto& [id, s] : FSessions) {
    PJSON o = NewJSONObject();
    o->PutS("session", id).PutS("host", s.Host).PutI("members", static_cast<int64_t>(s.Members.size()));
    auto host = FPeers.find(s.Host);
    if (host != FPeers.end()) o->PutS("name", host->second.Name);
    r->Add(o);
  }
  return r;
}

bool TqxGatewayCore::QuitHost(const TqxSessionID& ASessionID) {
  {
    TLock lock(FLock);
    auto s = FSessions.find(ASessionID);
    if (s == FSessions.end() || s->second.Host.empty()) return false;
    // Only asks the host to quit; the session stays until the host closes it or its lease runs
    // out.
    SendControl(s->second.Host, ASessionID, TqxControlMessage::Create(mkQuitHost));
    CloseOverflowed();
  }
  Flush();
  return true;
}

std::string TqxGatewayCore::SessionOfPeer(const TqxPeerID& APeer) {
  TLock lock(FLock);
  auto it = FPeers.find(APeer);
  return it == FPeers.end() ? std::string() : it->second.Session;
}

int64_t TqxGatewayCore::DroppedLossy() {
  TLock lock(FLock);
  return FDroppedLossy;
}

size_t TqxGatewayCore::SessionCount() {
  TLock lock(FLock);
  return FSessions.size();
}

size_t TqxGatewayCore::PeerCount() {
  TLock lock(FLock);
  return FPeers.size();
}

PJSON TqxGatewayCore::SaveState() {
  TLock lock(FLock);
  const int64_t now = FClock->ElapsedMs();
  const TDateTime nowUtc = FClock->NowUtc();
  PJSON sessions = NewJSONArray();
  for (const auto& [id, s] : FSessions) {
    PJSON o = NewJSONObject();
    o->PutS("session", id).PutS("host", s.Host).PutI("epoch", s.Epoch);
    PJSON members = NewJSONArray();
    for (const auto& m : s.Members) members->AddS(m);
    o->PutO("members", members);
    if (!s.TicketHash.empty()) {
      o->PutS("ticketHash", HexText(s.TicketHash)).PutS("handoverKind", s.HandoverKind);
      // The deadline moves from the elapsed clock to wall time: 90 s left gives now UTC plus 90 s.
      o->PutS("handoverUntil", FormatIsoUtc(nowUtc.AddMs(s.HandoverDeadlineMs - now)));
    }
    sessions->Add(o);
  }
  PJSON peers = NewJSONArray();
  for (const auto& [id, p] : FPeers) {
    // Only peers in an existing session are saved; loose records are not.
    if (p.Session.empty() || !FSessions.count(p.Session)) continue;
    PJSON o = NewJSONObject();
    o->PutS("peer", id).PutS("session", p.Session).PutS("role", RoleName(p.Role)).PutBytes("pk", p.PublicKey);
    o->PutS("name", p.Name).PutS("user", p.User).PutS("apiKey", p.ApiKey);
    // The newest proof time: after a restart nothing up to it is taken again.
    if (p.ProofHighMs != INT64_MIN) o->PutI("proofHigh", p.ProofHighMs);
    peers->Add(o);
  }
  // Cleared under the same lock as the snapshot, so a later proof sets it again.
  FUnsavedProofs.store(false);
  PJSON state = NewJSONObject();
  state->PutI("format", 1).PutO("sessions", sessions).PutO("peers", peers);
  return state;
}

bool TqxGatewayCore::LoadState(const PJSON& AState) {
  // Only format 1 is read; anything else leaves the current state unchanged.
  if (!AState || !AState->IsObject() || AState->GetIDefault("format", 0) != 1) return false;
  PJSON sessions = AState->GetN("sessions");
  PJSON peers = AState->GetN("peers");
  if (!sessions || !sessions->IsArray() || !peers || !peers->IsArray()) return false;
  {
    TLock lock(FLock);
    const int64_t now = FClock->ElapsedMs();
    const TDateTime nowUtc = FClock->NowUtc();
    std::map<TqxPeerID, TPeer> loadedPeers;
    std::map<TqxSessionID, TSession> loadedSessions;
    sessions->ForEachInArray([&](const PJSON& o) {
      if (!o || !o->IsObject()) return;
      TSession s;
      s.Id = o->GetSDefault("session", "");
      s.Host = o->GetSDefault("host", "");
      if (s.Id.empty() || s.Host.empty()) return;
      // An epoch outside 0..UINT32_MAX is clamped rather than refused.
      s.Epoch = static_cast<uint32_t>(std::clamp<int64_t>(o->GetIDefault("epoch", 0), 0, UINT32_MAX));
      if (PJSON members = o->GetN("members"))
        members->ForEachInArray([&](const PJSON& m) {
          if (m && m->IsString() && !m->AsText().empty()) s.Members.insert(m->AsText());
        });
      std::string ticketHash = o->GetSDefault("ticketHash", "");
      TDateTime until = ParseISODateTime(o->GetSDefault("handoverUntil", ""), true);
      TBytes hash;
      // A ticket is kept only with a 32-byte hash and a readable time; a deadline already past
      // ends the session on the next Tick.
      if (TryHexDecode(ticketHash, hash) && hash.size() == 32 && !until.IsZero()) {
        s.TicketHash = hash;
        s.HandoverKind = o->GetSDefault("handoverKind", "");
        s.HandoverDeadlineMs = now + MillisecondsBetween(nowUtc, until);
      }
      loadedSessions[s.Id] = s;
    });
    peers->ForEachInArray([&](const PJSON& o) {
      if (!o || !o->IsObject()) return;
      TPeer p;
      p.Id = o->GetSDefault("peer", "");
      p.Session = o->GetSDefault("session", "");
      p.Role = ParseRole(o->GetSDefault("role", ""));
      p.PublicKey = o->GetBytes("pk");
      p.Name = o->GetSDefault("name", "");
      p.User = o->GetSDefault("user", "");
      p.ApiKey = o->GetSDefault("apiKey", "");
      // Every loaded peer starts with a fresh lease.
      p.LastSeenMs = now;
      // Which proofs below it were seen is not kept: every one up to it counts as seen.
      const int64_t high = o->GetIDefault("proofHigh", INT64_MIN);
      // The floor is set one above, so every stamp up to the saved high is replayed; INT64_MAX is
      // excluded so the +1 cannot overflow.
      if (high != INT64_MIN && high < INT64_MAX) {
        p.ProofHighMs = high;
        p.ProofFloorMs = high + 1;
      }
      // Peers without an ID, with an unknown role or naming a session not loaded are skipped.
      if (p.Id.empty() || p.Role == rrUnknown || !loadedSessions.count(p.Session)) return;
      loadedPeers[p.Id] = p;
    });
    // A member or host without its peer record cannot be checked: leave it out.
    for (auto it = loadedSessions.begin(); it != loadedSessions.end();) {
      TSession& s = it->second;
      for (auto m = s.Members.begin(); m != s.Members.end();)
        m = loadedPeers.count(*m) ? std::next(m) : s.Members.erase(m);
      // A session whose host record is missing stays only while a ticket waits for a successor.
      if (!loadedPeers.count(s.Host) && s.TicketHash.empty())
        it = loadedSessions.erase(it);
      else
        ++it;
    }
    // Peers whose session was just removed go as well.
    for (auto it = loadedPeers.begin(); it != loadedPeers.end();)
      it = loadedSessions.count(it->second.Session) ? std::next(it) : loadedPeers.erase(it);
    // The loaded state replaces all sessions and peers; nothing held before survives.
    FSessions = std::move(loadedSessions);
    FPeers = std::move(loadedPeers);
    FLines.push_back(
        Format("%d Sitzung(en) mit %d Teilnehmer(n) aus dem Zustand übernommen.", FSessions.size(), FPeers.size()));
  }
  Flush();
  return true;
}

}  // namespace qx
