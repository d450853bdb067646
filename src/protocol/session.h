#pragma once
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/intf.h"
#include "crypto/crypto.h"
#include "protocol/channels.h"
#include "protocol/control.h"
#include "protocol/sealer.h"
#include "protocol/sequencing.h"

namespace qx {

// One membership in one session at the gateway: the host registers (or resumes), a
// technician joins. Owns the envelope pipeline, the channels, the member directory,
// the reconnect lease, the handover and the key agreement.
class TqxRemoteSession : public IqxRemoteSession, public IqxChannelOwner {
 public:
  static constexpr int kReassemblyWindow = 512;
  static constexpr int kReassemblyTimeoutMs = 4000;
  static constexpr int kHandshakeTimeoutMs = 20000;
  static constexpr int kDefaultLeaseSeconds = 90;
  static constexpr int kReliableCapacity = 64;
  // Envelopes of an epoch whose key has not arrived yet wait this long, at most this many.
  static constexpr int kAwaitKeyMs = 10000;
  static constexpr size_t kAwaitKeyLimit = 1024;
  // An own key offer counts as answered for this long; until then other members' offers
  // are not answered with another one.
  static constexpr int kKeyOfferRetryMs = 5000;

  TqxRemoteSession(std::shared_ptr<IqxRemoteTransport> ATransport, TqxServiceID AService, PqxDeviceIdentity AIdentity,
                   std::shared_ptr<IqxRemoteClock> AClock, std::shared_ptr<IqxRemoteLog> ALog, PqxRemoteCrypto ACrypto);
  ~TqxRemoteSession() override;
  TqxRemoteSession(const TqxRemoteSession&) = delete;
  TqxRemoteSession& operator=(const TqxRemoteSession&) = delete;

  // IqxRemoteSession
  void Activate() override;
  void Deactivate() override;
  void Register(const std::string& AEndpoint) override;
  void Join(const std::string& AEndpoint, const TqxSessionID& ASessionID, TqxRemoteRole ARole) override;
  void CloseSession(TqxCloseReason AReason) override;
  void RequestHandover(const std::string& AKind) override;
  void CancelHandover() override;
  void Resume(const std::string& AEndpoint, const TqxSessionID& ASessionID, const std::string& ATicket) override;
  void SetOnHandover(TqxHandoverEvent AEvent) override;
  int GetHandoverRemainingSeconds() override;
  void Publish(const TqxTopicID& ATopic, TqxChannelKind AChannel, const TBytes& APayload,
               TqxEnvelopeFlags AFlags) override;
  void RequestResync(const TqxTopicID& ATopic) override;
  void Tick() override;
  std::shared_ptr<IqxConflatedChannel> ConflatedChannel(const TqxTopicID& ATopic) override;
  std::shared_ptr<IqxReliableChannel> ReliableChannel(const TqxTopicID& ATopic) override;
  TqxSessionID GetSessionID() override;
  TqxPeerID GetPeerID() override { return FPeerID; }
  TqxRemoteRole GetRole() override { return FRole.load(); }
  TqxSessionState GetState() override;
  bool GetIsActivated() override { return FIsActivated.load(); }
  bool GetIsSecure() override;
  int GetLeaseRemainingSeconds() override;
  std::string GetLastError() override;
  PJSON GetMembers() override;
  std::string PeerName(const TqxPeerID& APeerID) override;
  std::string PeerUser(const TqxPeerID& APeerID) override;
  TqxRemoteRole PeerRole(const TqxPeerID& APeerID) override;
  std::shared_ptr<IqxRemoteTransport> GetTransport() override { return FTransport; }
  void SetOnStateChanged(TqxSessionStateEvent AEvent) override;
  void SetOnMembership(TqxMembershipEvent AEvent) override;
  void SetOnEnvelope(TqxEnvelopeEvent AEvent) override;

  // IqxChannelOwner (data path)
  TqxRemoteEnvelope BuildEnvelope(const TqxTopicID& ATopic, TqxChannelKind AChannel, const TBytes& APayload,
                                  TqxEnvelopeFlags AFlags) override;
  void SendEnvelope(const TqxRemoteEnvelope& AEnvelope) override;
  void SendEnvelopeQueued(const TqxRemoteEnvelope& AEnvelope, TqxQueuedSend AHow) override;

  bool KnowsPeerKey(const TqxPeerID& APeerID);

  // Properties
  void SetHostVersion(const std::string& AValue);
  void SetHostAddress(const std::string& AValue);
  void SetHostElevated(bool AValue) { FHostElevated = AValue; }
  void SetDisplayName(const std::string& AValue);
  std::string GetDisplayName();
  void SetPinnedGatewayKey(const TBytes& AValue);
  TBytes GetPinnedGatewayKey();
  void SetOnQuitRequested(TqxLogEvent AEvent);
  void SetOperatorUser(const std::string& AValue);
  // The operator secret travels only inside "join"; it is never logged.
  void SetOperatorSecret(const std::string& AValue);
  int GetLeaseSeconds() { return FLeaseSeconds.load(); }
  void SetLeaseSeconds(int AValue) { FLeaseSeconds = AValue; }
  TqxRoleClaim GetRoleClaim();
  PqxDeviceIdentity Identity() const { return FIdentity; }
  PqxRemoteCrypto Crypto() const { return FCrypto; }

  // The transport's callbacks (public so tests and the owner can drive them directly).
  void HandleTransportMessage(const TBytes& AData);
  void OnTransportState(TqxTransportState AState, const std::string& AReason);

 private:
  void SetState(TqxSessionState AState, TqxCloseReason AReason = crNone, const std::string& AText = "");
  void Log(const std::string& AText) { FLog->Write(AText); }
  void RequirePinnedKey();
  void RegistrationFailed(const std::string& AText);
  void StartLease();
  void ClearLease() { FLeaseDeadlineMs = 0; }
  int64_t Now() { return FClock->ElapsedMs(); }

  void SendControl(const TqxControlMessage& AMessage);
  TBytes SenderPublicKey(const TqxPeerID& ASenderID);
  void DrainDispatch(bool ARaise);
  void DispatchGuarded(const TqxRemoteEnvelope& AEnvelope);
  void Dispatch(const TqxRemoteEnvelope& AEnvelope);
  void NoteReliableDispatched(const TqxRemoteEnvelope& AEnvelope);
  void ReportGap(const TqxRemoteEnvelope& AEnvelope, int64_t ASkipped);
  void QueueAck(const TqxPeerID& ASender, const TqxTopicID& ATopic, uint64_t ASequence);
  void CheckAckStall();
  void SendPendingAcks();
  void CheckReceiveStall();
  void ReplayReliable();
  void ResendUnsentReliable();
  void ResetReliableWindows();
  bool AwaitKey(const TqxRemoteEnvelope& AEnvelope, const TBytes& ASenderKey, const TBytes& AData);
  void RetryAwaitingKey();
  void ExpireAwaitingKey();
  void NoteSealedEpoch(const TqxRemoteEnvelope& ASealed);
  // The envelope sealed under the current key, as it goes on the wire.
  TBytes SealedBytes(const TqxRemoteEnvelope& AEnvelope);
  void ForgetSealedEpochs(const TqxTopicID& ATopic, uint64_t AUpTo);
  void ResendStaleReliable(uint32_t AEpoch);

  void HandleControl(const TqxRemoteEnvelope& AEnvelope);
  void HandleRegistered(const TqxControlMessage& AMessage, bool AJoined);
  void HandleMembership(const TqxControlMessage& AMessage);
  void ImportMemberDirectory(const std::vector<TqxMemberInfo>& AMembers);
  void StorePeerInfo(const TqxPeerID& APeer, const TBytes& AKey, const std::string& AName, const std::string& AUser);
  void UpdateMembers(const TqxPeerID& APeerID, TqxRemoteRole ARole, bool AJoined);

  bool VerifyClaim(const TqxRoleClaim& AClaim);
  void EnsureKeyPair();
  void SendKeyOffer();
  void HandleKeyOffer(const TqxRemoteEnvelope& AEnvelope, const TqxKeyOfferMessage& AMessage);
  void DistributeGroupKey();
  bool SendGroupKeyGrant(const TqxPeerID& APeer, const TBytes& APeerDh, uint32_t AEpoch, const TBytes& AKey,
                         const TqxKeyPairHandle& AHandle, const TBytes& ADhPublic);
  void ResendCurrentGrant(const TqxPeerID& APeer, const TBytes& APeerDh);
  void HandleKeyGrant(const TqxKeyGrantMessage& AMessage);
  void MemberLeft(const TqxPeerID& APeerID);

  std::mutex FLock;
  std::shared_ptr<IqxRemoteTransport> FTransport;
  std::shared_ptr<IqxRemoteClock> FClock;
  std::shared_ptr<IqxRemoteLog> FLog;
  PqxRemoteCrypto FCrypto;
  PqxDeviceIdentity FIdentity;
  std::unique_ptr<TqxEnvelopeSealer> FSealer;
  TqxSequenceGenerator FSequencer;
  std::unique_ptr<TqxReassembler> FReassembler;
  TqxServiceID FService;
  TqxSessionID FSessionID;
  TqxPeerID FPeerID;
  std::atomic<TqxRemoteRole> FRole{rrUnknown};
  TqxSessionState FState = ssIdle;
  TqxRoleClaim FClaim;
  std::atomic<bool> FIsActivated{false};
  std::atomic<int> FLeaseSeconds{kDefaultLeaseSeconds};
  std::atomic<int64_t> FLeaseDeadlineMs{0};
  std::string FDisplayName;
  PJSON FMembers;
  std::map<TqxTopicID, std::shared_ptr<TqxSessionConflatedChannel>> FConflated;
  std::map<TqxTopicID, std::shared_ptr<TqxSessionReliableChannel>> FReliable;
  TqxSessionStateEvent FOnStateChanged;
  TqxMembershipEvent FOnMembership;
  TqxEnvelopeEvent FOnEnvelope;
  std::string FLastError;
  TBytes FPinnedGatewayKey;
  TqxLogEvent FOnQuitRequested;
  std::string FOperatorUser;
  std::string FOperatorSecret;
  std::atomic<int64_t> FHandshakeDeadlineMs{0};
  std::map<std::string, uint64_t> FPendingAcks;
  // Highest reliable sequence a channel received, by sender "|" topic (under FLock).
  std::map<std::string, uint64_t> FDispatchedReliable;
  // The session's one dispatch path (see DrainDispatch); released envelopes wait here in
  // release order. Never held while dispatching.
  std::mutex FDispatchLock;
  struct TDispatchItem {
    TqxRemoteEnvelope Envelope;
    int64_t Skipped = 0;  // conflated numbers the envelope jumped over: reported first
  };
  std::deque<TDispatchItem> FDispatchQueue;  // under FDispatchLock
  bool FDispatching = false;                 // under FDispatchLock
  TqxKeyPairHandle FDhHandle;
  TBytes FDhPublicKey;
  std::map<TqxPeerID, TBytes> FPeerDhKeys;
  std::map<TqxPeerID, TBytes> FPeerKeys;
  std::string FHostVersion;
  std::string FHostAddress;
  std::map<TqxPeerID, std::string> FPeerNames;
  std::map<TqxPeerID, std::string> FPeerUsers;
  TBytes FGroupKey;
  std::map<TqxPeerID, uint32_t> FGrantedEpochs;  // host: the last epoch each member was granted
  std::atomic<bool> FKeyReady{false};
  std::atomic<int64_t> FKeyOfferSentMs{-1};  // -1: no own offer waits for its grant
  std::map<TqxTopicID, int64_t> FGapLogMs;
  std::map<TqxTopicID, int64_t> FGapPending;
  std::atomic<int64_t> FLastPingMs{-1};
  bool FPollStallReported = false;
  int64_t FOldestAckMs = 0;
  bool FAckStallReported = false;
  TqxHandoverEvent FOnHandover;
  std::atomic<bool> FHandoverRequested{false};
  std::atomic<int64_t> FHandoverDeadlineMs{0};
  std::atomic<bool> FResuming{false};
  std::string FResumeSessionID;
  std::string FResumeTicket;
  std::atomic<bool> FHostElevated{false};
  struct TAwaitingKey {
    int64_t ArrivedMs;
    uint32_t Epoch;
    TBytes Data;
  };
  std::deque<TAwaitingKey> FAwaitingKey;  // under FLock
  // Epoch each unacknowledged reliable envelope was last sealed with, by topic and sequence
  // (under FLock).
  std::map<TqxTopicID, std::map<uint64_t, uint32_t>> FSealedEpochs;
};

}  // namespace qx
