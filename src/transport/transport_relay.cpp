/*
 * Implements the relay transport: envelopes go to the gateway by signed POSTs to "publish" and
 * come back from long-polled "poll" requests. Open starts a poll thread per generation; it loops
 * posting polls, delivers the returned envelopes to the message callback and waits with jittered,
 * doubling backoff after failures, ending when terminated, closed or outdated by a newer Open.
 * Send posts synchronously, SendQueued queues for a sender thread started on demand, and both
 * drain the same queue through TakeBatch, PostBatch and FinishItems under FLock. Every thread runs
 * from a process-wide registry, so WaitForRelayPollThreads can wait for and join them. The side
 * requests are one-shot signed posts whose refusals get a clock-skew hint.
 */
#include "transport/transport_relay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>
#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include "core/platform.h"
#include "crypto/crypto.h"
#include "protocol/control.h"
#include "utils/base64.h"
#include "utils/date_utils.h"
#include "utils/hash.h"
#include "utils/request_signing.h"
#include "utils/unicode.h"

namespace qx {

namespace {

// Short limits for one-shot side requests, unlike the long poll.
constexpr int kSideConnectTimeoutMs = 5000;
// Deliveries to the message callback running on this thread.
thread_local int tDispatching = 0;
constexpr int kSideResponseTimeoutMs = 10000;

// Never 0, so FLastCycleTick at 0 means no poll cycle has finished yet (GetStatistics then reports
// -1).
uint64_t SystemTickMs() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return std::max<uint64_t>(1, static_cast<uint64_t>(ms.count()));
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point AStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - AStart).count();
}

// The first ACount characters (code points) of a UTF-8 text.
std::string FirstCharacters(const std::string& AText, size_t ACount) {
  // Each step passes one lead byte and all following continuation bytes (10xxxxxx), so a
  // multi-byte character is never cut; e.g. a two-byte "é" with ACount 1 yields both bytes.
  size_t at = 0, n = 0;
  while (at < AText.size() && n < ACount) {
    ++at;
    while (at < AText.size() && (static_cast<uint8_t>(AText[at]) & 0xC0) == 0x80) ++at;
    ++n;
  }
  return AText.substr(0, at);
}

// Trims only space, tab, CR and LF.
std::string Trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string WithSlash(const std::string& AUrl) { return !AUrl.empty() && AUrl.back() == '/' ? AUrl : AUrl + "/"; }

// Content-Type always comes first: PostRequest inserts its peer header at index 1. Without an API
// key the request goes unsigned; with one, the hash covers "/" + APath, the secret and the same
// timestamp sent in the header.
TqxHttpHeaders SignedHeaders(const std::string& APath, const std::string& AApiKey, const std::string& AApiSecret) {
  TqxHttpHeaders h{{"Content-Type", "application/json; charset=utf-8"}};
  if (!AApiKey.empty()) {
    const std::string timestamp = RequestTimestamp();
    h.emplace_back("key", AApiKey);
    h.emplace_back("timestamp", timestamp);
    h.emplace_back("hash", RequestHash("/" + APath, AApiSecret, timestamp));
  }
  return h;
}

// nullptr whenever the parser reports failure, so callers treat an unparsable answer like a
// missing one.
PJSON ParseBody(const TBytes& ABody) {
  bool ok = false;
  PJSON v = ParseJSONText(std::string_view(reinterpret_cast<const char*>(ABody.data()), ABody.size()), ok);
  return ok ? v : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------

void TqxLightEvent::Set() {
  {
    // The flag changes under the lock and the waiter's predicate reads it under the same lock, so
    // notifying after unlocking loses no wake-up.
    std::lock_guard<std::mutex> lock(FLock);
    FSet = true;
  }
  FChanged.notify_all();
}

// Only clears the flag; nobody is woken.
void TqxLightEvent::Reset() {
  std::lock_guard<std::mutex> lock(FLock);
  FSet = false;
}

bool TqxLightEvent::IsSet() {
  std::lock_guard<std::mutex> lock(FLock);
  return FSet;
}

// Wakes waiters without setting the flag, so they re-check their AWakeWhen. Taking and releasing
// the lock first means a waiter between its predicate check and its sleep cannot miss this notify.
void TqxLightEvent::Wake() {
  { std::lock_guard<std::mutex> lock(FLock); }
  FChanged.notify_all();
}

// True when the flag is set or AWakeWhen holds before the time runs out, false on time-out; a
// negative time checks once. AWakeWhen runs with FLock held, so it must not use this event.
bool TqxLightEvent::WaitFor(int AMilliseconds, const std::function<bool()>& AWakeWhen) {
  std::unique_lock<std::mutex> lock(FLock);
  return FChanged.wait_for(lock, std::chrono::milliseconds(std::max(0, AMilliseconds)),
                           [&] { return FSet || (AWakeWhen && AWakeWhen()); });
}

// ---------------------------------------------------------------------------------------

std::vector<TBytes> RelayResponseEnvelopes(const IJSONObject& AResponse) {
  // Takes the "e" bytes of each object in "envelopes"; items that are not objects and empty
  // envelopes are skipped, and a non-object answer gives an empty list.
  std::vector<TBytes> r;
  if (!AResponse.IsObject()) return r;
  PJSON list = AResponse.GetN("envelopes");
  if (!list || !list->IsArray()) return r;
  for (size_t i = 0; i < list->Length(); ++i) {
    PJSON item = list->Item(i);
    if (!item || !item->IsObject()) continue;
    TBytes data = item->GetBytes("e");
    if (!data.empty()) r.push_back(std::move(data));
  }
  return r;
}

// ---------------------------------------------------------------------------------------

TqxRelayPollThread::TqxRelayPollThread(TqxRelayTransport* AOwner, std::shared_ptr<IqxRemoteTransport> AOwnerRef,
                                       int64_t AGeneration)
    : FOwner(AOwner), FOwnerRef(std::move(AOwnerRef)), FGeneration(AGeneration) {}

namespace {
// Every poll thread, joinable: running ones by id, ended ones until someone joins them.
struct TPollThreads {
  // Guards Running and Finished; Ended is notified each time a thread moves from one to the other.
  std::mutex Lock;
  std::condition_variable Ended;
  std::map<std::thread::id, std::thread> Running;
  std::vector<std::thread> Finished;
};

// Never destroyed: joinable threads in a static's destructor would end the program.
TPollThreads& PollThreads() {
  static auto* threads = new TPollThreads;
  return *threads;
}

void JoinAll(std::vector<std::thread>& AThreads) {
  for (auto& t : AThreads) t.join();
}
}  // namespace

// True when no registry thread is running before the time-out; either way, the threads that have
// ended so far are joined outside the lock.
bool WaitForRelayPollThreads(int AMilliseconds) {
  TPollThreads& all = PollThreads();
  std::vector<std::thread> finished;
  bool ended;
  {
    std::unique_lock<std::mutex> lock(all.Lock);
    ended = all.Ended.wait_for(lock, std::chrono::milliseconds(std::max(0, AMilliseconds)),
                               [&] { return all.Running.empty(); });
    finished.swap(all.Finished);
  }
  JoinAll(finished);
  return ended;
}

namespace {
// Starts ABody on a thread of the registry; ABody keeps alive what it uses.
void StartRelayThread(std::function<void()> ABody) {
  // Each start also joins threads that ended earlier, so Finished does not grow without bound.
  TPollThreads& all = PollThreads();
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(all.Lock);
    finished.swap(all.Finished);
    // Registered under the lock, so the thread finds itself when it ends.
    std::thread t([body = std::move(ABody)]() mutable {
      body();
      // Releases the captured shared pointers before the thread files itself as ended, so once
      // Running is empty nothing a body kept alive is still held by a registry thread.
      body = nullptr;
      TPollThreads& list = PollThreads();
      std::lock_guard<std::mutex> done(list.Lock);
      auto it = list.Running.find(std::this_thread::get_id());
      // A thread cannot join itself, so it hands its own std::thread object to Finished for a
      // later caller to join.
      list.Finished.push_back(std::move(it->second));
      list.Running.erase(it);
      list.Ended.notify_all();
    });
    const std::thread::id id = t.get_id();
    all.Running.emplace(id, std::move(t));
  }
  JoinAll(finished);
}
}  // namespace

void TqxRelayPollThread::Start() {
  // The captured shared pointer keeps the poll thread object alive while Execute runs.
  StartRelayThread([self = shared_from_this()] { self->Execute(); });
}

// Order: flag first, then wake the backoff wait, then abort the poll request in flight.
// FClientLock keeps Execute from swapping or dropping the client meanwhile.
void TqxRelayPollThread::Terminate() {
  FTerminated.store(true);
  FOwner->FStopEvent.Wake();
  std::lock_guard<std::mutex> lock(FClientLock);
  if (FClient) FClient->Abort();
}

void TqxRelayPollThread::Execute() {
  SetCurrentThreadName("qxRelayPoll");
  TqxRelayTransport& t = *FOwner;
  // Its own client, apart from FSendClient: a client runs one request at a time, and a long poll
  // would hold up sends.
  PqxHttpClient client = t.NewClient();
  {
    std::lock_guard<std::mutex> lock(FClientLock);
    FClient = client;
  }
  while (!Terminated()) {
    // The gateway may hold the poll for pollSeconds, so the HTTP limit is 10 s more; e.g. 25 s
    // gives 35000 ms.
    const int pollSeconds = t.GetPollSeconds();
    PJSON body = NewJSONObject();
    body->PutS("peer", t.GetPeerID());
    body->PutI("waitSeconds", pollSeconds);
    t.NotePollPhase("Anfrage");
    TqxRelayTransport::TPostResult result;
    // A throw while building or posting counts as a failed poll with status 0.
    try {
      result = t.PostRequest(*client, "poll", body->AsJSON(), (pollSeconds + 10) * 1000);
    } catch (const std::exception&) {
      result = TqxRelayTransport::TPostResult();
    }
    ++t.FPolls;
    t.NotePollPhase("Zustellen");
    t.FLastCycleTick.store(SystemTickMs());
    // Stops without touching the state once terminated, closed, or replaced by a newer Open (a
    // different generation).
    if (Terminated() || t.GetState() == tsClosed || t.FGeneration.load() != FGeneration) break;

    if (result.Ok) {
      TqxTransportState old = tsClosed;
      // Succeeds only for the current generation and a real change, so a reconnect is counted
      // once, on the step from reconnecting to open.
      if (t.SetState(tsOpen, std::string(), &old, FGeneration) && old == tsReconnecting) ++t.FReconnects;
      t.FBackoffMs.store(t.GetInitialBackoffMs());
      try {
        // Envelopes are delivered on this thread before the next poll is sent.
        t.DeliverResponse(result.Value);
      } catch (const std::exception& e) {
        ++t.FDispatchFailures;
        t.NotifyState("Empfänger-Callback hat eine Ausnahme ausgelöst: " + ExceptionClassName(e) + ": " + e.what());
      }
    } else {
      ++t.FFailures;
      t.SetState(tsReconnecting, Format("Poll fehlgeschlagen (HTTP %d), neuer Versuch mit Backoff.", result.Status),
                 nullptr, FGeneration);
      // True when Close set the stop event or Terminate flagged this thread; either ends the loop,
      // while a time-out polls again.
      if (t.FStopEvent.WaitFor(t.NextBackoffDelay(), [this] { return Terminated(); })) break;
    }
  }
  // Clears the transport's FThread only if it still points to this thread, not to one started by a
  // later Open.
  t.PollThreadFinished(this);
  {
    std::lock_guard<std::mutex> lock(FClientLock);
    FClient.reset();
  }
  client.reset();
  // Last: this may free the transport (FOwner stays set: Close may still be calling Terminate).
  FOwnerRef.reset();
}

// ---------------------------------------------------------------------------------------

TqxRelayTransport::TqxRelayTransport(int APollSeconds, TqxHttpClientFactory AClientFactory)
    : FPollSeconds(APollSeconds), FClientFactory(std::move(AClientFactory)) {}

TqxRelayTransport::~TqxRelayTransport() = default;

PqxHttpClient TqxRelayTransport::NewClient() {
  // A missing factory or a null result both fall back to the process-wide NewHttpClient.
  PqxHttpClient c = FClientFactory ? FClientFactory() : nullptr;
  return c ? c : NewHttpClient();
}

void TqxRelayTransport::Open(const std::string& AEndpoint, const TqxPeerID& APeerID) {
  // The strong reference goes to the poll thread, which keeps the transport alive until Execute
  // ends.
  std::shared_ptr<IqxRemoteTransport> self = weak_from_this().lock();
  if (!self) throw EqxRemote("TqxRelayTransport muss mit std::make_shared erzeugt werden.");
  PqxHttpClient client = NewClient();
  std::shared_ptr<TqxRelayPollThread> thread;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    // Open on a transport that is not closed changes nothing, not even the endpoint or peer.
    if (FState != tsClosed) return;
    {
      std::lock_guard<std::mutex> info(FInfoLock);
      FEndpoint = AEndpoint;
      FPeerID = APeerID;
      FSendClient = client;
    }
    FStopEvent.Reset();
    FBackoffMs.store(GetInitialBackoffMs());
    FState = tsConnecting;
    // Each Open starts a new generation, so threads and state changes from an earlier Open can
    // tell they are stale.
    const int64_t generation = ++FGeneration;
    thread = std::make_shared<TqxRelayPollThread>(this, self, generation);
    FThread = thread;
  }
  // Callback outside FStateLock, so it may call GetState or other locking methods.
  CallStateCallback(tsConnecting, std::string());
  thread->Start();
}

void TqxRelayTransport::Close() {
  // Queued envelopes get up to kCloseFlushMs to go out while the transport is still open.
  FlushQueued(kCloseFlushMs);
  std::shared_ptr<TqxRelayPollThread> thread;
  TqxTransportState old;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    thread = std::move(FThread);
    FThread.reset();
    old = FState;
    FState = tsClosed;
  }
  // Set, not Wake: the flag stays on, so every later backoff wait of the old poll thread returns
  // at once until Open resets it.
  FStopEvent.Set();
  if (thread) thread->Terminate();
  // Whatever the flush left is failed, and its OnFailed callbacks run.
  FailQueued("Der Transport ist nicht offen.");
  if (old != tsClosed) CallStateCallback(tsClosed, std::string());
  // Clearing under FDispatchLock waits for a delivery running on another thread; the mutex is
  // recursive, so Close from inside a callback on the same thread does not deadlock.
  std::lock_guard<std::recursive_mutex> lock(FDispatchLock);
  FOnMessage = nullptr;
  FOnStateChanged = nullptr;
}

TqxTransportState TqxRelayTransport::GetState() {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FState;
}

bool TqxRelayTransport::IsOpen() {
  TqxTransportState s = GetState();
  return s == tsConnecting || s == tsOpen || s == tsReconnecting;
}

// A generation of 0 or less skips the generation check. AOld gets the state before any check, even
// when false is returned; true means the state changed and the callback ran.
bool TqxRelayTransport::SetState(TqxTransportState AState, const std::string& AReason, TqxTransportState* AOld,
                                 int64_t AGeneration) {
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (AOld) *AOld = FState;
    if (AGeneration > 0 && AGeneration != FGeneration.load()) return false;
    // Nothing but Open leaves tsClosed: a late poll must not revive a closed transport.
    if (FState == AState || (FState == tsClosed && AState != tsConnecting)) return false;
    FState = AState;
  }
  CallStateCallback(AState, AReason);
  return true;
}

// Re-reports the unchanged current state with a message, such as a send profile or a callback
// failure.
void TqxRelayTransport::NotifyState(const std::string& AReason) { CallStateCallback(GetState(), AReason); }

// Exceptions from the callback are counted and not passed on, so a failing callback cannot end the
// poll or send thread.
void TqxRelayTransport::CallStateCallback(TqxTransportState AState, const std::string& AReason) {
  std::lock_guard<std::recursive_mutex> lock(FDispatchLock);
  // A copy, so the callback may replace itself.
  TqxTransportStateEvent callback = FOnStateChanged;
  if (!callback) return;
  try {
    callback(AState, AReason);
  } catch (...) {
    ++FDispatchFailures;
  }
}

void TqxRelayTransport::SetOnMessage(TqxTransportMessageEvent AEvent) {
  std::lock_guard<std::recursive_mutex> lock(FDispatchLock);
  FOnMessage = std::move(AEvent);
}

void TqxRelayTransport::SetOnStateChanged(TqxTransportStateEvent AEvent) {
  std::lock_guard<std::recursive_mutex> lock(FDispatchLock);
  FOnStateChanged = std::move(AEvent);
}

std::string TqxRelayTransport::GetEndpoint() {
  std::lock_guard<std::mutex> lock(FInfoLock);
  return FEndpoint;
}

TqxPeerID TqxRelayTransport::GetPeerID() {
  std::lock_guard<std::mutex> lock(FInfoLock);
  return FPeerID;
}

void TqxRelayTransport::SetCredentials(const std::string& AKey, const std::string& ASecret) {
  std::lock_guard<std::mutex> lock(FInfoLock);
  FApiKey = AKey;
  FApiSecret = ASecret;
}

void TqxRelayTransport::NotePollPhase(const std::string& APhase) {
  std::lock_guard<std::mutex> lock(FInfoLock);
  FPollPhase = APhase;
}

std::string TqxRelayTransport::GetPollPhase() {
  std::lock_guard<std::mutex> lock(FInfoLock);
  return FPollPhase;
}

void TqxRelayTransport::PollThreadFinished(TqxRelayPollThread* AThread) {
  std::lock_guard<std::mutex> lock(FStateLock);
  if (FThread.get() == AThread) FThread.reset();
}

// Returns d plus a random 0..d/2 and doubles the stored value up to kMaxBackoffMs; e.g. d = 1000
// gives 1000 to 1500 ms now and 2000 next time. The generator is per thread, so it needs no lock.
int TqxRelayTransport::NextBackoffDelay() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  const int d = FBackoffMs.load();
  const int delay = d + static_cast<int>(rng() % static_cast<unsigned>(d / 2 + 1));
  FBackoffMs.store(std::min(2 * d, kMaxBackoffMs));
  return delay;
}

size_t TqxRelayTransport::GetQueueLength() {
  std::lock_guard<std::mutex> lock(FQueueLock);
  return FQueue.size();
}

// Sums the timings; every kSendProfileInterval-th call returns one summary with averages per POST
// and starts over, while other calls return "".
std::string TqxRelayTransport::NoteSendProfile(int64_t ABodyMs, int64_t APostMs, int64_t AEnvelopes) {
  std::lock_guard<std::mutex> lock(FProfileLock);
  FSendBodyMs += ABodyMs;
  FSendPostMs += APostMs;
  FSendProfileEnvelopes += AEnvelopes;
  if (++FSendProfileCount < kSendProfileInterval) return std::string();
  const double n = static_cast<double>(FSendProfileCount);
  std::string text =
      Format("Sendeprofil: %d POSTs mit %d Nachrichten, Umschlag/Base64 %.1f s, POST %.1f s (je POST %.0f + %.0f ms).",
             FSendProfileCount, FSendProfileEnvelopes, FSendBodyMs / 1000.0, FSendPostMs / 1000.0, FSendBodyMs / n,
             FSendPostMs / n);
  FSendBodyMs = FSendPostMs = FSendProfileCount = FSendProfileEnvelopes = 0;
  return text;
}

PJSON TqxRelayTransport::GetStatistics() {
  // The counters are read one by one without a common lock, so the numbers can come from slightly
  // different moments.
  const uint64_t last = FLastCycleTick.load();
  PJSON r = NewJSONObject();
  r->PutS("kind", "relay");
  r->PutS("endpoint", GetEndpoint());
  r->PutI("dispatchFailures", FDispatchFailures.load());
  r->PutS("state", TransportStateText(GetState()));
  r->PutI("sent", FSent.load());
  r->PutI("posts", FPosts.load());
  r->PutI("received", FReceived.load());
  r->PutI("polls", FPolls.load());
  r->PutI("failures", FFailures.load());
  r->PutI("reconnects", FReconnects.load());
  r->PutI("queued", static_cast<int64_t>(GetQueuedPending()));
  r->PutI("pollSeconds", GetPollSeconds());
  r->PutS("pollPhase", GetPollPhase());
  r->PutI("pollCycleAgeMs", last == 0 ? -1 : static_cast<int64_t>(SystemTickMs() - last));
  std::lock_guard<std::mutex> lock(FInfoLock);
  r->PutI("lastStatus", FLastStatus);
  return r;
}

std::string TqxRelayTransport::Url(const std::string& APath) { return WithSlash(GetEndpoint()) + APath; }

// Reads credentials, peer and proof settings once under FInfoLock, then signs outside it. Ok is
// set only for a 2xx answer with parseable JSON; Status 0 means no answer arrived, and a non-2xx
// body is kept as text up to 400 characters.
TqxRelayTransport::TPostResult TqxRelayTransport::PostRequest(IqxHttpClient& AClient, const std::string& APath,
                                                              const std::string& ABody, int ATimeoutMs) {
  std::string peer, key, secret;
  PqxRemoteCrypto proofCrypto;
  PqxDeviceIdentity proofIdentity;
  {
    std::lock_guard<std::mutex> lock(FInfoLock);
    peer = FPeerID;
    key = FApiKey;
    secret = FApiSecret;
    proofCrypto = FProofCrypto;
    proofIdentity = FProofIdentity;
  }
  TqxHttpHeaders headers = SignedHeaders(APath, key, secret);
  // The peer header goes second, right after Content-Type.
  headers.insert(headers.begin() + 1, {"X-qx-Peer", peer});
  const TBytes body = BytesOf(ABody);
  // The peer proof is added only when SetPeerProof gave both a crypto object and an identity; it
  // signs the method, path, peer, timestamp and exact body bytes.
  if (proofCrypto && proofIdentity) {
    const std::string timestamp = RequestTimestamp();
    const TBytes proof = proofCrypto->Sign(proofIdentity, PeerProofBytes("POST", "/" + APath, peer, timestamp, body));
    headers.emplace_back(std::string(PeerProofTimeHeader), timestamp);
    headers.emplace_back(std::string(PeerProofHeader), Base64Encode(proof));
  }
  TqxHttpResponse response;
  std::string error;
  TPostResult r;
  // The result carries its own status and text: the sender and the poll thread post
  // concurrently, so the shared "last" fields are for statistics only.
  if (!AClient.TryPost(Url(APath), headers, body, std::min(ATimeoutMs, kMaxConnectTimeoutMs), ATimeoutMs, response,
                       error)) {
    r.Status = 0;
    r.Text = error;
  } else {
    r.Status = response.Status;
    if (response.Status >= 200 && response.Status <= 299) {
      r.Value = ParseBody(response.Body);
      // A 2xx answer whose body does not parse keeps its status but has Ok false and an empty
      // Text.
      r.Ok = r.Value != nullptr;
    } else {
      r.Text = FirstCharacters(TextOf(response.Body), 400);
    }
  }
  std::lock_guard<std::mutex> lock(FInfoLock);
  FLastStatus = r.Status;
  FLastResponseText = r.Text;
  return r;
}

void TqxRelayTransport::SetPeerProof(PqxRemoteCrypto ACrypto, PqxDeviceIdentity AIdentity) {
  std::lock_guard<std::mutex> lock(FInfoLock);
  FProofCrypto = std::move(ACrypto);
  FProofIdentity = std::move(AIdentity);
}

// Blocks until the envelope is posted or failed. The caller posts itself whenever it gets FLock,
// and its item may instead go out in another poster's batch; an error from FinishItems is thrown
// here.
void TqxRelayTransport::Send(const TBytes& AData) {
  if (!IsOpen()) throw EqxRemoteTransport("Der Transport ist nicht offen.");
  auto item = std::make_shared<TqxRelaySendItem>(AData);
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    FQueue.push_back(item);
  }
  auto isDone = [&] {
    std::lock_guard<std::mutex> lock(FQueueLock);
    return item->Done;
  };
  for (;;) {
    // Reset comes before the done check, so a Set from FinishItems after the check is not lost.
    item->Event.Reset();
    if (isDone()) break;
    // When another thread is posting, this one waits briefly; PostNextBatch sets the front item's
    // event after each post, so the next waiter tries at once.
    std::unique_lock<std::mutex> held(FLock, std::try_to_lock);
    if (!held) {
      item->Event.WaitFor(kSenderRecheckMs);
      continue;
    }
    // If the item was finished in the meantime, nothing is taken; the call only releases FLock and
    // wakes the next waiter.
    PostNextBatch(std::move(held), !isDone());
  }
  std::string error;
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    error = item->Error;
  }
  if (!error.empty()) throw EqxRemoteTransport(error);
}

// Takes the longest prefix of the queue within kMaxBatchBytes; the first item is always taken,
// even when larger. E.g. with a limit of 1000 and sizes 600, 300, 200, the first two (900 bytes)
// go and 200 waits.
std::vector<PqxRelaySendItem> TqxRelayTransport::TakeBatch() {
  std::vector<PqxRelaySendItem> taken;
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    size_t count = 0, bytes = 0;
    for (const auto& item : FQueue) {
      if (count > 0 && bytes + item->Data.size() > kMaxBatchBytes) break;
      bytes += item->Data.size();
      ++count;
    }
    taken.assign(FQueue.begin(), FQueue.begin() + static_cast<ptrdiff_t>(count));
    FQueue.erase(FQueue.begin(), FQueue.begin() + static_cast<ptrdiff_t>(count));
    for (const auto& item : taken)
      if (item->Queued) FQueuedBytes -= item->Data.size();
  }
  // Queue space was freed, which SendQueued may be waiting for.
  FQueueChanged.notify_all();
  // Asked only now (under FLock, after the previous batch's failures were reported).
  std::vector<PqxRelaySendItem> batch, kept;
  for (const auto& item : taken)
    (item->Queued && item->How.InOrder && !item->How.InOrder() ? kept : batch).push_back(item);
  if (!kept.empty()) FinishItems(kept, TqxQueuedSend::KeptBackText);
  return batch;
}

// Marks each item done with AError and wakes its waiter; queued items then report failures through
// OnFailed and are taken off FQueuedPending.
void TqxRelayTransport::FinishItems(const std::vector<PqxRelaySendItem>& AItems, const std::string& AError) {
  std::vector<PqxRelaySendItem> failed;
  size_t queuedDone = 0;
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    for (const auto& item : AItems) {
      item->Error = AError;
      item->Done = true;
      item->Event.Set();
      if (!item->Queued) continue;
      ++queuedDone;
      if (!AError.empty()) failed.push_back(item);
    }
  }
  // Counted done only after their failures were heard: whoever waits for nothing pending
  // (Close) then sees the channels' marks.
  for (const auto& item : failed)
    if (item->How.OnFailed) item->How.OnFailed(AError);
  if (queuedDone == 0) return;
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    FQueuedPending -= queuedDone;
  }
  FQueueChanged.notify_all();
}

void TqxRelayTransport::SendQueued(const TBytes& AData, TqxQueuedSend AHow) {
  // Returns once the envelope is queued; its outcome reaches only the OnFailed callback.
  if (!IsOpen()) throw EqxRemoteTransport("Der Transport ist nicht offen.");
  auto item = std::make_shared<TqxRelaySendItem>(AData, std::move(AHow));
  bool start = false;
  {
    std::unique_lock<std::mutex> lock(FQueueLock);
    // A full queue holds its sender back, but never a delivery callback: the sender thread
    // may need the delivery lock it holds to drain the queue.
    if (std::this_thread::get_id() != FSenderThread && tDispatching == 0)
      FQueueChanged.wait_for(lock, std::chrono::milliseconds(kPublishTimeoutMs),
                             [&] { return FQueuedBytes <= kMaxQueuedBytes || !FSenderRunning; });
    FQueue.push_back(item);
    FQueuedBytes += item->Data.size();
    ++FQueuedPending;
    // The flag is set under FQueueLock, so exactly one call starts a sender while none is running.
    if (!FSenderRunning) start = FSenderRunning = true;
  }
  FQueueChanged.notify_all();
  if (start) StartRelayThread([self = shared_from_this()] { self->RunSender(); });
}

// Posts while queued envelopes wait; ends after a second without any.
void TqxRelayTransport::RunSender() {
  SetCurrentThreadName("qxRelaySend");
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    // Recorded so SendQueued and FlushQueued called on this thread never wait for themselves.
    FSenderThread = std::this_thread::get_id();
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(FQueueLock);
      // Only queued items keep the sender going; Send items are posted by their own callers.
      auto waiting = [&] {
        for (const auto& item : FQueue)
          if (item->Queued) return true;
        return false;
      };
      // After a second with nothing queued, FSenderRunning is cleared under FQueueLock, so a
      // SendQueued that runs later starts a new sender and no queued item is left without one.
      if (!FQueueChanged.wait_for(lock, std::chrono::seconds(1), waiting)) {
        FSenderRunning = false;
        FSenderThread = std::thread::id();
        lock.unlock();
        FQueueChanged.notify_all();
        return;
      }
    }
    // While the transport is not open, queued items are failed instead of posted.
    if (!IsOpen()) {
      FailQueued("Der Transport ist nicht offen.");
      continue;
    }
    // Unlike Send, the sender blocks until it gets FLock.
    PostNextBatch(std::unique_lock<std::mutex>(FLock), true);
  }
}

// Posts with FLock held (passed in as AHeld), then releases it before the profile message and
// deliveries, so callbacks can send without deadlocking.
void TqxRelayTransport::PostNextBatch(std::unique_lock<std::mutex> AHeld, bool ATake) {
  PJSON response;
  std::string profile;
  if (ATake) {
    std::vector<PqxRelaySendItem> batch = TakeBatch();
    if (!batch.empty()) PostBatch(batch, response, profile);
  }
  AHeld.unlock();
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    // Wakes the waiter of the new front item, so a blocked Send tries for FLock at once.
    if (!FQueue.empty()) FQueue.front()->Event.Set();
  }
  if (!profile.empty()) NotifyState(profile);
  if (response) DeliverResponse(response);
}

void TqxRelayTransport::FlushQueued(int AMilliseconds) {
  std::unique_lock<std::mutex> lock(FQueueLock);
  // The sender would wait for itself, so on its thread this returns at once.
  if (std::this_thread::get_id() == FSenderThread) return;
  FQueueChanged.wait_for(lock, std::chrono::milliseconds(AMilliseconds),
                         [&] { return FQueuedPending == 0 || !FSenderRunning; });
}

// Removes only queued items; Send items stay for their callers to post or see finished.
void TqxRelayTransport::FailQueued(const std::string& AError) {
  std::vector<PqxRelaySendItem> failed;
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    for (auto it = FQueue.begin(); it != FQueue.end();) {
      if (!(*it)->Queued) {
        ++it;
        continue;
      }
      FQueuedBytes -= (*it)->Data.size();
      failed.push_back(*it);
      it = FQueue.erase(it);
    }
  }
  if (!failed.empty()) FinishItems(failed, AError);
}

size_t TqxRelayTransport::GetQueuedPending() {
  std::lock_guard<std::mutex> lock(FQueueLock);
  return FQueuedPending;
}

// Posts {"peer", "envelopes": [{"e": bytes}, ...]}; a rejection or exception fails every item of
// the batch with the same text, and the answer is passed out for delivery only on success.
void TqxRelayTransport::PostBatch(const std::vector<PqxRelaySendItem>& ABatch, PJSON& AResponse,
                                  std::string& AProfile) {
  std::string error;
  PJSON response;
  try {
    PqxHttpClient client;
    {
      // FSendClient is used only by whoever holds FLock, so sends never run concurrently on it.
      std::lock_guard<std::mutex> lock(FInfoLock);
      client = FSendClient;
    }
    const auto bodyStart = std::chrono::steady_clock::now();
    PJSON body = NewJSONObject();
    body->PutS("peer", GetPeerID());
    PJSON list = NewJSONArray();
    for (const auto& item : ABatch) {
      PJSON e = NewJSONObject();
      e->PutBytes("e", item->Data);
      list->Add(e);
    }
    body->PutO("envelopes", list);
    const std::string text = body->AsJSON();
    const int64_t bodyMs = ElapsedMs(bodyStart);
    const auto postStart = std::chrono::steady_clock::now();
    TPostResult result = PostRequest(*client, "publish", text, kPublishTimeoutMs);
    const int64_t postMs = ElapsedMs(postStart);
    AProfile = NoteSendProfile(bodyMs, postMs, static_cast<int64_t>(ABatch.size()));
    if (!result.Ok)
      error = Format("Das Gateway hat die Nachricht abgelehnt (HTTP %d bei %s).%s%s", result.Status, Url("publish"),
                     "\r\n", result.Text);
    else
      response = result.Value;
  } catch (const std::exception& e) {
    error = ExceptionClassName(e) + ": " + e.what();
  }
  ++FPosts;
  if (!error.empty()) {
    ++FFailures;
    response = nullptr;
  } else {
    FSent += static_cast<int64_t>(ABatch.size());
  }
  FinishItems(ABatch, error);
  AResponse = response;
}

void TqxRelayTransport::DeliverResponse(const PJSON& AResponse) {
  if (!AResponse) return;
  // FDispatchLock is taken per envelope, so Close can slip in between deliveries of one answer.
  for (const TBytes& data : RelayResponseEnvelopes(*AResponse)) {
    ++FReceived;
    std::lock_guard<std::recursive_mutex> lock(FDispatchLock);
    // Envelopes that arrive while closed or without a callback are counted in FReceived but
    // dropped.
    if (!FOnMessage || GetState() == tsClosed) continue;
    // A copy, so the callback may replace itself.
    TqxTransportMessageEvent callback = FOnMessage;
    // Marks the thread as delivering, so SendQueued from the callback appends without waiting for
    // queue space.
    ++tDispatching;
    try {
      callback(data);
    } catch (...) {
      ++FDispatchFailures;
    }
    --tDispatching;
  }
}

// ---------------------------------------------------------------------------------------
// Side requests

std::optional<int64_t> ClockSkewSeconds(const TqxHttpResponse& AResponse, TDateTime ANowUtc) {
  const std::string date = AResponse.Header("Date");
  TDateTime server;
  if (date.empty() || !TryParseHttpDate(date, server)) return std::nullopt;
  // TDateTime values are days, so the difference times 86400 is seconds, positive when this clock
  // is ahead; e.g. local 10:10:00 against a server 10:00:00 gives +600.
  const double seconds = (ANowUtc.Value - server.Value) * 86400.0;
  return static_cast<int64_t>(std::llround(seconds));
}

std::optional<int64_t> ClockSkewSeconds(const TqxHttpResponse& AResponse) {
  return ClockSkewSeconds(AResponse, NowUtcDateTime());
}

// Three cases: a skew above 300 s names the size and direction; "Authorization failed" (trailing
// dots ignored, ASCII case-insensitive) with a known smaller skew blames the key or secret; the
// same failure without a usable Date names both causes. Any other message is only trimmed.
void AppendClockSkewHint(std::string& AMessage, std::optional<int64_t> ASkewSeconds) {
  AMessage = Trimmed(AMessage);
  std::string bare = AMessage;
  while (!bare.empty() && bare.back() == '.') bare.pop_back();
  const bool authFailure = SameTextAscii(bare, "Authorization failed");
  std::string hint;
  if (ASkewSeconds && std::llabs(*ASkewSeconds) > 300) {
    hint = Format(
        "Ursache: Die Uhr dieses PCs geht %s %s (verglichen mit dem Gateway; Zeitzone dieses PCs: %s). Das Gateway "
        "nimmt eine Anmeldung nur bei höchstens 5 Minuten Abweichung an. Bitte Datum, Uhrzeit und Zeitzone dieses PCs "
        "richtigstellen (Windows-Einstellungen > Zeit und Sprache > Datum und Uhrzeit, am besten \"Uhrzeit automatisch "
        "festlegen\" einschalten) und danach erneut verbinden.",
        FormatSkewDuration(std::llabs(*ASkewSeconds)), *ASkewSeconds >= 0 ? "vor" : "nach", LocalUtcOffsetText());
  } else if (authFailure && ASkewSeconds) {
    hint = "Die Uhrzeit dieses PCs stimmt mit dem Gateway überein; API-Schlüssel oder Secret passen nicht zum Gateway.";
  } else if (authFailure) {
    hint =
        "Mögliche Ursachen: Datum, Uhrzeit oder Zeitzone dieses PCs stimmen nicht (das Gateway lässt höchstens 5 "
        "Minuten Abweichung zu), oder API-Schlüssel und Secret passen nicht zum Gateway.";
  }
  if (hint.empty()) return;
  // The message and the hint are joined with a period and one space.
  if (!AMessage.empty() && AMessage.back() != '.') AMessage += ".";
  AMessage = Trimmed(AMessage + " " + hint);
}

void AppendClockSkewHint(std::string& AMessage, const TqxHttpResponse& AResponse) {
  AppendClockSkewHint(AMessage, ClockSkewSeconds(AResponse));
}

namespace {

// Posts one signed side request; on any refusal AError is set (with the clock diagnosis
// where an answer arrived) and the result is nullptr.
PJSON SideRequest(const std::string& AGatewayUrl, const std::string& AApiKey, const std::string& AApiSecret,
                  const std::string& APath, const PJSON& ABody, std::string& AError) {
  // A fresh client per side request, with short limits, apart from the transport's own clients.
  PqxHttpClient client = NewHttpClient();
  TqxHttpResponse response;
  std::string error;
  if (!client->TryPost(WithSlash(AGatewayUrl) + APath, SignedHeaders(APath, AApiKey, AApiSecret),
                       BytesOf(ABody->AsJSON()), kSideConnectTimeoutMs, kSideResponseTimeoutMs, response, error)) {
    AError = error;
    return nullptr;
  }
  PJSON answer = ParseBody(response.Body);
  auto errorMessage = [&](std::string ADefault) {
    if (answer && answer->IsObject()) {
      std::string text = answer->GetSDefault("errorMessage", "");
      if (!text.empty()) return text;
    }
    return ADefault;
  };
  // Failed status or unparsable body: the body's errorMessage wins, else a text with the HTTP
  // status.
  if (response.Status < 200 || response.Status > 299 || !answer) {
    AError = errorMessage(Format("Gateway antwortet mit HTTP %d.", response.Status));
    AppendClockSkewHint(AError, response);
    return nullptr;
  }
  // A 2xx answer still counts as refused unless it is an object with success true.
  if (!answer->IsObject() || !answer->GetBDefault("success", false)) {
    AError = errorMessage("Das Gateway hat die Anfrage abgelehnt.");
    AppendClockSkewHint(AError, response);
    return nullptr;
  }
  return answer;
}

}  // namespace

bool TqxRelayTransport::FetchGatewayKey(const std::string& AGatewayUrl, const std::string& AApiKey,
                                        const std::string& AApiSecret, TBytes& AKey, std::string& AError) {
  AKey.clear();
  AError.clear();
  if (AApiKey.empty() || AApiSecret.empty()) {
    AError = "Ohne API-Zugang lässt sich der Schlüssel des Gateways nicht prüfen.";
    return false;
  }
  // A fresh random nonce per call: the gateway must echo it and prove it with a value computed
  // from its key, the nonce and the shared secret.
  const std::string nonce = HexText(RandomBytes(32));
  PJSON body = NewJSONObject();
  body->PutS("nonce", nonce);
  PJSON answer = SideRequest(AGatewayUrl, AApiKey, AApiSecret, "gatewaykey", body, AError);
  if (!answer) return false;
  const std::string key = answer->GetSDefault("gatewayKey", "");
  if (key.empty()) {
    AError = "Das Gateway hat keinen öffentlichen Schlüssel geliefert.";
    return false;
  }
  if (answer->GetSDefault("nonce", "") != nonce) {
    AError = "Das Gateway hat eine andere Nonce zurückgegeben als angefragt.";
    return false;
  }
  // The received proof is lowercased before the comparison, so hex in either case matches.
  if (!SecureBytesEqual(BytesOf(AsciiLower(answer->GetSDefault("proof", ""))),
                        BytesOf(GatewayProof(key, nonce, AApiSecret)))) {
    AError =
        "Der Nachweis des Gateways stimmt nicht. Entweder passt das ApiSecret nicht, oder die Gegenstelle ist nicht "
        "das erwartete Gateway.";
    return false;
  }
  // The key arrives as Base64 text; an empty result means it could not be read.
  AKey = KeyFromBase64Text(key);
  if (AKey.empty()) {
    AError = "Der öffentliche Schlüssel des Gateways ist unlesbar.";
    return false;
  }
  return true;
}

bool TqxRelayTransport::QuitHost(const std::string& AGatewayUrl, const std::string& AApiKey,
                                 const std::string& AApiSecret, const std::string& AUser,
                                 const std::string& AOperatorSecret, const TqxSessionID& ASessionID,
                                 std::string& AError) {
  AError.clear();
  if (AApiKey.empty() || AApiSecret.empty()) {
    AError = "Es ist kein API-Zugang zum Gateway eingestellt (Schlüssel und Secret).";
    return false;
  }
  PJSON body = NewJSONObject();
  body->PutS("user", AUser);
  body->PutS("secret", AOperatorSecret);
  body->PutS("session", ASessionID);
  // True only when the gateway answered with success.
  return SideRequest(AGatewayUrl, AApiKey, AApiSecret, "quithost", body, AError) != nullptr;
}

bool TqxRelayTransport::QuerySessions(const std::string& AGatewayUrl, const std::string& AApiKey,
                                      const std::string& AApiSecret, const std::string& AUser,
                                      const std::string& AOperatorSecret, PJSON& ASessions, std::string& AError) {
  AError.clear();
  ASessions = nullptr;
  if (AApiKey.empty() || AApiSecret.empty()) {
    AError = "Es ist kein API-Zugang zum Gateway eingestellt (Schlüssel und Secret).";
    return false;
  }
  PJSON body = NewJSONObject();
  body->PutS("user", AUser);
  body->PutS("secret", AOperatorSecret);
  PJSON answer = SideRequest(AGatewayUrl, AApiKey, AApiSecret, "sessions", body, AError);
  if (!answer) return false;
  PJSON sessions = answer->Get("sessions");
  // A missing or null "sessions" becomes an empty array, so on success ASessions is never null.
  ASessions = sessions && !sessions->IsNull() ? sessions : NewJSONArray();
  return true;
}

}  // namespace qx
