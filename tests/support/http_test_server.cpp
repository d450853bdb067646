#include "http_test_server.h"

#include <httplib.h>

#include <chrono>

#ifdef _WIN32
#include "transport/win/winhttp_client.h"
#else
#include "transport/posix/curl_http_client.h"
#endif

#include "utils/unicode.h"

namespace qx::test {

namespace {
// The steady clock is monotonic, so only differences between these values mean anything.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Names are compared ignoring ASCII case and the first match wins. An absent header gives an empty
// string, which is why HasHeader exists separately.
std::string TRecordedRequest::Header(const std::string& AName) const {
  for (const auto& h : Headers)
    if (SameTextAscii(h.first, AName)) return h.second;
  return std::string();
}

bool TRecordedRequest::HasHeader(const std::string& AName) const {
  for (const auto& h : Headers)
    if (SameTextAscii(h.first, AName)) return true;
  return false;
}

struct THttpTestServer::TImpl {
  httplib::Server Server;
  std::thread Thread;
  std::mutex Lock;
  std::condition_variable Changed;
  THandler Handler;
  std::vector<TRecordedRequest> Requests;
  size_t Answered = 0;
  // Each handler records the generation when its request arrives, and is released once the number
  // has changed since then. ReleaseHeld therefore frees only answers held before the call; later
  // arrivals wait for the next call.
  uint64_t ReleaseGeneration = 0;
  bool Stopping = false;

  void Handle(const httplib::Request& AReq, httplib::Response& ARes) {
    TRecordedRequest r;
    r.Method = AReq.method;
    // target includes the query string; path is the fallback when target is empty.
    r.Path = AReq.target.empty() ? AReq.path : AReq.target;
    r.Body = AReq.body;
    for (const auto& h : AReq.headers) r.Headers.emplace_back(h.first, h.second);
    r.ArrivalMs = SteadyMs();
    THandler handler;
    uint64_t generation;
    {
      std::lock_guard<std::mutex> lock(Lock);
      Requests.push_back(r);
      // The handler is copied under the lock and run outside it. A slow handler then blocks no
      // other request, and SetHandler can be called during a request without deadlock.
      handler = Handler;
      generation = ReleaseGeneration;
    }
    // Wakes WaitForCount once the new request has been recorded.
    Changed.notify_all();
    // Without a handler, the answer is the default: 200 with "{}".
    TScriptedResponse answer = handler ? handler(r) : TScriptedResponse();
    {
      std::unique_lock<std::mutex> lock(Lock);
      // Hold takes precedence over DelayMs. Held answers wait for ReleaseHeld or Stop; delayed
      // answers end early only on Stop, because Hold is false in their predicate.
      auto released = [&] { return Stopping || (answer.Hold && ReleaseGeneration != generation); };
      if (answer.Hold)
        Changed.wait(lock, released);
      else if (answer.DelayMs > 0)
        Changed.wait_for(lock, std::chrono::milliseconds(answer.DelayMs), released);
    }
    ARes.status = answer.Status;
    // Content-Type is taken out of the headers and passed to set_content, with JSON as the
    // default. All other headers are set as given.
    std::string contentType = "application/json";
    for (const auto& h : answer.Headers) {
      if (SameTextAscii(h.first, "Content-Type"))
        contentType = h.second;
      else
        ARes.set_header(h.first.c_str(), h.second);
    }
    ARes.set_content(answer.Body, contentType.c_str());
    {
      std::lock_guard<std::mutex> lock(Lock);
      // Counted once the response has been handed to httplib, which may be before the bytes are
      // written to the socket.
      ++Answered;
    }
    Changed.notify_all();
  }
};

THttpTestServer::THttpTestServer() : FImpl(std::make_unique<TImpl>()) {
  auto* impl = FImpl.get();
  // Every client keeps its connection alive and holds a worker meanwhile: be generous.
  impl->Server.new_task_queue = [] { return new httplib::ThreadPool(48); };
  // Stop waits for idle keep-alive connections to time out: keep that short.
  impl->Server.set_keep_alive_timeout(1);
  impl->Server.set_tcp_nodelay(true);
  impl->Server.set_keep_alive_max_count(1000);
  impl->Server.set_payload_max_length(64u * 1024 * 1024);
  auto handle = [impl](const httplib::Request& AReq, httplib::Response& ARes) { impl->Handle(AReq, ARes); };
  impl->Server.Post(".*", handle);
  impl->Server.Get(".*", handle);
  FPort = impl->Server.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks on this thread until Server.stop is called.
  impl->Thread = std::thread([impl] { impl->Server.listen_after_bind(); });
  // Stop only takes effect once the accept loop runs.
  WaitUntil([impl] { return impl->Server.is_running(); }, 20000);
}

THttpTestServer::~THttpTestServer() { Stop(); }

std::string THttpTestServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(FPort); }

void THttpTestServer::SetHandler(THandler AHandler) {
  std::lock_guard<std::mutex> lock(FImpl->Lock);
  FImpl->Handler = std::move(AHandler);
}

std::vector<TRecordedRequest> THttpTestServer::Requests() {
  std::lock_guard<std::mutex> lock(FImpl->Lock);
  return FImpl->Requests;
}

std::vector<TRecordedRequest> THttpTestServer::Requests(const std::string& APath) {
  std::vector<TRecordedRequest> r;
  // Requests() already returns a copy, so moving entries out of it touches no shared state.
  for (auto& q : Requests())
    if (q.Path == APath) r.push_back(std::move(q));
  return r;
}

size_t THttpTestServer::Count(const std::string& APath) { return Requests(APath).size(); }

// Recounts under the lock on every wake-up. Paths are compared exactly, query included.
bool THttpTestServer::WaitForCount(const std::string& APath, size_t ACount, int ATimeoutMs) {
  std::unique_lock<std::mutex> lock(FImpl->Lock);
  return FImpl->Changed.wait_for(lock, std::chrono::milliseconds(ATimeoutMs), [&] {
    size_t n = 0;
    for (const auto& q : FImpl->Requests)
      if (q.Path == APath) ++n;
    return n >= ACount;
  });
}

bool THttpTestServer::WaitForAnswered(size_t ACount, int ATimeoutMs) {
  std::unique_lock<std::mutex> lock(FImpl->Lock);
  return FImpl->Changed.wait_for(lock, std::chrono::milliseconds(ATimeoutMs),
                                 [&] { return FImpl->Answered >= ACount; });
}

size_t THttpTestServer::Answered() {
  std::lock_guard<std::mutex> lock(FImpl->Lock);
  return FImpl->Answered;
}

void THttpTestServer::ReleaseHeld() {
  {
    std::lock_guard<std::mutex> lock(FImpl->Lock);
    ++FImpl->ReleaseGeneration;
  }
  FImpl->Changed.notify_all();
}

// Setting Stopping and notifying first lets held and delayed handlers finish their answers before
// server.stop. The joinable check means a second call, such as the one in the destructor, does not
// join again.
void THttpTestServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(FImpl->Lock);
    FImpl->Stopping = true;
  }
  FImpl->Changed.notify_all();
  FImpl->Server.stop();
  if (FImpl->Thread.joinable()) FImpl->Thread.join();
}

PqxHttpClient NewPlatformHttpClient() {
#ifdef _WIN32
  return NewWinHttpClient();
#else
  return NewCurlHttpClient();
#endif
}

// Polls every 5 ms and checks one last time at the deadline, so a condition that becomes true
// right at the end still counts. A timeout of 0 checks twice.
bool WaitUntil(const std::function<bool()>& ACondition, int ATimeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  for (;;) {
    if (ACondition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return ACondition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace qx::test
