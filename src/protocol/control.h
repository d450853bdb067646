#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "protocol/envelope.h"
#include "protocol/role_claim.h"
#include "utils/bytes.h"
#include "utils/json.h"

namespace qx {

enum TqxControlKind : uint8_t {
  mkNone = 0,
  mkRegister = 1,
  mkRegistered = 2,
  mkJoin = 3,
  mkJoined = 4,
  mkMembership = 5,
  mkClose = 6,
  mkClosed = 7,
  mkResync = 8,
  mkPing = 9,
  mkPong = 10,
  mkAck = 11,
  mkKeyOffer = 12,
  mkKeyGrant = 13,
  mkQuitHost = 14,
  mkHandover = 15,
  mkHandoverGranted = 16,
  mkHandoverCancel = 17,
  mkError = 18
};
constexpr int kControlKindLast = mkError;

std::string ControlKindName(TqxControlKind AKind);
// Case-insensitive; mkNone for the empty text and for every unknown name.
TqxControlKind ParseControlKind(std::string_view AText);

// One control message: its kind and its JSON body, which always holds "type".
struct TqxControlMessage {
  TqxControlKind Kind = mkNone;
  PJSON Body;

  static TqxControlMessage Create(TqxControlKind AKind);
  // Topic "ctl", channel ckControl, sequence 0; the body as compact UTF-8 JSON.
  TqxRemoteEnvelope ToEnvelope(const TqxServiceID& AService, const TqxSessionID& ASessionID,
                               const TqxPeerID& ASenderID) const;
  // Never raises: a payload that is not a JSON message gives an invalid message.
  static TqxControlMessage FromEnvelope(const TqxRemoteEnvelope& AEnvelope);
  static TqxControlMessage FromPayload(const uint8_t* AData, size_t ASize);
  bool IsValid() const { return Kind != mkNone && Body != nullptr; }
};

// Lower-case hex of HMAC-SHA-256 keyed with AKey over "AText|ANonce" (64 characters).
std::string GatewayProof(std::string_view AText, std::string_view ANonce, std::string_view AKey);

// ---- sub-objects ----
// Each record writes the members the wire carries and reads them with the defaults the
// receivers apply; readers accept any body (also none) without raising.

// "info" of "register": who the host is. Version and Address are left out when empty,
// "elevated" is present only when true.
struct TqxHostInfo {
  std::string Name;
  std::string Host;
  std::string User;
  std::string Version;
  std::string Address;
  bool Elevated = false;

  PJSON ToJSON() const;
  static TqxHostInfo FromJSON(const PJSON& AJSON);
  bool operator==(const TqxHostInfo& O) const = default;
};

// "resume" of "register": the earlier session and the ticket of "handover-granted".
struct TqxResumeInfo {
  TqxSessionID SessionID;
  std::string Ticket;

  PJSON ToJSON() const;
  static TqxResumeInfo FromJSON(const PJSON& AJSON);
  bool operator==(const TqxResumeInfo& O) const = default;
};

// One entry of "members" in "registered" and "joined".
struct TqxMemberInfo {
  TqxPeerID PeerID;
  TBytes PublicKey;
  std::string Name;
  std::string User;
  TqxRemoteRole Role = rrUnknown;

  PJSON ToJSON() const;
  static TqxMemberInfo FromJSON(const PJSON& AJSON);
  bool operator==(const TqxMemberInfo& O) const = default;
};

// ---- messages ----

struct TqxRegisterMessage {
  TqxServiceID Service;
  TBytes PublicKey;
  TqxHostInfo Info;
  std::optional<TqxResumeInfo> Resume;  // only when resuming after a restart

  TqxControlMessage ToMessage() const;
  static TqxRegisterMessage From(const TqxControlMessage& AMessage);
  bool operator==(const TqxRegisterMessage& O) const = default;
};

// "registered" (to the host) and "joined" (to a viewer) carry the same members.
struct TqxRegisteredMessage {
  static constexpr int64_t kDefaultLeaseSeconds = 90;

  TqxRoleClaim Claim;
  TqxSessionID SessionID;
  int64_t LeaseSeconds = kDefaultLeaseSeconds;
  std::vector<TqxMemberInfo> Members;  // entries that are not objects are skipped

  TqxControlMessage ToMessage(TqxControlKind AKind = mkRegistered) const;
  static TqxRegisteredMessage From(const TqxControlMessage& AMessage);
  bool operator==(const TqxRegisteredMessage& O) const = default;
};

struct TqxJoinMessage {
  TqxServiceID Service;
  TqxSessionID SessionID;
  TqxRemoteRole Role = rrUnknown;
  std::string Name;
  TBytes PublicKey;
  std::string User;  // "user" and "secret" travel only when User is set
  std::string Secret;

  TqxControlMessage ToMessage() const;
  static TqxJoinMessage From(const TqxControlMessage& AMessage);
  bool operator==(const TqxJoinMessage& O) const = default;
};

struct TqxMembershipMessage {
  TqxPeerID PeerID;
  TqxRemoteRole Role = rrUnknown;
  bool Joined = false;
  // Written when Joined.
  TBytes PublicKey;
  std::string Name;
  std::string User;
  // The host leaves for a restart: written when Handover is true.
  bool Handover = false;
  std::string HandoverKind;
  int64_t ExpiresSeconds = 0;
  bool Resumed = false;  // the host is back; written when true
  int64_t Members = 0;   // member count after the change
  uint32_t Epoch = 0;

  TqxControlMessage ToMessage() const;
  static TqxMembershipMessage From(const TqxControlMessage& AMessage);
  bool IsHostHandover() const { return !Joined && Role == rrHost && Handover; }
  bool IsHostResumed() const { return Joined && Role == rrHost && Resumed; }
  bool operator==(const TqxMembershipMessage& O) const = default;
};

struct TqxCloseMessage {
  TqxCloseReason Code = crUserRequested;  // absent, or a code this build does not know
  std::string Reason;                     // written when not empty

  TqxControlMessage ToMessage() const;
  static TqxCloseMessage From(const TqxControlMessage& AMessage);
  bool operator==(const TqxCloseMessage& O) const = default;
};

struct TqxResyncMessage {
  TqxTopicID Topic;

  TqxControlMessage ToMessage() const;
  static TqxResyncMessage From(const TqxControlMessage& AMessage);
  bool operator==(const TqxResyncMessage& O) const = default;
};

struct TqxAckMessage {
  TqxPeerID To;
  TqxTopicID Topic;
  uint64_t Sequence = 0;  // "seq"; absent or negative reads as 0

  TqxControlMessage ToMessage() const;
  static TqxAckMessage From(const TqxControlMessage& AMessage);
  bool operator==(const TqxAckMessage& O) const = default;
};

struct TqxKeyOfferMessage {
  TBytes Dh;
  uint32_t Epoch = 0;

  TqxControlMessage ToMessage() const;
  static TqxKeyOfferMessage From(const TqxControlMessage& AMessage);
  bool operator==(const TqxKeyOfferMessage& O) const = default;
};

struct TqxKeyGrantMessage {
  TqxPeerID To;
  uint32_t Epoch = 0;
  TBytes Dh;
  TBytes Key;  // the wrapped group key

  TqxControlMessage ToMessage() const;
  static TqxKeyGrantMessage From(const TqxControlMessage& AMessage);
  bool operator==(const TqxKeyGrantMessage& O) const = default;
};

struct TqxHandoverMessage {
  std::string HandoverKind;

  TqxControlMessage ToMessage() const;
  static TqxHandoverMessage From(const TqxControlMessage& AMessage);
  bool operator==(const TqxHandoverMessage& O) const = default;
};

struct TqxHandoverGrantedMessage {
  std::string HandoverKind;
  std::string Ticket;
  int64_t ExpiresSeconds = 0;

  TqxControlMessage ToMessage() const;
  static TqxHandoverGrantedMessage From(const TqxControlMessage& AMessage);
  bool operator==(const TqxHandoverGrantedMessage& O) const = default;
};

struct TqxErrorMessage {
  std::string Message;

  TqxControlMessage ToMessage() const;
  static TqxErrorMessage From(const TqxControlMessage& AMessage);
  bool operator==(const TqxErrorMessage& O) const = default;
};

// "ping", "pong", "closed", "quit-host" and "handover-cancel" carry nothing besides
// "type": TqxControlMessage::Create(kind) builds them.

}  // namespace qx
