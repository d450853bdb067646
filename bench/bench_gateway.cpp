// The whole relay path on loopback: a host-role session and a technician session on the
// relay transport (libcurl, signed requests, P-256 signatures, AES-GCM) through the
// gateway server in this process.
//   BM_ReliableRoundTrip/<suite>: a small reliable message host -> technician -> host, p50
//     and p99 over 1000 messages, next to a raw HTTP round trip (GET /health) to the same
//     server.
//   BM_ReliableThroughput/<tick ms>: 256 KiB reliable messages on one topic; the ceiling is
//     64 unacknowledged messages per acknowledgement tick of the receiver.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "core/clock.h"
#include "crypto/gcrypt_crypto.h"
#include "gateway_server.h"
#include "openssl_verify.h"
#include "protocol/session.h"
#include "transport/posix/curl_http_client.h"
#include "transport/transport_relay.h"

namespace {
using namespace qx;
using TSteady = std::chrono::steady_clock;

double MsSince(TSteady::time_point AStart) {
  return std::chrono::duration<double, std::milli>(TSteady::now() - AStart).count();
}

bool WaitUntil(const std::function<bool()>& ACondition, int ATimeoutMs) {
  const auto deadline = TSteady::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!ACondition()) {
    if (TSteady::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

double Percentile(std::vector<double> AValues, double AP) {
  std::sort(AValues.begin(), AValues.end());
  return AValues[std::min(AValues.size() - 1, static_cast<size_t>(AP * static_cast<double>(AValues.size())))];
}

// One session with its own ticker, as the host's main window or the viewer runs it.
struct TPeer {
  std::shared_ptr<TqxRemoteSession> Session;
  std::thread Ticker;
  std::atomic<bool> Stop{false};

  TPeer(const std::string& AName, int ATickMs) {
    auto transport = std::make_shared<TqxRelayTransport>(25);
    transport->SetCredentials("bench", "bench-secret");
    auto crypto = TqxRemoteCryptoRegistry::CreateInstance();
    PqxDeviceIdentity identity = crypto->CreateIdentity(AName, {}, false);
    transport->SetPeerProof(crypto, identity);
    Session = std::make_shared<TqxRemoteSession>(transport, "rc", identity, DefaultClock(),
                                                 std::make_shared<TqxNullLog>(), crypto);
    Ticker = std::thread([this, ATickMs] {
      while (!Stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ATickMs));
        Session->Tick();
      }
    });
  }
  ~TPeer() {
    Stop = true;
    Ticker.join();
    Session->CloseSession(crUserRequested);
  }
};

// Gateway, host and technician with a group key in place.
struct TSystem {
  std::shared_ptr<TqxGatewayCore> Core;
  std::unique_ptr<TqxGatewayServer> Server;
  std::unique_ptr<TPeer> Host, Technician;
  std::string Error;

  TSystem(int ATickMs, bool ARealCrypto) {
    if (ARealCrypto) {
      qxUseGcryptCrypto();
    } else {
      TqxRemoteCryptoRegistry::RegisterCrypto(nullptr);
      TqxRemoteCryptoRegistry::RegisterFactory(nullptr);
    }
    SetDefaultHttpClientFactory(&NewCurlHttpClient);
    PqxRemoteCrypto crypto = TqxRemoteCryptoRegistry::Crypto();
    if (ARealCrypto) crypto = std::make_shared<TqxOpenSslVerifyCrypto>(crypto);  // as qxgateway does
    PqxDeviceIdentity identity = crypto->CreateIdentity("gateway", {}, false);
    auto log = std::make_shared<TqxNullLog>();
    Core = std::make_shared<TqxGatewayCore>(crypto, identity, DefaultClock(), log, TqxGatewayOptions());
    TqxGatewayServerOptions options;
    options.Port = 0;
    options.ApiKeys["bench"] = "bench-secret";
    Server = std::make_unique<TqxGatewayServer>(options, Core, DefaultClock(), log);
    if (!Server->Start(Error)) return;
    Host = std::make_unique<TPeer>("host", ATickMs);
    Technician = std::make_unique<TPeer>("technician", ATickMs);
    for (auto* p : {Host.get(), Technician.get()}) p->Session->SetPinnedGatewayKey(identity->GetPublicKey());
    Host->Session->Activate();
    Host->Session->Register(Server->BaseUrl());
    if (!WaitUntil([&] { return Host->Session->GetState() == ssRegistered; }, 10000)) {
      Error = "host not registered";
      return;
    }
    Technician->Session->Join(Server->BaseUrl(), Host->Session->GetSessionID(), rrController);
    if (!WaitUntil([&] { return Host->Session->GetIsSecure() && Technician->Session->GetIsSecure(); }, 10000))
      Error = "no group key";
  }
};

// Waits for credit first: a refused send would still use up a sequence number.
bool SendWhenCredit(IqxReliableChannel& AChannel, const TBytes& APayload) {
  return WaitUntil([&] { return AChannel.GetAvailableCredit() > 0; }, 10000) && AChannel.TrySend(APayload);
}

// Argument 1: the P-256/AES-GCM suite; 0: the null crypto, which shows the relay's own share.
void BM_ReliableRoundTrip(benchmark::State& AState) {
  TSystem system(10, AState.range(0) != 0);  // acknowledgements every 10 ms keep the window open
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
BENCHMARK(BM_ReliableRoundTrip)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReliableThroughput(benchmark::State& AState) {
  const int tickMs = static_cast<int>(AState.range(0));
  TSystem system(tickMs, true);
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
  }
}
BENCHMARK(BM_ReliableThroughput)
    ->Arg(1000)
    ->Arg(250)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
