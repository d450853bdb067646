// The whole relay path on loopback: a host-role session and a technician session on the
// relay transport (libcurl, signed requests, P-256 signatures, AES-GCM) through the
// gateway server in this process.
//   BM_ReliableRoundTrip/<suite>: a small reliable message host -> technician -> host, p50
//     and p99 over 1000 messages, next to a raw HTTP round trip (GET /health) to the same
//     server. Suite 1: OpenSSL everywhere (as qxviewer and qxgateway run); 2: libgcrypt
//     everywhere (the host under wine signs with CNG or libgcrypt); 0: the null crypto,
//     which shows the relay's own share.
//   BM_ReliableThroughput/<tick ms>: 256 KiB reliable messages on one topic (OpenSSL suite);
//     the ceiling is 64 unacknowledged messages per acknowledgement tick of the receiver.
//     raw_MiB_per_s: the same bytes copied over loopback HTTP in the same run, in and out as
//     the relay moves them (POST to a plain server, GET back), with the same client.
#include <benchmark/benchmark.h>

#include <condition_variable>

#include "relay_system.h"

namespace {
using namespace qx;
using namespace qx::bench;

const bool kAllocatorTuned = (qxKeepFreedMemoryForReuse(), true);  // as qxgateway and qxviewer run

// A full window waits until the receiver has acknowledged instead of failing the send.
bool SendWhenCredit(IqxReliableChannel& AChannel, const TBytes& APayload) {
  return WaitUntil([&] { return AChannel.GetAvailableCredit() > 0; }, 10000) && AChannel.TrySend(APayload);
}

void BM_ReliableRoundTrip(benchmark::State& AState) {
  TSystem system(10, AState.range(0));  // acknowledgements every 10 ms keep the window open
  if (!system.Error.empty()) return AState.SkipWithError(system.Error.c_str());
  auto out = system.Host->Session->ReliableChannel("chat");
  auto echo = system.Technician->Session->ReliableChannel("chat");
  echo->SetOnPayload([&](const TBytes& APayload) { SendWhenCredit(*echo, APayload); });
  std::mutex lock;
  std::condition_variable arrived;
  uint64_t received = 0;
  out->SetOnPayload([&](const TBytes&) {
    std::lock_guard<std::mutex> guard(lock);
    ++received;
    arrived.notify_all();
  });
  auto client = NewCurlHttpClient();
  const std::string health = system.Server->BaseUrl() + "/health";
  const int kMessages = 1000;
  for (auto _ : AState) {
    std::vector<double> trips, raw;
    for (int i = 0; i < kMessages; ++i) {
      auto start = TSteady::now();
      if (!SendWhenCredit(*out, BytesOf("ping " + std::to_string(i)))) return AState.SkipWithError("no credit");
      std::unique_lock<std::mutex> guard(lock);
      if (!arrived.wait_for(guard, std::chrono::seconds(10), [&] { return received > static_cast<uint64_t>(i); }))
        return AState.SkipWithError("echo lost");
      trips.push_back(MsSince(start));
    }
    for (int i = 0; i < kMessages; ++i) {
      TqxHttpResponse response;
      std::string error;
      auto start = TSteady::now();
      if (!client->TryGet(health, {}, 5000, 5000, response, error) || response.Status != 200)
        return AState.SkipWithError("raw request failed");
      raw.push_back(MsSince(start));
    }
    AState.counters["p50_ms"] = Percentile(trips, 0.50);
    AState.counters["p99_ms"] = Percentile(trips, 0.99);
    AState.counters["raw_p50_ms"] = Percentile(raw, 0.50);
    AState.counters["raw_p99_ms"] = Percentile(raw, 0.99);
    AState.counters["p50_ratio"] = Percentile(trips, 0.50) / Percentile(raw, 0.50);
  }
}
BENCHMARK(BM_ReliableRoundTrip)->Arg(1)->Arg(0)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReliableThroughput(benchmark::State& AState) {
  const int tickMs = static_cast<int>(AState.range(0));
  TSystem system(tickMs, 1);
  if (!system.Error.empty()) return AState.SkipWithError(system.Error.c_str());
  auto out = system.Host->Session->ReliableChannel("file");
  auto in = system.Technician->Session->ReliableChannel("file");
  constexpr size_t kSize = 256 * 1024;
  constexpr int kWindow = TqxRemoteSession::kReliableCapacity;
  const int total = kWindow * 8;
  std::atomic<int> delivered{0};
  TSteady::time_point firstWindowDone, lastDone;
  in->SetOnPayload([&](const TBytes& APayload) {
    if (APayload.size() != kSize) return;
    const auto now = TSteady::now();
    const int n = delivered.load() + 1;  // one delivery thread
    if (n == kWindow) firstWindowDone = now;
    if (n == total) lastDone = now;
    delivered.store(n);
  });
  for (auto _ : AState) {
    const TBytes payload(kSize, 0x5a);
    for (int i = 0; i < total; ++i)
      if (!SendWhenCredit(*out, payload)) return AState.SkipWithError("no credit");
    if (!WaitUntil([&] { return delivered.load() == total; }, 60000)) return AState.SkipWithError("messages lost");
    // Steady state: after the first window, every further window waits for a tick.
    const double seconds = std::chrono::duration<double>(lastDone - firstWindowDone).count();
    const double rate = (total - kWindow) / seconds;
    const double ceiling = kWindow * 1000.0 / tickMs;
    AState.counters["msgs_per_s"] = rate;
    AState.counters["MiB_per_s"] = rate * kSize / (1024.0 * 1024.0);
    AState.counters["ceiling_msgs_per_s"] = ceiling;
    AState.counters["of_ceiling_pct"] = 100.0 * rate / ceiling;
    const double raw = RawHttpCopyMiBps(kSize, total);
    AState.counters["raw_MiB_per_s"] = raw;
    AState.counters["of_raw"] = raw > 0 ? rate * kSize / (1024.0 * 1024.0) / raw : 0;
  }
}
BENCHMARK(BM_ReliableThroughput)
    ->Arg(1000)
    ->Arg(10)
    ->Arg(250)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
