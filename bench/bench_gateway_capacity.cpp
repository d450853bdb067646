// What the gateway's bookkeeping costs, on loopback and in this process (bounded loops):
//   BM_IdleSessions/<n>: n sessions of a host and a technician each, registered through the
//     core; counters: resident bytes per session, registrations per second.
//   BM_FanOutMemory/<members>: one 1 MiB envelope published to a session with that many
//     technicians who do not poll; counter: resident bytes it added (held once, not per member).
//   BM_PeerProof: checking one request's peer proof (P-256 by OpenSSL, replay bookkeeping).
//   BM_HealthWhilePolling/<polls>: GET /health while that many proven long polls are parked
//     in the HTTP server; counters p50/p99 in milliseconds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/clock.h"
#include "crypto/gcrypt_crypto.h"
#include "gateway_server.h"
#include "openssl_verify.h"
#include "transport/posix/curl_http_client.h"
#include "utils/base64.h"
#include "utils/date_utils.h"
#include "utils/request_signing.h"

namespace {
using namespace qx;
using TSteady = std::chrono::steady_clock;

// Reads the first two fields of /proc/self/statm. The second field is the resident page count,
// which is multiplied by the page size. If the file cannot be read, both fields stay 0 and the
// result is 0.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Wraps a control message in an envelope for service "rc" with an empty session and serializes it
// into the bytes that Publish takes.
TBytes Control(const TqxControlMessage& AMessage, const TqxPeerID& ASender) {
  return AMessage.ToEnvelope("rc", "", ASender).ToBytes();
}

// A core with the null crypto, a null log and no clock, so the measurements leave signatures out.
std::unique_ptr<TqxGatewayCore> NullCore(TqxGatewayOptions AOptions = {}) {
  auto crypto = std::make_shared<TqxNullRemoteCrypto>();
  return std::make_unique<TqxGatewayCore>(crypto, crypto->CreateIdentity("gateway", {}, false), nullptr,
                                          std::make_shared<TqxNullLog>(), AOptions);
}

// Publishes the registration as the host, calls Take for that host, and returns the session the
// core then maps to the peer.
TqxSessionID RegisterHost(TqxGatewayCore& ACore, const std::string& AHost) {
  TqxRegisterMessage r;
  r.Service = "rc";
  r.PublicKey = TBytes(65, 4);
  r.Info.Name = AHost;
  ACore.Publish(AHost, Control(r.ToMessage(), AHost));
  ACore.Take(AHost);
  return ACore.SessionOfPeer(AHost);
}

void JoinTechnician(TqxGatewayCore& ACore, const std::string& ATech, const TqxSessionID& ASession) {
  TqxJoinMessage j;
  j.Service = "rc";
  j.SessionID = ASession;
  j.Role = rrController;
  j.PublicKey = TBytes(65, 5);
  ACore.Publish(ATech, Control(j.ToMessage(), ATech), "bench", "127.0.0.1");
  ACore.Take(ATech);
}

void BM_IdleSessions(benchmark::State& AState) {
  const int sessions = static_cast<int>(AState.range(0));
  for (auto _ : AState) {
    TqxGatewayOptions options;
    // Set to 1 << 30 = 1,073,741,824, far above the 10,000 joins the largest run makes.
    options.JoinFailuresPerApiKey = 1 << 30;
    // The baseline is read before the core exists, so the core's own memory counts too; 1000
    // sessions that add 50,000,000 resident bytes report 50,000 bytes per session.
    const int64_t before = ResidentBytes();
    const auto started = TSteady::now();
    auto core = NullCore(options);
    for (int i = 0; i < sessions; ++i) {
      const std::string n = std::to_string(i);
      JoinTechnician(*core, "tech-" + n, RegisterHost(*core, "host-" + n));
    }
    const double seconds = std::chrono::duration<double>(TSteady::now() - started).count();
    AState.counters["bytesPerSession"] = static_cast<double>(ResidentBytes() - before) / sessions;
    AState.counters["sessionsPerSecond"] = sessions / seconds;
    // Checked after the counters are set, so a short count still reports its numbers but marks the
    // run as errored.
    if (core->SessionCount() != static_cast<size_t>(sessions)) AState.SkipWithError("sessions missing");
  }
}
BENCHMARK(BM_IdleSessions)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FanOutMemory(benchmark::State& AState) {
  const int members = static_cast<int>(AState.range(0));
  for (auto _ : AState) {
    auto core = NullCore();
    const TqxSessionID session = RegisterHost(*core, "host");
    for (int i = 0; i < members; ++i) JoinTechnician(*core, "tech-" + std::to_string(i), session);
    // Take for the host and all the joins happen before the baseline is read, so addedBytes covers
    // only publishing the 1,048,576-byte payload.
    core->Take("host");
    TqxRemoteEnvelope e = TqxRemoteEnvelope::Create("rc", session, "files", ckReliable, "host", TBytes(1 << 20, 0x42));
    e.Sequence = 1;
    const TBytes data = e.ToBytes();
    const int64_t before = ResidentBytes();
    core->Publish("host", data);
    AState.counters["addedBytes"] = static_cast<double>(ResidentBytes() - before);
  }
}
BENCHMARK(BM_FanOutMemory)->Arg(1)->Arg(100)->Iterations(1);

void BM_PeerProof(benchmark::State& AState) {
  qxUseGcryptCrypto();
  // The gateway identity, the peer and all signatures come from this one wrapper around the
  // registry crypto that qxUseGcryptCrypto set up.
  PqxRemoteCrypto crypto = std::make_shared<TqxOpenSslVerifyCrypto>(TqxRemoteCryptoRegistry::Crypto());
  TqxGatewayCore core(crypto, crypto->CreateIdentity("gateway", {}, false), nullptr, std::make_shared<TqxNullLog>(),
                      {});
  auto peer = crypto->CreateIdentity("peer", {}, false);
  // A few hundred distinct proofs, signed ahead; each is checked once.
  std::vector<std::pair<TBytes, TBytes>> proofs;
  // The 256 proofs differ only in the fourth argument, the loop index.
  for (int i = 0; i < 256; ++i) {
    TBytes text = PeerProofBytes("POST", "/poll", "peer", std::to_string(i), BytesOf("{}"));
    proofs.emplace_back(text, crypto->Sign(peer, text));
  }
  // The timestamp grows by one on every check. i % 256 cycles through the proofs, so after 256
  // iterations the same proofs are checked again.
  int64_t stamp = 1'800'000'000'000, i = 0;
  for (auto _ : AState) {
    const auto& [text, signature] = proofs[static_cast<size_t>(i++ % 256)];
    auto r = core.CheckPeerProof("peer", text, signature, ++stamp, {peer->GetPublicKey()});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PeerProof);

void BM_HealthWhilePolling(benchmark::State& AState) {
  const int polls = static_cast<int>(AState.range(0));
  TqxRemoteCryptoRegistry::RegisterCrypto(nullptr);
  auto crypto = std::make_shared<TqxNullRemoteCrypto>();
  auto log = std::make_shared<TqxNullLog>();
  auto core = std::make_shared<TqxGatewayCore>(crypto, crypto->CreateIdentity("gateway", {}, false), DefaultClock(),
                                               log, TqxGatewayOptions());
  TqxGatewayServerOptions options;
  options.Port = 0;
  options.AllowUnsigned = true;
  TqxGatewayServer server(options, core, DefaultClock(), log);
  std::string error;
  if (!server.Start(error)) return AState.SkipWithError(error.c_str());
  // Each poller peer is registered as a host before any poll is sent.
  for (int i = 0; i < polls; ++i) RegisterHost(*core, "p" + std::to_string(i));
  // Every call builds its own curl client. It allows 60000 ms for the answer, above the 20-second
  // wait it asks for, and ignores the result.
  auto post = [&](const std::string& APeer, int AWait) {
    const TBytes body = BytesOf("{\"waitSeconds\":" + std::to_string(AWait) + "}");
    const std::string stamp = RequestTimestamp();
    TqxHttpHeaders headers{{"X-qx-Peer", APeer},
                           {std::string(PeerProofTimeHeader), stamp},
                           {std::string(PeerProofHeader), Base64Encode(TBytes(64, 1))}};
    TqxHttpResponse response;
    std::string e;
    NewCurlHttpClient()->TryPost(server.BaseUrl() + "/poll", headers, body, 5000, 60000, response, e);
  };
  std::vector<std::thread> pollers;
  std::atomic<bool> stop{false};
  for (int i = 0; i < polls; ++i)
    pollers.emplace_back([&, i] {
      post("p" + std::to_string(i), 0);  // the first poll is answered at once
      while (!stop) post("p" + std::to_string(i), 20);
    });
  // Checks every 20 ms for up to 20 s until the server reports one parked poll per poller; if the
  // deadline passes, measuring goes ahead anyway, and the "parked" counter shows how many were
  // reached.
  const auto deadline = TSteady::now() + std::chrono::seconds(20);
  while (server.WaitingPolls() < static_cast<size_t>(polls) && TSteady::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<double> ms;
  auto client = NewCurlHttpClient();
  for (auto _ : AState) {
    const auto started = TSteady::now();
    TqxHttpResponse response;
    client->TryGet(server.BaseUrl() + "/health", {}, 5000, 5000, response, error);
    ms.push_back(std::chrono::duration<double, std::milli>(TSteady::now() - started).count());
  }
  AState.counters["parked"] = static_cast<double>(server.WaitingPolls());
  // After sorting, p50 is at index size / 2 and p99 at min(size − 1, size * 99 / 100); with 200
  // samples these are 100 and 198.
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    AState.counters["p50ms"] = ms[ms.size() / 2];
    AState.counters["p99ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  // The flag is set first, so each poller's loop ends once its current post returns. The threads
  // are joined only after the server is stopped.
  stop = true;
  server.Stop();
  for (auto& t : pollers) t.join();
}
// Each poll count runs exactly 200 health requests.
BENCHMARK(BM_HealthWhilePolling)->Arg(100)->Arg(400)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
