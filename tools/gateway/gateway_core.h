#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/intf.h"
#include "crypto/crypto.h"
#include "gateway_auth.h"
#include "protocol/control.h"
#include "protocol/envelope.h"
#include "protocol/sealer.h"

namespace qx {

// A log line as peers cannot forge it: control characters (line breaks above all) become
// "?", and an overlong line is cut.
std::string LogSafeText(std::string_view AText);
// Peer identifiers are long and the log is no place to collect them whole.
std::string ShortPeer(const std::string& APeer);

// One encoded envelope, held once for all its receivers.
using PqxSharedBytes = std::shared_ptr<const TBytes>;

enum class TqxPeerProofResult {
  ppOk,        // signed with the peer's key (or a key its request introduces) and not seen before
  ppUnbound,   // the gateway knows no key for the peer yet: nothing may be taken in its name
  ppWrongKey,  // the peer has another key
  ppReplayed,  // this proof (or one older than the peer's recent ones) was used already
  ppCrowded,   // too many peers without a session: a new one is not taken on
};
std::string PeerProofResultText(TqxPeerProofResult AResult);

// An envelope's payload may have 64 MiB; Base64 and JSON add about a third.
inline constexpr size_t RelayMaxBodyBytes = 96u << 20;
// The body a request to APath may have (0: no such route). A peer the gateway knows no key
// of (AKnownPeer false) can only introduce itself with "register" or "join".
size_t RelayBodyLimit(const std::string& APath, bool AKnownPeer);
// Keys of the "register" and "join" envelopes that APeer sends in one publish request.
std::vector<TBytes> IntroducedKeys(const std::vector<TBytes>& AEnvelopes, const TqxPeerID& APeer);

// How an operator log-in came out.
enum class TqxOperatorCheck { ocOk, ocWrong, ocThrottled };

struct TqxGatewayOptions {
  int LeaseSeconds = 90;                         // a peer that does not poll for this long is gone
  int ClaimValidityMinutes = 720;                // role claims are valid from a minute ago for this long
  int HandoverSeconds = 180;                     // how long a resume ticket stays valid
  bool RequireOperator = false;                  // joining needs a known operator user and secret
  std::map<std::string, std::string> Operators;  // user -> secret hash (HashOperatorSecret)
  size_t LossyQueueLimit = 32;                   // conflated envelopes kept per receiver (oldest dropped)
  size_t QueueByteLimit = 64u << 20;             // a receiver this far behind is closed with crBackPressure
  size_t MaxLoosePeers = 20000;                  // peers known by key but in no session (joining, refused, left)
  // Failure budgets: burst, then one more per interval (milliseconds).
  int JoinFailuresPerAddress = 10;
  int64_t JoinLeakMsPerAddress = 10000;
  int JoinFailuresPerApiKey = 100;
  int64_t JoinLeakMsPerApiKey = 1000;
  int LoginFailuresPerAddress = 5;
  int64_t LoginLeakMsPerAddress = 20000;
  int LoginFailuresPerApiKey = 30;
  int64_t LoginLeakMsPerApiKey = 2000;
  // Both off only in tests of the host's own checks: a gateway that forwards whatever a member
  // publishes, and one that may grant a joining technician another role than he asked for.
  bool CheckPublishRoles = true;
  std::function<TqxRemoteRole(TqxRemoteRole ARequested)> GrantRole;
};

// The relay's routing and membership logic, independent of how envelopes travel: peers
// publish encoded envelopes, the core checks and routes them and queues what each peer
// is to receive. Thread-safe.
class TqxGatewayCore {
 public:
  TqxGatewayCore(PqxRemoteCrypto ACrypto, PqxDeviceIdentity AIdentity, std::shared_ptr<IqxRemoteClock> AClock,
                 std::shared_ptr<IqxRemoteLog> ALog, TqxGatewayOptions AOptions);

  // One envelope published by the peer named in the request. Empty result: accepted;
  // otherwise why it was dropped.
  // AApiKey names the API access the request was signed with, for the log.
  // AAddress: the client's address, for the log and the join limits.
  // AConsoleOperator: the operator logged in to the browser console that sent it (already
  // checked); a join then needs no operator secret and is made in that operator's name.
  std::string Publish(const TqxPeerID& AHeaderPeer, const TBytes& AData, const std::string& AApiKey = std::string(),
                      const std::string& AAddress = std::string(), const std::string& AConsoleOperator = std::string());
  // Takes what is queued for a peer (at most about AMaxBytes, at least one envelope).
  std::vector<PqxSharedBytes> Take(const TqxPeerID& APeer, size_t AMaxBytes = SIZE_MAX);
  // The same, but only while the peer's key is still AProvenKey (the one its request was
  // proven with): a resume may have given the place to another key meanwhile.
  std::vector<PqxSharedBytes> TakeProven(const TqxPeerID& APeer, const TBytes& AProvenKey, size_t AMaxBytes);

  // Checks a request's peer proof: ASignature by the peer's key over ASigned, or by one of
  // AIntroduced (keys of "register"/"join" messages the same request carries). AStampMs is
  // the proof's own time (its window against the clock is the caller's check). A proof is
  // taken once: a peer's proofs are remembered for a while, older ones refused.
  // AProvenKey receives the key that verified.
  TqxPeerProofResult CheckPeerProof(const TqxPeerID& APeer, const TBytes& ASigned, const TBytes& ASignature,
                                    int64_t AStampMs, const std::vector<TBytes>& AIntroduced,
                                    TBytes* AProvenKey = nullptr);
  // The host of a session whose handover is granted: its successor may poll under the same
  // name with a key the gateway learns only at the resume.
  bool AwaitsSuccessor(const TqxPeerID& APeer);
  bool HasKey(const TqxPeerID& APeer);
  bool HasPending(const TqxPeerID& APeer);
  // A peer asked for its envelopes: it is alive.
  void NotePoll(const TqxPeerID& APeer);
  // Ends peers and sessions whose lease ran out, and expired handovers.
  void Tick();
  // Called (outside the lock) whenever something is queued for a peer.
  void SetOnQueued(std::function<void(const TqxPeerID&)> AEvent);
  // Called (outside the lock) after sessions, members or epochs changed.
  void SetOnChanged(std::function<void()> AEvent);
  // Called (outside the lock) with one compact JSON object per session event ("registered",
  // "joined", "left", "ended"), for scripts that must not read the log's wording.
  void SetOnSessionEvent(std::function<void(const std::string&)> AEvent);

  // Sessions and members without the queued envelopes (tickets only as hashes): what a
  // restarted gateway needs to carry its sessions on. Members count as seen at loading.
  PJSON SaveState();
  // False (and nothing changed) for a state that is not of this format.
  bool LoadState(const PJSON& AState);
  // Whether a peer proved itself with a newer time than the last SaveState knows.
  bool HasUnsavedProofs() const { return FUnsavedProofs.load(); }

  TBytes PublicKey() { return FIdentity->GetPublicKey(); }
  PJSON Sessions();
  // Asks the host of a session to quit; false when there is no such session.
  bool QuitHost(const TqxSessionID& ASessionID);
  // Without any lock of the core (hashing takes a while); failures count against the
  // address and the API key, and a source over its budget is refused unchecked.
  TqxOperatorCheck CheckOperator(const std::string& AUser, const std::string& ASecret, const std::string& AApiKey,
                                 const std::string& AAddress, int64_t* ARetrySeconds = nullptr);
  std::string SessionOfPeer(const TqxPeerID& APeer);
  int64_t DroppedLossy();
  size_t SessionCount();
  size_t PeerCount();

 private:
  struct TPeer {
    TqxPeerID Id;
    TqxSessionID Session;
    TqxRemoteRole Role = rrUnknown;
    TBytes PublicKey;
    std::string Name;
    std::string User;
    std::string ApiKey;
    int64_t LastSeenMs = 0;
    std::deque<std::pair<PqxSharedBytes, bool>> Queue;  // envelope, lossy
    size_t QueuedBytes = 0;
    bool Overflowed = false;
    // Proofs seen: by time (for forgetting) and the floor below which none is taken.
    std::set<std::pair<int64_t, TBytes>> Proofs;
    int64_t ProofHighMs = INT64_MIN;
    int64_t ProofFloorMs = INT64_MIN;
  };
  struct TSession {
    TqxSessionID Id;
    TqxPeerID Host;
    std::set<TqxPeerID> Members;  // without the host
    uint32_t Epoch = 0;
    TBytes TicketHash;  // SHA-256 of the resume ticket while a handover is granted
    std::string HandoverKind;
    int64_t HandoverDeadlineMs = 0;
  };

  void HandleControl(const TqxPeerID& ASender, const TqxRemoteEnvelope& AEnvelope);
  void HandleRegister(const TqxPeerID& ASender, const TqxRemoteEnvelope& AEnvelope, const TqxControlMessage& AMessage);
  void HandleJoin(const TqxPeerID& ASender, const TqxRemoteEnvelope& AEnvelope, const TqxControlMessage& AMessage);
  void Leave(const TqxPeerID& APeer, bool AQuiet);
  void EndSession(const TqxSessionID& ASessionID, TqxCloseReason AReason, const std::string& AText);
  TqxRoleClaim Claim(const TqxSessionID& ASession, const TqxPeerID& APeer, TqxRemoteRole ARole);
  std::vector<TqxMemberInfo> Directory(const TSession& ASession, const TqxPeerID& AExcept);
  TqxMembershipMessage Membership(const TPeer& APeer, bool AJoined, const TSession& ASession);
  void SendControl(const TqxPeerID& ATo, const TqxSessionID& ASession, const TqxControlMessage& AMessage,
                   TqxEnvelopeFlags AFlags = TqxEnvelopeFlags(), const TqxTopicID& ATopic = std::string(TopicControl));
  void Enqueue(const TqxPeerID& ATo, PqxSharedBytes AData, bool ALossy);
  std::vector<PqxSharedBytes> TakeLocked(TPeer& APeer, size_t AMaxBytes);
  size_t LoosePeers();
  // Failure sources: the client's address and the API key.
  int64_t JoinBlockedFor(int64_t ANowMs);
  void NoteJoinFailure();
  void CloseOverflowed();
  void SendError(const TqxPeerID& ATo, const std::string& AText);
  std::vector<TqxPeerID> Everyone(const TSession& ASession);
  std::string NewSessionNumber();
  // A session event's first members; nullptr when nobody listens.
  PJSON SessionEvent(const char* AEvent, const TqxSessionID& ASession);
  void Flush();

  std::mutex FLock;
  PqxRemoteCrypto FCrypto;
  PqxDeviceIdentity FIdentity;
  TqxEnvelopeSealer FSealer;
  std::shared_ptr<IqxRemoteClock> FClock;
  std::shared_ptr<IqxRemoteLog> FLog;
  TqxGatewayOptions FOptions;
  std::map<TqxPeerID, TPeer> FPeers;
  std::map<TqxSessionID, TSession> FSessions;
  std::function<void(const TqxPeerID&)> FOnQueued;
  std::function<void()> FOnChanged;
  std::function<void(const std::string&)> FOnSessionEvent;
  bool FChanged = false;
  std::vector<TqxPeerID> FOverflowed;  // receivers to close once the current step is done
  std::vector<TqxPeerID> FWoken;       // peers to wake once the lock is released
  std::vector<std::string> FLines;     // log lines to write once the lock is released
  std::vector<std::string> FEvents;    // session events to report once the lock is released
  std::string FCurrentApiKey;          // of the request being published; under FLock
  std::string FCurrentOperator;        // the console operator of that request; under FLock
  std::string FCurrentAddress;
  TBytes FCurrentKey;  // the introduced key of the envelope being handled
  // A join's operator check and limits, decided before FLock is taken.
  TqxOperatorCheck FJoinOperator = TqxOperatorCheck::ocOk;
  int64_t FJoinRetrySeconds = 0;
  TqxFailureLimiter FJoinByAddress, FJoinByApiKey, FLoginByAddress, FLoginByApiKey;
  int64_t FDroppedLossy = 0;
  std::atomic<bool> FUnsavedProofs{false};
};

}  // namespace qx
