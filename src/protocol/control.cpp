#include "protocol/control.h"

#include <limits>

#include "utils/base64.h"
#include "utils/hash.h"
#include "utils/unicode.h"

namespace qx {

namespace {

constexpr const char* kKindNames[] = {"",
                                      "register",
                                      "registered",
                                      "join",
                                      "joined",
                                      "membership",
                                      "close",
                                      "closed",
                                      "resync",
                                      "ping",
                                      "pong",
                                      "ack",
                                      "key-offer",
                                      "key-grant",
                                      "quit-host",
                                      "handover",
                                      "handover-granted",
                                      "handover-cancel",
                                      "error"};
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == kControlKindLast + 1);

// Readers of a body that may be absent.
std::string S(const TqxControlMessage& M, std::string_view AName) {
  return M.Body ? M.Body->GetSDefault(AName, "") : std::string();
}
int64_t I(const TqxControlMessage& M, std::string_view AName, int64_t ADefault) {
  return M.Body ? M.Body->GetIDefault(AName, ADefault) : ADefault;
}
bool B(const TqxControlMessage& M, std::string_view AName) { return M.Body && M.Body->GetBDefault(AName, false); }
TBytes Bytes(const TqxControlMessage& M, std::string_view AName) { return M.Body ? M.Body->GetBytes(AName) : TBytes(); }
PJSON N(const TqxControlMessage& M, std::string_view AName) { return M.Body ? M.Body->GetN(AName) : nullptr; }

// Epochs travel as JSON integers but are 32-bit on the envelope.
uint32_t EpochOf(const TqxControlMessage& M) {
  int64_t v = I(M, "epoch", 0);
  if (v < 0) return 0;
  if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

PJSON Object(const PJSON& AJSON) { return AJSON && AJSON->IsObject() ? AJSON : nullptr; }

}  // namespace

std::string ControlKindName(TqxControlKind AKind) {
  return static_cast<int>(AKind) <= kControlKindLast ? kKindNames[AKind] : "";
}

TqxControlKind ParseControlKind(std::string_view AText) {
  for (int k = 1; k <= kControlKindLast; ++k)
    if (SameTextAscii(AText, kKindNames[k])) return static_cast<TqxControlKind>(k);
  return mkNone;
}

TqxControlMessage TqxControlMessage::Create(TqxControlKind AKind) {
  TqxControlMessage m;
  m.Kind = AKind;
  m.Body = NewJSONObject();
  m.Body->PutS("type", ControlKindName(AKind));
  return m;
}

TqxRemoteEnvelope TqxControlMessage::ToEnvelope(const TqxServiceID& AService, const TqxSessionID& ASessionID,
                                                const TqxPeerID& ASenderID) const {
  return TqxRemoteEnvelope::Create(AService, ASessionID, std::string(TopicControl), ckControl, ASenderID,
                                   Body ? Body->AsJSONBytes(false) : TBytes());
}

TqxControlMessage TqxControlMessage::FromEnvelope(const TqxRemoteEnvelope& AEnvelope) {
  return FromPayload(AEnvelope.Payload.data(), AEnvelope.Payload.size());
}

TqxControlMessage TqxControlMessage::FromPayload(const uint8_t* AData, size_t ASize) {
  TqxControlMessage m;
  if (ASize == 0) return m;
  std::string_view raw(reinterpret_cast<const char*>(AData), ASize);
  bool ok = false;
  // Malformed UTF-8 is decoded with replacement characters, as the senders' peers do.
  PJSON v = IsValidUtf8(raw) ? ParseJSONText(raw, ok) : ParseJSONText(Utf16ToUtf8(Utf8ToUtf16(raw)), ok);
  if (!ok || !v) return m;
  m.Body = v;
  m.Kind = ParseControlKind(v->GetSDefault("type", ""));
  return m;
}

std::string GatewayProof(std::string_view AText, std::string_view ANonce, std::string_view AKey) {
  std::string message;
  message.reserve(AText.size() + 1 + ANonce.size());
  message.append(AText).append("|").append(ANonce);
  return HexText(HmacSha256(BytesOf(AKey), message));
}

// ---- sub-objects ----

PJSON TqxHostInfo::ToJSON() const {
  PJSON o = NewJSONObject();
  o->PutS("name", Name);
  o->PutS("host", Host);
  o->PutS("user", User);
  if (!Version.empty()) o->PutS("version", Version);
  if (!Address.empty()) o->PutS("address", Address);
  if (Elevated) o->PutB("elevated", true);
  return o;
}

TqxHostInfo TqxHostInfo::FromJSON(const PJSON& AJSON) {
  TqxHostInfo r;
  if (!AJSON) return r;
  r.Name = AJSON->GetSDefault("name", "");
  r.Host = AJSON->GetSDefault("host", "");
  r.User = AJSON->GetSDefault("user", "");
  r.Version = AJSON->GetSDefault("version", "");
  r.Address = AJSON->GetSDefault("address", "");
  r.Elevated = AJSON->GetBDefault("elevated", false);
  return r;
}

PJSON TqxResumeInfo::ToJSON() const {
  PJSON o = NewJSONObject();
  o->PutS("session", SessionID);
  o->PutS("ticket", Ticket);
  return o;
}

TqxResumeInfo TqxResumeInfo::FromJSON(const PJSON& AJSON) {
  TqxResumeInfo r;
  if (!AJSON) return r;
  r.SessionID = AJSON->GetSDefault("session", "");
  r.Ticket = AJSON->GetSDefault("ticket", "");
  return r;
}

PJSON TqxMemberInfo::ToJSON() const {
  PJSON o = NewJSONObject();
  o->PutS("peer", PeerID);
  o->PutBytes("pk", PublicKey);
  o->PutS("name", Name);
  o->PutS("user", User);
  o->PutS("role", RoleName(Role));
  return o;
}

TqxMemberInfo TqxMemberInfo::FromJSON(const PJSON& AJSON) {
  TqxMemberInfo r;
  if (!AJSON) return r;
  r.PeerID = AJSON->GetSDefault("peer", "");
  r.PublicKey = AJSON->GetBytes("pk");
  r.Name = AJSON->GetSDefault("name", "");
  r.User = AJSON->GetSDefault("user", "");
  r.Role = ParseRole(AJSON->GetSDefault("role", ""));
  return r;
}

// ---- messages ----

TqxControlMessage TqxRegisterMessage::ToMessage() const {
  TqxControlMessage m = TqxControlMessage::Create(mkRegister);
  m.Body->PutS("service", Service);
  m.Body->PutBytes("pk", PublicKey);
  m.Body->PutO("info", Info.ToJSON());
  if (Resume) m.Body->PutO("resume", Resume->ToJSON());
  return m;
}

TqxRegisterMessage TqxRegisterMessage::From(const TqxControlMessage& M) {
  TqxRegisterMessage r;
  r.Service = S(M, "service");
  r.PublicKey = Bytes(M, "pk");
  r.Info = TqxHostInfo::FromJSON(Object(N(M, "info")));
  if (PJSON resume = Object(N(M, "resume"))) r.Resume = TqxResumeInfo::FromJSON(resume);
  return r;
}

TqxControlMessage TqxRegisteredMessage::ToMessage(TqxControlKind AKind) const {
  TqxControlMessage m = TqxControlMessage::Create(AKind);
  m.Body->PutO("claim", Claim.ToJSON());
  m.Body->PutS("session", SessionID);
  m.Body->PutI("leaseSeconds", LeaseSeconds);
  PJSON members = NewJSONArray();
  for (const auto& member : Members) members->Add(member.ToJSON());
  m.Body->PutO("members", members);
  return m;
}

TqxRegisteredMessage TqxRegisteredMessage::From(const TqxControlMessage& M) {
  TqxRegisteredMessage r;
  r.Claim = TqxRoleClaim::FromJSON(Object(N(M, "claim")));
  r.SessionID = S(M, "session");
  r.LeaseSeconds = I(M, "leaseSeconds", kDefaultLeaseSeconds);
  if (PJSON members = N(M, "members"); members && members->IsArray()) {
    members->ForEachInArray([&](const PJSON& AItem) {
      if (AItem && AItem->IsObject()) r.Members.push_back(TqxMemberInfo::FromJSON(AItem));
    });
  }
  return r;
}

TqxControlMessage TqxJoinMessage::ToMessage() const {
  TqxControlMessage m = TqxControlMessage::Create(mkJoin);
  m.Body->PutS("service", Service);
  m.Body->PutS("session", SessionID);
  m.Body->PutS("role", RoleName(Role));
  m.Body->PutS("name", Name);
  m.Body->PutBytes("pk", PublicKey);
  if (!User.empty()) {
    m.Body->PutS("user", User);
    m.Body->PutS("secret", Secret);
  }
  return m;
}

TqxJoinMessage TqxJoinMessage::From(const TqxControlMessage& M) {
  TqxJoinMessage r;
  r.Service = S(M, "service");
  r.SessionID = S(M, "session");
  r.Role = ParseRole(S(M, "role"));
  r.Name = S(M, "name");
  r.PublicKey = Bytes(M, "pk");
  r.User = S(M, "user");
  r.Secret = S(M, "secret");
  return r;
}

TqxControlMessage TqxMembershipMessage::ToMessage() const {
  TqxControlMessage m = TqxControlMessage::Create(mkMembership);
  m.Body->PutS("peer", PeerID);
  m.Body->PutS("role", RoleName(Role));
  m.Body->PutB("joined", Joined);
  if (Joined) {
    m.Body->PutBytes("pk", PublicKey);
    m.Body->PutS("name", Name);
    m.Body->PutS("user", User);
  }
  if (Handover) {
    m.Body->PutB("handover", true);
    m.Body->PutS("kind", HandoverKind);
    m.Body->PutI("expiresSeconds", ExpiresSeconds);
  }
  if (Resumed) m.Body->PutB("resumed", true);
  m.Body->PutI("members", Members);
  m.Body->PutI("epoch", Epoch);
  return m;
}

TqxMembershipMessage TqxMembershipMessage::From(const TqxControlMessage& M) {
  TqxMembershipMessage r;
  r.PeerID = S(M, "peer");
  r.Role = ParseRole(S(M, "role"));
  r.Joined = B(M, "joined");
  r.PublicKey = Bytes(M, "pk");
  r.Name = S(M, "name");
  r.User = S(M, "user");
  r.Handover = B(M, "handover");
  r.HandoverKind = S(M, "kind");
  r.ExpiresSeconds = I(M, "expiresSeconds", 0);
  r.Resumed = B(M, "resumed");
  r.Members = I(M, "members", 0);
  r.Epoch = EpochOf(M);
  return r;
}

TqxControlMessage TqxCloseMessage::ToMessage() const {
  TqxControlMessage m = TqxControlMessage::Create(mkClose);
  m.Body->PutI("code", static_cast<int64_t>(Code));
  if (!Reason.empty()) m.Body->PutS("reason", Reason);
  return m;
}

TqxCloseMessage TqxCloseMessage::From(const TqxControlMessage& M) {
  TqxCloseMessage r;
  int64_t code = I(M, "code", crUserRequested);
  r.Code = code >= 0 && code <= kCloseReasonLast ? static_cast<TqxCloseReason>(code) : crUserRequested;
  r.Reason = S(M, "reason");
  return r;
}

TqxControlMessage TqxResyncMessage::ToMessage() const {
  TqxControlMessage m = TqxControlMessage::Create(mkResync);
  m.Body->PutS("topic", Topic);
  return m;
}

TqxResyncMessage TqxResyncMessage::From(const TqxControlMessage& M) { return TqxResyncMessage{S(M, "topic")}; }

TqxControlMessage TqxAckMessage::ToMessage() const {
  TqxControlMessage m = TqxControlMessage::Create(mkAck);
  m.Body->PutS("to", To);
  m.Body->PutS("topic", Topic);
  // JSON integers are signed 64-bit; sequences never come near the limit.
  m.Body->PutI("seq", static_cast<int64_t>(Sequence));
  return m;
}

TqxAckMessage TqxAckMessage::From(const TqxControlMessage& M) {
  TqxAckMessage r;
  r.To = S(M, "to");
  r.Topic = S(M, "topic");
  int64_t seq = I(M, "seq", 0);
  r.Sequence = seq > 0 ? static_cast<uint64_t>(seq) : 0;
  return r;
}

TqxControlMessage TqxKeyOfferMessage::ToMessage() const {
  TqxControlMessage m = TqxControlMessage::Create(mkKeyOffer);
  m.Body->PutBytes("dh", Dh);
  m.Body->PutI("epoch", Epoch);
  return m;
}

TqxKeyOfferMessage TqxKeyOfferMessage::From(const TqxControlMessage& M) {
  TqxKeyOfferMessage r;
  r.Dh = Bytes(M, "dh");
  r.Epoch = EpochOf(M);
  return r;
}

TqxControlMessage TqxKeyGrantMessage::ToMessage() const {
  TqxControlMessage m = TqxControlMessage::Create(mkKeyGrant);
  m.Body->PutS("to", To);
  m.Body->PutI("epoch", Epoch);
  m.Body->PutBytes("dh", Dh);
  m.Body->PutBytes("key", Key);
  return m;
}

TqxKeyGrantMessage TqxKeyGrantMessage::From(const TqxControlMessage& M) {
  TqxKeyGrantMessage r;
  r.To = S(M, "to");
  r.Epoch = EpochOf(M);
  r.Dh = Bytes(M, "dh");
  r.Key = Bytes(M, "key");
  return r;
}

TqxControlMessage TqxHandoverMessage::ToMessage() const {
  TqxControlMessage m = TqxControlMessage::Create(mkHandover);
  m.Body->PutS("kind", HandoverKind);
  return m;
}

TqxHandoverMessage TqxHandoverMessage::From(const TqxControlMessage& M) { return TqxHandoverMessage{S(M, "kind")}; }

TqxControlMessage TqxHandoverGrantedMessage::ToMessage() const {
  TqxControlMessage m = TqxControlMessage::Create(mkHandoverGranted);
  m.Body->PutS("kind", HandoverKind);
  m.Body->PutS("ticket", Ticket);
  m.Body->PutI("expiresSeconds", ExpiresSeconds);
  return m;
}

TqxHandoverGrantedMessage TqxHandoverGrantedMessage::From(const TqxControlMessage& M) {
  TqxHandoverGrantedMessage r;
  r.HandoverKind = S(M, "kind");
  r.Ticket = S(M, "ticket");
  r.ExpiresSeconds = I(M, "expiresSeconds", 0);
  return r;
}

TqxControlMessage TqxErrorMessage::ToMessage() const {
  TqxControlMessage m = TqxControlMessage::Create(mkError);
  m.Body->PutS("message", Message);
  return m;
}

TqxErrorMessage TqxErrorMessage::From(const TqxControlMessage& M) { return TqxErrorMessage{S(M, "message")}; }

}  // namespace qx
