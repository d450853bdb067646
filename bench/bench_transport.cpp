// Envelopes and bytes per second through TqxRelayTransport::Send to a loopback sink that
// answers every "publish" at once, with 1, 4 and 16 sending threads; "envPerPost" shows
// how many envelopes the group commit put into one POST.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "transport/posix/curl_http_client.h"
#include "transport/transport_relay.h"

namespace {

class TSink {
 public:
  TSink() {
    FServer.new_task_queue = [] { return new httplib::ThreadPool(16); };
    FServer.set_tcp_nodelay(true);
    FServer.Post("/publish",
                 [](const httplib::Request&, httplib::Response& ARes) { ARes.set_content("{}", "application/json"); });
    // The poll is held until the end, as a gateway with nothing to deliver would.
    FServer.Post("/poll", [this](const httplib::Request&, httplib::Response& ARes) {
      std::unique_lock<std::mutex> lock(FLock);
      FChanged.wait_for(lock, std::chrono::seconds(20), [this] { return FStopping; });
      ARes.set_content("{}", "application/json");
    });
    FPort = FServer.bind_to_any_port("127.0.0.1");
    FThread = std::thread([this] { FServer.listen_after_bind(); });
    while (!FServer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TSink() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FStopping = true;
    }
    FChanged.notify_all();
    FServer.stop();
    FThread.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort); }

 private:
  httplib::Server FServer;
  std::thread FThread;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FStopping = false;
  int FPort = 0;
};

TSink& Sink() {
  static TSink sink;
  return sink;
}

// One transport for every run: its poll thread holds one long-poll at the sink.
qx::TqxRelayTransport& Transport() {
  static std::shared_ptr<qx::TqxRelayTransport> transport = [] {
    auto t = std::make_shared<qx::TqxRelayTransport>(25, &qx::NewCurlHttpClient);
    t->Open(Sink().Url(), "bench-host");
    return t;
  }();
  return *transport;
}

int64_t GPostsBefore = 0, GSentBefore = 0;

void BM_Send(benchmark::State& AState) {
  qx::TqxRelayTransport& transport = Transport();
  if (AState.thread_index() == 0) {
    auto stats = transport.GetStatistics();
    GPostsBefore = stats->GetIDefault("posts", 0);
    GSentBefore = stats->GetIDefault("sent", 0);
  }
  const qx::TBytes envelope(static_cast<size_t>(AState.range(0)), 0x5A);
  for (auto _ : AState) transport.Send(envelope);
  AState.SetItemsProcessed(AState.iterations());
  AState.SetBytesProcessed(AState.iterations() * AState.range(0));
  if (AState.thread_index() == 0) {
    auto stats = transport.GetStatistics();
    const double posts = static_cast<double>(stats->GetIDefault("posts", 0) - GPostsBefore);
    const double sent = static_cast<double>(stats->GetIDefault("sent", 0) - GSentBefore);
    AState.counters["posts"] = posts;
    AState.counters["envelopes"] = sent;
    AState.counters["envPerPost"] = posts > 0 ? sent / posts : 0;
  }
}

BENCHMARK(BM_Send)->Arg(256)->Arg(16 * 1024)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
