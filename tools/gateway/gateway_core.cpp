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
  return RoleMayPublish(rrHost, ATopic) && !RoleMayPublish(rrController, ATopic);
}

// Peer identifiers are long and the log is no place to collect them whole.
std::string ShortPeer(const TqxPeerID& APeer) { return APeer.size() > 12 ? APeer.substr(0, 12) + "…" : APeer; }

std::string KeyText(const std::string& AApiKey) { return AApiKey.empty() ? std::string("-") : AApiKey; }
}  // namespace

std::string LogSafeText(std::string_view AText) {
  constexpr size_t kMaxLine = 2000;
  std::string r(AText.substr(0, kMaxLine));
  for (char& c : r)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  if (AText.size() > kMaxLine) r += "…";
  return r;
}

TqxGatewayCore::TqxGatewayCore(PqxRemoteCrypto ACrypto, PqxDeviceIdentity AIdentity,
                               std::shared_ptr<IqxRemoteClock> AClock, std::shared_ptr<IqxRemoteLog> ALog,
                               TqxGatewayOptions AOptions)
    : FCrypto(ACrypto),
      FIdentity(AIdentity),
      FSealer(ACrypto, AIdentity),
      FClock(AClock ? std::move(AClock) : DefaultClock()),
      FLog(ALog ? std::move(ALog) : DefaultLog()),
      FOptions(std::move(AOptions)) {}

void TqxGatewayCore::SetOnQueued(std::function<void(const TqxPeerID&)> AEvent) {
  TLock lock(FLock);
  FOnQueued = std::move(AEvent);
}

void TqxGatewayCore::SetOnChanged(std::function<void()> AEvent) {
  TLock lock(FLock);
  FOnChanged = std::move(AEvent);
}

// Logs, wakes and reports changes outside the lock: none may call back into the core under it.
void TqxGatewayCore::Flush() {
  std::vector<TqxPeerID> woken;
  std::vector<std::string> lines;
  std::function<void(const TqxPeerID&)> onQueued;
  std::function<void()> onChanged;
  {
    TLock lock(FLock);
    woken.swap(FWoken);
    lines.swap(FLines);
    onQueued = FOnQueued;
    if (FChanged) onChanged = FOnChanged;
    FChanged = false;
  }
  for (const auto& l : lines) FLog->Write(LogSafeText(l));
  if (onChanged) onChanged();
  if (onQueued)
    for (const auto& p : woken) onQueued(p);
}

std::string TqxGatewayCore::Publish(const TqxPeerID& AHeaderPeer, const TBytes& AData, const std::string& AApiKey) {
  std::string error;
  {
    TLock lock(FLock);
    FCurrentApiKey = AApiKey;
    TqxRemoteEnvelope e;
    std::string decodeError;
    if (!TqxRemoteEnvelope::TryFromBytes(AData.data(), AData.size(), e, &decodeError)) {
      error = "Envelope unlesbar: " + decodeError;
    } else if (e.SenderID != AHeaderPeer || e.SenderID.empty() || e.SenderID == GatewayPeerID) {
      error = Format("Absender \"%s\" passt nicht zum Peer \"%s\" der Anfrage.", e.SenderID, AHeaderPeer);
    } else {
      auto peer = FPeers.find(e.SenderID);
      TqxControlMessage m;
      if (e.Channel == ckControl && e.Flags.Empty()) m = TqxControlMessage::FromEnvelope(e);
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
      const bool takesOver = introduces && !resumes && peer != FPeers.end() && !peer->second.Session.empty() &&
                             !peer->second.PublicKey.empty() && !SecureBytesEqual(peer->second.PublicKey, key);
      if (key.empty() && !introduces) {
        error = Format("Peer \"%s\" ist nicht angemeldet.", e.SenderID);
      } else if (takesOver) {
        error = Format("Peer \"%s\" ist bereits mit einem anderen Schlüssel angemeldet.", e.SenderID);
      } else if (!FCrypto->Verify(key, e.SigningBytes(), e.Signature)) {
        error = Format("Signatur von \"%s\" ist ungültig.", e.SenderID);
      } else {
        if (peer != FPeers.end()) peer->second.LastSeenMs = FClock->ElapsedMs();
        if (e.Channel == ckControl) {
          HandleControl(e.SenderID, e);
        } else if (peer == FPeers.end() || peer->second.Session.empty() || peer->second.Session != e.SessionID) {
          error = Format("Peer \"%s\" gehört nicht zur Sitzung \"%s\".", e.SenderID, e.SessionID);
        } else if (FOptions.CheckPublishRoles && !RoleMayPublish(peer->second.Role, e.Topic)) {
          error = Format("Die Rolle %s darf auf \"%s\" nicht publizieren.", RoleName(peer->second.Role), e.Topic);
        } else {
          auto s = FSessions.find(e.SessionID);
          if (s != FSessions.end())
            for (const auto& to : Everyone(s->second))
              if (to != e.SenderID) Enqueue(to, AData, e.Channel == ckConflated);
        }
      }
    }
    if (!error.empty()) FLines.push_back("Envelope verworfen: " + error);
    CloseOverflowed();
  }
  Flush();
  return error;
}

std::vector<TqxPeerID> TqxGatewayCore::Everyone(const TSession& ASession) {
  std::vector<TqxPeerID> r;
  if (!ASession.Host.empty()) r.push_back(ASession.Host);
  r.insert(r.end(), ASession.Members.begin(), ASession.Members.end());
  return r;
}

void TqxGatewayCore::HandleControl(const TqxPeerID& ASender, const TqxRemoteEnvelope& AEnvelope) {
  TqxControlMessage m = TqxControlMessage::FromEnvelope(AEnvelope);
  if (!m.IsValid()) return;
  if (m.Kind == mkRegister) return HandleRegister(ASender, AEnvelope, m);
  if (m.Kind == mkJoin) return HandleJoin(ASender, AEnvelope, m);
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
        FLines.push_back(Format("Schlüsselzuteilung von %s verworfen: nur der Host verteilt Schlüssel.", ASender));
        break;
      }
      if (m.Kind == mkKeyGrant) {
        uint32_t epoch = TqxKeyGrantMessage::From(m).Epoch;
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
      for (const auto& to : Everyone(session))
        if (to != ASender) Enqueue(to, AEnvelope.ToBytes(), false);
      break;
    }
    case mkKeyOffer:
      for (const auto& to : Everyone(session))
        if (to != ASender) Enqueue(to, AEnvelope.ToBytes(), false);
      break;
    case mkResync: {
      TqxResyncMessage r = TqxResyncMessage::From(m);
      for (const auto& to : Everyone(session)) {
        if (to == ASender) continue;
        if (HostOwnsTopic(r.Topic) && to != session.Host) continue;
        SendControl(to, session.Id, r.ToMessage(), TqxEnvelopeFlags({efResyncRequest}), r.Topic);
      }
      break;
    }
    case mkClose:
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
      std::string ticket = HexText(RandomBytes(16));
      session.TicketHash = Sha256(ticket);
      session.HandoverKind = h.HandoverKind;
      session.HandoverDeadlineMs = FClock->ElapsedMs() + FOptions.HandoverSeconds * 1000LL;
      FChanged = true;
      TqxHandoverGrantedMessage g;
      g.HandoverKind = h.HandoverKind;
      g.Ticket = ticket;
      g.ExpiresSeconds = FOptions.HandoverSeconds;
      SendControl(ASender, session.Id, g.ToMessage());
      TqxMembershipMessage left = Membership(peer->second, false, session);
      left.Handover = true;
      left.HandoverKind = h.HandoverKind;
      left.ExpiresSeconds = FOptions.HandoverSeconds;
      for (const auto& to : session.Members) SendControl(to, session.Id, left.ToMessage());
      FLines.push_back(Format("Sitzung %s: Übergabe (%s) gewährt.", session.Id, h.HandoverKind));
      break;
    }
    case mkHandoverCancel:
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
  c.NotBefore = TDateTime::FromUnixMs(now.ToUnixMs() - 60000);
  c.NotAfter = TDateTime::FromUnixMs(now.ToUnixMs() + FOptions.ClaimValidityMinutes * 60000LL);
  c.Signature = FCrypto->Sign(FIdentity, c.SigningBytes());
  return c;
}

std::vector<TqxMemberInfo> TqxGatewayCore::Directory(const TSession& ASession, const TqxPeerID& AExcept) {
  std::vector<TqxMemberInfo> r;
  for (const auto& id : Everyone(ASession)) {
    if (id == AExcept) continue;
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
  m.Members = static_cast<int64_t>(ASession.Members.size() + (ASession.Host.empty() ? 0 : 1));
  m.Epoch = ASession.Epoch;
  return m;
}

std::string TqxGatewayCore::NewSessionNumber() {
  for (;;) {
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
    if (s == FSessions.end() || s->second.TicketHash.empty() ||
        !SecureBytesEqual(s->second.TicketHash, Sha256(r.Resume->Ticket)) || now > s->second.HandoverDeadlineMs) {
      SendError(ASender, "Das Ticket zur Wiederaufnahme ist ungültig oder abgelaufen.");
      return;
    }
    session = &s->second;
    session->TicketHash.clear();
    session->HandoverDeadlineMs = 0;
    if (!session->Host.empty() && session->Host != ASender) FPeers.erase(session->Host);
    resumed = true;
  } else {
    std::string id = NewSessionNumber();
    session = &FSessions[id];
    session->Id = id;
  }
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
}

bool TqxGatewayCore::CheckOperator(const std::string& AUser, const std::string& ASecret) {
  auto it = FOptions.Operators.find(AUser);
  return !AUser.empty() && it != FOptions.Operators.end() && VerifyOperatorSecret(it->second, ASecret);
}

void TqxGatewayCore::HandleJoin(const TqxPeerID& ASender, const TqxRemoteEnvelope&, const TqxControlMessage& AMessage) {
  TqxJoinMessage j = TqxJoinMessage::From(AMessage);
  auto s = FSessions.find(j.SessionID);
  if (s == FSessions.end() || s->second.Host.empty()) {
    SendError(ASender, Format("Die Sitzung %s gibt es nicht.", j.SessionID));
    return;
  }
  if ((FOptions.RequireOperator || !j.User.empty()) && !CheckOperator(j.User, j.Secret)) {
    SendError(ASender, "Benutzer oder Kennwort des Servicemitarbeiters sind falsch.");
    return;
  }
  if (j.Role != rrController && j.Role != rrViewer) {
    SendError(ASender, "Für den Beitritt sind nur die Rollen Controller und Viewer zulässig.");
    return;
  }
  if (FPeers.count(ASender) && !FPeers[ASender].Session.empty()) Leave(ASender, true);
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
}

void TqxGatewayCore::Leave(const TqxPeerID& APeer, bool AQuiet) {
  auto p = FPeers.find(APeer);
  if (p == FPeers.end()) return;
  auto s = FSessions.find(p->second.Session);
  if (s != FSessions.end()) {
    TSession& session = s->second;
    if (session.Host == APeer) {
      EndSession(session.Id, crLeaseExpired, CloseReasonText(crLeaseExpired));
      return;
    }
    session.Members.erase(APeer);
    FChanged = true;
    if (!AQuiet) {
      TqxMembershipMessage left = Membership(p->second, false, session);
      for (const auto& to : Everyone(session)) SendControl(to, session.Id, left.ToMessage());
    }
    FLines.push_back(Format("Sitzung %s: %s ausgetreten.", session.Id, APeer));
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
    FPeers[to].Session.clear();  // the queue stays so the peer still receives the close
  }
  FLines.push_back(Format("Sitzung %s beendet: %s", ASessionID, AText));
  FSessions.erase(s);
  FChanged = true;
}

void TqxGatewayCore::SendControl(const TqxPeerID& ATo, const TqxSessionID& ASession, const TqxControlMessage& AMessage,
                                 TqxEnvelopeFlags AFlags, const TqxTopicID& ATopic) {
  TqxRemoteEnvelope e = AMessage.ToEnvelope(std::string(ServiceRemoteControl), ASession, std::string(GatewayPeerID));
  e.Flags = AFlags;
  e.Topic = ATopic;
  FSealer.Seal(e);
  Enqueue(ATo, e.ToBytes(), false);
}

void TqxGatewayCore::SendError(const TqxPeerID& ATo, const std::string& AText) {
  TqxErrorMessage m;
  m.Message = AText;
  FPeers[ATo].Id = ATo;
  FPeers[ATo].LastSeenMs = FClock->ElapsedMs();
  SendControl(ATo, std::string(), m.ToMessage());
  FLines.push_back(Format("An %s: %s", ATo, AText));
}

void TqxGatewayCore::Enqueue(const TqxPeerID& ATo, TBytes AData, bool ALossy) {
  auto it = FPeers.find(ATo);
  if (it == FPeers.end()) return;
  TPeer& p = it->second;
  if (ALossy) {
    size_t lossy = 0;
    for (const auto& q : p.Queue) lossy += q.second ? 1 : 0;
    if (lossy >= FOptions.LossyQueueLimit) {
      // A slow receiver loses its oldest frame, never reliable or control data.
      auto oldest = std::find_if(p.Queue.begin(), p.Queue.end(), [](const auto& q) { return q.second; });
      p.QueuedBytes -= oldest->first.size();
      p.Queue.erase(oldest);
      ++FDroppedLossy;
    }
  }
  p.QueuedBytes += AData.size();
  p.Queue.emplace_back(std::move(AData), ALossy);
  FWoken.push_back(ATo);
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
    FLines.push_back(
        Format("%s empfängt zu langsam (%d Byte in der Warteschlange) und wird getrennt.", id, p->second.QueuedBytes));
    p->second.Queue.clear();
    p->second.QueuedBytes = 0;
    p->second.Overflowed = false;
    auto s = FSessions.find(p->second.Session);
    if (s == FSessions.end()) continue;
    if (s->second.Host == id) {
      EndSession(s->first, crBackPressure, CloseReasonText(crBackPressure));
      continue;
    }
    TqxSessionID sessionId = s->first;
    Leave(id, false);
    TqxCloseMessage c;
    c.Code = crBackPressure;
    c.Reason = CloseReasonText(crBackPressure);
    FPeers[id].Id = id;
    FPeers[id].LastSeenMs = FClock->ElapsedMs();
    SendControl(id, sessionId, c.ToMessage());
  }
}

std::vector<TBytes> TqxGatewayCore::Take(const TqxPeerID& APeer, size_t AMaxBytes) {
  TLock lock(FLock);
  std::vector<TBytes> r;
  auto it = FPeers.find(APeer);
  if (it == FPeers.end()) return r;
  TPeer& p = it->second;
  size_t bytes = 0;
  while (!p.Queue.empty() && (r.empty() || bytes + p.Queue.front().first.size() <= AMaxBytes)) {
    bytes += p.Queue.front().first.size();
    p.QueuedBytes -= p.Queue.front().first.size();
    r.push_back(std::move(p.Queue.front().first));
    p.Queue.pop_front();
  }
  return r;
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
      o->PutS("handoverUntil", FormatIsoUtc(nowUtc.AddMs(s.HandoverDeadlineMs - now)));
    }
    sessions->Add(o);
  }
  PJSON peers = NewJSONArray();
  for (const auto& [id, p] : FPeers) {
    if (p.Session.empty() || !FSessions.count(p.Session)) continue;
    PJSON o = NewJSONObject();
    o->PutS("peer", id).PutS("session", p.Session).PutS("role", RoleName(p.Role)).PutBytes("pk", p.PublicKey);
    o->PutS("name", p.Name).PutS("user", p.User);
    peers->Add(o);
  }
  PJSON state = NewJSONObject();
  state->PutI("format", 1).PutO("sessions", sessions).PutO("peers", peers);
  return state;
}

bool TqxGatewayCore::LoadState(const PJSON& AState) {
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
      s.Epoch = static_cast<uint32_t>(std::clamp<int64_t>(o->GetIDefault("epoch", 0), 0, UINT32_MAX));
      if (PJSON members = o->GetN("members"))
        members->ForEachInArray([&](const PJSON& m) {
          if (m && m->IsString() && !m->AsText().empty()) s.Members.insert(m->AsText());
        });
      std::string ticketHash = o->GetSDefault("ticketHash", "");
      TDateTime until = ParseISODateTime(o->GetSDefault("handoverUntil", ""), true);
      TBytes hash;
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
      p.LastSeenMs = now;
      if (p.Id.empty() || p.Role == rrUnknown || !loadedSessions.count(p.Session)) return;
      loadedPeers[p.Id] = p;
    });
    // A member or host without its peer record cannot be checked: leave it out.
    for (auto it = loadedSessions.begin(); it != loadedSessions.end();) {
      TSession& s = it->second;
      for (auto m = s.Members.begin(); m != s.Members.end();)
        m = loadedPeers.count(*m) ? std::next(m) : s.Members.erase(m);
      if (!loadedPeers.count(s.Host) && s.TicketHash.empty())
        it = loadedSessions.erase(it);
      else
        ++it;
    }
    for (auto it = loadedPeers.begin(); it != loadedPeers.end();)
      it = loadedSessions.count(it->second.Session) ? std::next(it) : loadedPeers.erase(it);
    FSessions = std::move(loadedSessions);
    FPeers = std::move(loadedPeers);
    FLines.push_back(
        Format("%d Sitzung(en) mit %d Teilnehmer(n) aus dem Zustand übernommen.", FSessions.size(), FPeers.size()));
  }
  Flush();
  return true;
}

}  // namespace qx
