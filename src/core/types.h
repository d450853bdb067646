/*
 * Shared vocabulary of the remote-control core: string identifiers for peers, sessions, topics and
 * services, the fixed topic and service names, the enums for roles, channel kinds, transport,
 * session and close states, and a one-byte envelope flag set. Every enum has explicit values and
 * an 8-bit base, so each value fits in one byte. The exception classes form one tree under
 * EqxRemote, so one catch of EqxRemote also takes protocol, transport, security and back-pressure
 * failures.
 */
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/bytes.h"

namespace qx {

using TqxPeerID = std::string;
using TqxSessionID = std::string;
using TqxTopicID = std::string;
using TqxServiceID = std::string;

inline constexpr std::string_view ServiceRemoteControl = "rc";
inline constexpr std::string_view GatewayPeerID = "gateway";
inline constexpr std::string_view TopicDesktop = "desktop";
inline constexpr std::string_view TopicInput = "input";
inline constexpr std::string_view TopicChat = "chat";
inline constexpr std::string_view TopicFile = "file";
inline constexpr std::string_view TopicControl = "ctl";
inline constexpr std::string_view TopicCursor = "cursor";
inline constexpr std::string_view TopicClip = "clip";
inline constexpr std::string_view TopicHostCtl = "hostctl";
inline constexpr std::string_view TopicShare = "share";
inline constexpr std::string_view TopicScreens = "screens";
inline constexpr std::string_view TopicSysInfo = "sysinfo";
inline constexpr std::string_view TopicHostEvent = "hostevent";
inline constexpr std::string_view TopicAnnot = "annot";
inline constexpr std::string_view TopicLaser = "laser";

enum TqxRemoteRole : uint8_t { rrUnknown = 0, rrHost = 1, rrController = 2, rrViewer = 3 };
enum TqxChannelKind : uint8_t { ckControl = 0, ckConflated = 1, ckReliable = 2 };
enum TqxTransportState : uint8_t { tsClosed = 0, tsConnecting = 1, tsOpen = 2, tsReconnecting = 3, tsFaulted = 4 };
enum TqxSessionState : uint8_t {
  ssIdle = 0,
  ssActivated = 1,
  ssRegistered = 2,
  ssRunning = 3,
  ssLeasePending = 4,
  ssHostHandover = 5,
  ssClosed = 6
};
enum TqxCloseReason : uint8_t {
  crNone = 0,
  crUserRequested = 1,
  crLeaseExpired = 2,
  crProtocolViolation = 3,
  crAuthorizationFailed = 4,
  crBackPressure = 5,
  crGatewayShutdown = 6,
  crHandshakeFailed = 7,
  crHandoverExpired = 8
};
// Holds the highest close reason, 8. A number n names a defined reason when 0 <= n <=
// kCloseReasonLast, and this constant must move if a reason is added after crHandoverExpired.
constexpr int kCloseReasonLast = crHandoverExpired;

// Each enumerator is a bit position, not a mask: efFragment is 3 and stands for the bit value 8
// inside TqxEnvelopeFlags.
enum TqxEnvelopeFlag : uint8_t {
  efKeyframe = 0,
  efResyncRequest = 1,
  efEncrypted = 2,
  efFragment = 3,
  efFragmentLast = 4,
  efReserved5 = 5,
  efReserved6 = 6,
  efReserved7 = 7
};

// The flag set travels as one byte; bit n is flag n.
class TqxEnvelopeFlags {
 public:
  constexpr TqxEnvelopeFlags() = default;
  // Example: {efEncrypted, efFragmentLast} sets bits 2 and 4, giving the byte 0x14 (20). A
  // duplicate flag sets the same bit again and changes nothing.
  constexpr TqxEnvelopeFlags(std::initializer_list<TqxEnvelopeFlag> AFlags) {
    for (auto f : AFlags) FBits = static_cast<uint8_t>(FBits | (1u << f));
  }
  // Takes the byte unchanged, so reserved bits 5 to 7 survive a round trip through ToByte.
  static constexpr TqxEnvelopeFlags FromByte(uint8_t AByte) {
    TqxEnvelopeFlags r;
    r.FBits = AByte;
    return r;
  }
  constexpr uint8_t ToByte() const { return FBits; }
  // With FBits 0x14, Has(efFragment) shifts right by 3 to get 2 and masks it to 0, so false.
  // Has(efEncrypted) shifts by 2 to get 5 and masks it to 1, so true.
  constexpr bool Has(TqxEnvelopeFlag AFlag) const { return (FBits >> AFlag) & 1u; }
  constexpr bool Empty() const { return FBits == 0; }
  // With and Without return a new set and leave this one unchanged.
  constexpr TqxEnvelopeFlags With(TqxEnvelopeFlag AFlag) const {
    return FromByte(static_cast<uint8_t>(FBits | (1u << AFlag)));
  }
  constexpr TqxEnvelopeFlags Without(TqxEnvelopeFlag AFlag) const {
    return FromByte(static_cast<uint8_t>(FBits & ~(1u << AFlag)));
  }
  constexpr bool operator==(const TqxEnvelopeFlags& O) const { return FBits == O.FBits; }
  constexpr bool operator!=(const TqxEnvelopeFlags& O) const { return FBits != O.FBits; }

 private:
  uint8_t FBits = 0;
};

class EqxRemote : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EqxRemoteProtocol : public EqxRemote {
 public:
  using EqxRemote::EqxRemote;
};
class EqxRemoteTransport : public EqxRemote {
 public:
  using EqxRemote::EqxRemote;
};
class EqxRemoteSecurity : public EqxRemote {
 public:
  using EqxRemote::EqxRemote;
};
class EqxRemoteBackPressure : public EqxRemote {
 public:
  using EqxRemote::EqxRemote;
};

std::string NewGuidText();
std::string RoleName(TqxRemoteRole ARole);
TqxRemoteRole ParseRole(std::string_view AText);
std::string ChannelKindName(TqxChannelKind AKind);
std::string TransportStateText(TqxTransportState AState);
std::string SessionStateText(TqxSessionState AState);
std::string CloseReasonText(TqxCloseReason AReason);
bool RoleMayPublish(TqxRemoteRole ARole, std::string_view ATopic);
// The class name of an exception without its namespace, for log lines.
std::string ExceptionClassName(const std::exception& AException);

}  // namespace qx
