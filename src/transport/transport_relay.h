#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/intf.h"
#include "crypto/crypto.h"
#include "transport/http_client.h"

namespace qx {

// A small event: Set wakes every waiter; a manual-reset event stays set until Reset.
class TqxLightEvent {
 public:
  void Set();
  void Reset();
  bool IsSet();
  // Wakes the waiters without setting the event, so they re-check their own conditions.
  void Wake();
  // True when the event is set (or AWakeWhen holds) within AMilliseconds.
  bool WaitFor(int AMilliseconds, const std::function<bool()>& AWakeWhen = nullptr);

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FSet = false;
};

// One envelope waiting for the POST that carries it.
class TqxRelaySendItem {
 public:
  explicit TqxRelaySendItem(TBytes AData) : Data(std::move(AData)) {}
  TqxRelaySendItem(TBytes AData, TqxQueuedSend AHow) : Data(std::move(AData)), Queued(true), How(std::move(AHow)) {}
  TBytes Data;
  bool Queued = false;  // nobody waits for it: a failure goes to How.OnFailed
  TqxQueuedSend How;
  bool Done = false;  // Done and Error are guarded by the transport's queue lock
  std::string Error;
  TqxLightEvent Event;
};
using PqxRelaySendItem = std::shared_ptr<TqxRelaySendItem>;

class TqxRelayTransport;

// The long-poll loop of one transport generation; the thread owns itself and keeps its
// transport alive until it ends.
class TqxRelayPollThread : public std::enable_shared_from_this<TqxRelayPollThread> {
 public:
  TqxRelayPollThread(TqxRelayTransport* AOwner, std::shared_ptr<IqxRemoteTransport> AOwnerRef, int64_t AGeneration);
  void Start();
  // Ends the thread soon: wakes its back-off and aborts its request in flight.
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  int64_t Generation() const { return FGeneration; }

 private:
  void Execute();

  TqxRelayTransport* FOwner;
  std::shared_ptr<IqxRemoteTransport> FOwnerRef;
  int64_t FGeneration;
  std::atomic<bool> FTerminated{false};
  std::mutex FClientLock;
  PqxHttpClient FClient;
};

// Waits until every poll thread of the process has ended (transports closed first) and
// joins them; false when some still runs after AMilliseconds. A program calls it before it
// ends, so that no poll thread is still finishing while the libraries are torn down.
bool WaitForRelayPollThreads(int AMilliseconds);

// Envelopes between host and gateway over plain HTTP(S) POSTs: batched "publish" with a
// group commit across sending threads, and a long-poll "poll" thread with back-off.
// Create it with std::make_shared: the poll thread holds a counted reference.
class TqxRelayTransport : public IqxRemoteTransport, public std::enable_shared_from_this<TqxRelayTransport> {
 public:
  static constexpr size_t kMaxBatchBytes = 0x80000;
  static constexpr int kSenderRecheckMs = 250;
  static constexpr int kPublishTimeoutMs = 20000;
  static constexpr int kMaxConnectTimeoutMs = 15000;
  static constexpr int kInitialBackoffMs = 750;
  static constexpr int kMaxBackoffMs = 15000;
  static constexpr int kSendProfileInterval = 500;
  static constexpr size_t kMaxQueuedBytes = 2 * kMaxBatchBytes;
  // How long Close lets queued envelopes go out first.
  static constexpr int kCloseFlushMs = 3000;

  // AClientFactory: where HTTP clients come from (the process default when empty).
  explicit TqxRelayTransport(int APollSeconds = 25, TqxHttpClientFactory AClientFactory = nullptr);
  ~TqxRelayTransport() override;

  void Open(const std::string& AEndpoint, const TqxPeerID& APeerID) override;
  void Close() override;
  TqxTransportState GetState() override;
  bool IsOpen() override;
  void Send(const TBytes& AData) override;
  // Queues the envelope for the transport's own sender thread and returns; waits only while
  // more than kMaxQueuedBytes of such envelopes are waiting.
  void SendQueued(const TBytes& AData, TqxQueuedSend AHow) override;
  void SetOnMessage(TqxTransportMessageEvent AEvent) override;
  void SetOnStateChanged(TqxTransportStateEvent AEvent) override;
  std::string GetEndpoint() override;
  TqxPeerID GetPeerID() override;
  PJSON GetStatistics() override;

  void SetCredentials(const std::string& AKey, const std::string& ASecret);
  // The device key every relay request is proven with (the key the peer registers or
  // joins with); without one, requests carry no peer proof and a binding gateway refuses them.
  void SetPeerProof(PqxRemoteCrypto ACrypto, PqxDeviceIdentity AIdentity);
  void NotePollPhase(const std::string& APhase);
  // Adds one POST to the send profile; every kSendProfileInterval POSTs the summary text.
  std::string NoteSendProfile(int64_t ABodyMs, int64_t APostMs, int64_t AEnvelopes);
  void PollThreadFinished(TqxRelayPollThread* AThread);

  int GetPollSeconds() const { return FPollSeconds.load(); }
  void SetPollSeconds(int AValue) { FPollSeconds.store(AValue); }
  uint64_t GetLastCycleTick() const { return FLastCycleTick.load(); }
  std::string GetPollPhase();
  bool GetStallReported() const { return FStallReported.load(); }
  void SetStallReported(bool AValue) { FStallReported.store(AValue); }
  // The back-off base a generation starts with and returns to after a successful poll.
  int GetInitialBackoffMs() const { return FInitialBackoffMs.load(); }
  void SetInitialBackoffMs(int AValue) { FInitialBackoffMs.store(AValue); }
  // The next back-off wait: the base plus up to half of it at random; the base doubles.
  int NextBackoffDelay();
  // Envelopes queued and not yet taken into a POST.
  size_t GetQueueLength();
  // Envelopes handed over with SendQueued whose POST has not ended yet.
  size_t GetQueuedPending();

  // Side requests to the gateway (a fresh client from the process default each).
  // FetchGatewayKey: the gateway's public signing key, accepted only with the proof over
  // a fresh nonce that only a holder of the API secret can give.
  static bool FetchGatewayKey(const std::string& AGatewayUrl, const std::string& AApiKey, const std::string& AApiSecret,
                              TBytes& AKey, std::string& AError);
  static bool QuitHost(const std::string& AGatewayUrl, const std::string& AApiKey, const std::string& AApiSecret,
                       const std::string& AUser, const std::string& AOperatorSecret, const TqxSessionID& ASessionID,
                       std::string& AError);
  static bool QuerySessions(const std::string& AGatewayUrl, const std::string& AApiKey, const std::string& AApiSecret,
                            const std::string& AUser, const std::string& AOperatorSecret, PJSON& ASessions,
                            std::string& AError);

 private:
  friend class TqxRelayPollThread;

  struct TPostResult {
    bool Ok = false;
    int Status = 0;
    std::string Text;  // failure detail
    PJSON Value;
  };

  PqxHttpClient NewClient();
  std::string Url(const std::string& APath);
  TPostResult PostRequest(IqxHttpClient& AClient, const std::string& APath, const std::string& ABody, int ATimeoutMs);
  // With FLock held by AHeld: the next batch from the front of the queue (when ATake), then,
  // with FLock released, the next waiting sender woken and the answer delivered (a callback
  // may send).
  void PostNextBatch(std::unique_lock<std::mutex> AHeld, bool ATake);
  std::vector<PqxRelaySendItem> TakeBatch();
  void PostBatch(const std::vector<PqxRelaySendItem>& ABatch, PJSON& AResponse, std::string& AProfile);
  // Marks items done; queued ones that failed hear of it (under FLock, before the next batch).
  void FinishItems(const std::vector<PqxRelaySendItem>& AItems, const std::string& AError);
  void RunSender();
  void FlushQueued(int AMilliseconds);
  void FailQueued(const std::string& AError);
  void DeliverResponse(const PJSON& AResponse);
  // Applies a state change under the state rules; reports it when it really changed.
  // AGeneration > 0: only while that generation is current (a poll thread's view).
  bool SetState(TqxTransportState AState, const std::string& AReason, TqxTransportState* AOld = nullptr,
                int64_t AGeneration = 0);
  void NotifyState(const std::string& AReason);
  void CallStateCallback(TqxTransportState AState, const std::string& AReason);

  std::mutex FLock;
  std::mutex FStateLock;
  std::recursive_mutex FDispatchLock;  // a callback may send, and sending may deliver
  PqxHttpClient FSendClient;
  std::mutex FQueueLock;
  std::condition_variable FQueueChanged;
  std::deque<PqxRelaySendItem> FQueue;
  size_t FQueuedBytes = 0;    // of the queued (not waited for) items in FQueue
  size_t FQueuedPending = 0;  // queued items not done yet
  bool FSenderRunning = false;
  std::thread::id FSenderThread;
  std::shared_ptr<TqxRelayPollThread> FThread;
  std::atomic<int64_t> FGeneration{0};
  std::mutex FInfoLock;  // endpoint, peer, credentials, send client, poll phase, last response
  std::string FEndpoint;
  TqxPeerID FPeerID;
  std::string FApiKey, FApiSecret;
  PqxRemoteCrypto FProofCrypto;
  PqxDeviceIdentity FProofIdentity;
  TqxTransportState FState = tsClosed;
  TqxTransportMessageEvent FOnMessage;
  TqxTransportStateEvent FOnStateChanged;
  std::atomic<uint64_t> FLastCycleTick{0};
  std::string FPollPhase;
  std::atomic<bool> FStallReported{false};
  std::mutex FProfileLock;
  int64_t FSendBodyMs = 0, FSendPostMs = 0, FSendProfileCount = 0, FSendProfileEnvelopes = 0;
  std::atomic<int> FPollSeconds;
  std::atomic<int> FBackoffMs{kInitialBackoffMs};
  std::atomic<int> FInitialBackoffMs{kInitialBackoffMs};
  TqxLightEvent FStopEvent;
  int FLastStatus = 0;
  std::string FLastResponseText;
  std::atomic<int64_t> FSent{0}, FPosts{0}, FReceived{0}, FPolls{0}, FFailures{0}, FDispatchFailures{0}, FReconnects{0};
  TqxHttpClientFactory FClientFactory;
};

// The envelopes of a "publish" or "poll" answer: each "e" of the "envelopes" array,
// decoded; elements that are not objects or decode to nothing are skipped.
std::vector<TBytes> RelayResponseEnvelopes(const IJSONObject& AResponse);

// Seconds the PC's clock is ahead of the server's (negative: behind), from the answer's
// "Date" header; none without a readable header.
std::optional<int64_t> ClockSkewSeconds(const TqxHttpResponse& AResponse);
std::optional<int64_t> ClockSkewSeconds(const TqxHttpResponse& AResponse, TDateTime ANowUtc);
// Adds the German diagnosis of a refused gateway request when the PC's clock is the
// likely cause (or clearly is not).
void AppendClockSkewHint(std::string& AMessage, const TqxHttpResponse& AResponse);
void AppendClockSkewHint(std::string& AMessage, std::optional<int64_t> ASkewSeconds);

}  // namespace qx
