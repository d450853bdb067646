// Idle sessions on a real qxgateway process over loopback, driven by an event-driven client
// (Asio/Beast, one thread) that speaks like the host: signed requests with peer proofs
// (OpenSSL P-256, the native peers' suite), a kept-alive publish connection and a long poll
// of 25 s, polled again at once, per host. Prints:
//   - how long the first --register hosts (started at once) take until each got "registered";
//   - the gateway's resident memory and CPU (% of one core) over an idle window of
//     --idle-seconds with --sessions hosts connected;
//   - /health p50/p99 on a connection of its own while those long polls are parked.
// Bounded: at most 20,000 sessions, an idle window of at most 120 s, every wait capped.
//   gateway_sessions_load [--sessions 10000] [--register 1000] [--idle-seconds 30]
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/posix/openssl_crypto.h"
#include "protocol/control.h"
#include "protocol/sealer.h"
#include "utils/base64.h"
#include "utils/date_utils.h"
#include "utils/file_io.h"
#include "utils/json.h"
#include "utils/request_signing.h"

namespace {

using namespace qx;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TSteady = std::chrono::steady_clock;

constexpr const char* kApiKey = "last";
constexpr const char* kApiSecret = "last-secret";
constexpr int kHostPollSeconds = 25;  // the host's long-poll wait (TqxRelayTransport in the host)

double SecondsSince(TSteady::time_point AStart) {
  return std::chrono::duration<double>(TSteady::now() - AStart).count();
}

struct TGatewayProcess {
  pid_t Pid = -1;
  int Port = 0;
  // Reads the VmRSS line of /proc/<pid>/status. stoll skips the blanks after "VmRSS:" and stops at
  // " kB", so "VmRSS:   51200 kB" yields 51200. Returns -1 when the file or the line is absent.
  int64_t ResidentKb() const {
    std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
  }
  // Returns utime plus stime in clock ticks. These are fields 14 and 15 of /proc/<pid>/stat.
  // Parsing starts two characters after the last ')', so a command name holding blanks or
  // parentheses cannot shift the fields. The first token read there is field 3, the state, which
  // is why the counter starts at 3.
  int64_t CpuTicks() const {
    std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    int64_t user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) user = std::stoll(f);
      if (i == 15) system = std::stoll(f);
    }
    return user + system;
  }
};

// The request as the host's transport builds it: API signature and the peer's proof.
http::request<http::string_body> Signed(const std::string& APath, const std::string& APeer, const std::string& ABody,
                                        const PqxRemoteCrypto& ACrypto, const PqxDeviceIdentity& AIdentity) {
  // Both the API hash and the peer proof use the same timestamp. The proof is the device key's
  // signature over method, path, peer, that stamp and the body bytes, so the body must not change
  // after signing.
  http::request<http::string_body> r{http::verb::post, APath, 11};
  r.set(http::field::host, "127.0.0.1");
  r.set(http::field::content_type, "application/json; charset=utf-8");
  const std::string stamp = RequestTimestamp();
  r.set("key", kApiKey);
  r.set("timestamp", stamp);
  r.set("hash", RequestHash(APath, kApiSecret, stamp));
  r.set("X-qx-Peer", APeer);
  const TBytes body = BytesOf(ABody);
  r.set(std::string(PeerProofTimeHeader), stamp);
  r.set(std::string(PeerProofHeader),
        Base64Encode(ACrypto->Sign(AIdentity, PeerProofBytes("POST", APath, APeer, stamp, body))));
  r.body() = ABody;
  r.keep_alive(true);
  // Sets Content-Length from the body already assigned, which the gateway needs to find the end of
  // each request on a kept-alive connection.
  r.prepare_payload();
  return r;
}

// Declared ahead because THost holds a TLoad reference while TLoad holds THost pointers.
struct TLoad;

// One host: its publish connection (used once to register, then kept idle) and its poll loop.
struct THost : std::enable_shared_from_this<THost> {
  // Shared counters and crypto of the whole run. All handlers run on the single thread calling
  // Io.run_for, so these are touched without locks.
  TLoad& L;
  std::string Id;
  PqxDeviceIdentity Identity;
  // Two sockets per host; main's open-file limit counts on exactly this.
  beast::tcp_stream PublishStream, PollStream;
  beast::flat_buffer PublishBuffer, PollBuffer;
  // These live in the host rather than in handlers because Beast's async_write and async_read use
  // them until completion. The shared_from_this captures keep the host alive meanwhile.
  http::request<http::string_body> PublishRequest, PollRequest;
  http::response<http::string_body> PublishResponse, PollResponse;
  // Set on the first mkRegistered seen on a poll; later poll answers are no longer parsed.
  bool Registered = false;
  TSteady::time_point Started;

  THost(TLoad& ALoad, asio::io_context& AIo, std::string AId, PqxDeviceIdentity AIdentity)
      : L(ALoad), Id(std::move(AId)), Identity(std::move(AIdentity)), PublishStream(AIo), PollStream(AIo) {}
  void Start();
  void Connect(beast::tcp_stream& AStream, const char* ASource, std::function<void()> AThen);
  void Poll();
  void Failed(const char* AWhat, beast::error_code AError);
};

struct TLoad {
  asio::io_context Io;
  asio::executor_work_guard<asio::io_context::executor_type> Busy{Io.get_executor()};
  PqxRemoteCrypto Crypto;
  tcp::endpoint Gateway;
  std::vector<std::shared_ptr<THost>> Hosts;
  // Started minus Registered is the number of hosts started but not yet registered, which the
  // refill in main keeps below 500.
  size_t Registered = 0, Started = 0, Failures = 0, PollAnswers = 0;
  std::vector<double> RegisterSeconds;
  std::string LastFailure;
  std::function<void()> OnRegistered;  // keeps further hosts coming
};

// Records the failure and schedules nothing further, so that host's chain of handlers ends here;
// the host object itself stays in L.Hosts.
void THost::Failed(const char* AWhat, beast::error_code AError) {
  ++L.Failures;
  L.LastFailure = std::string(AWhat) + ": " + AError.message();
}

// Binds to ASource with port 0 so the kernel picks an ephemeral port on that address, then
// connects with a 30 s deadline. AThen runs only after a successful connect.
void THost::Connect(beast::tcp_stream& AStream, const char* ASource, std::function<void()> AThen) {
  beast::error_code ec;
  // Two source addresses: 20,000 connections would crowd one address's ephemeral ports.
  AStream.socket().open(tcp::v4(), ec);
  AStream.socket().bind(tcp::endpoint(asio::ip::make_address(ASource), 0), ec);
  AStream.expires_after(std::chrono::seconds(30));
  AStream.async_connect(L.Gateway, [self = shared_from_this(), AThen](beast::error_code e) {
    if (e) return self->Failed("connect", e);
    AThen();
  });
}

// Registration takes two steps. First a sealed register envelope is published from 127.0.0.3.
// Then, after a 200 answer, the poll connection is opened from 127.0.0.2. A host counts as
// registered only when mkRegistered arrives on a poll, not when the publish is answered.
void THost::Start() {
  Started = TSteady::now();
  ++L.Started;
  Connect(PublishStream, "127.0.0.3", [self = shared_from_this()] {
    TqxRegisterMessage r;
    r.Service = "rc";
    r.PublicKey = self->Identity->GetPublicKey();
    r.Info.Name = self->Id;
    TqxRemoteEnvelope e = r.ToMessage().ToEnvelope("rc", "", self->Id);
    // Sealed with the host's identity before serializing, so the envelope bytes put into the body
    // are the sealed ones.
    TqxEnvelopeSealer(self->L.Crypto, self->Identity).Seal(e);
    PJSON body = NewJSONObject(), list = NewJSONArray(), item = NewJSONObject();
    item->PutBytes("e", e.ToBytes());
    list->Add(item);
    body->PutO("envelopes", list);
    self->PublishRequest = Signed("/publish", self->Id, body->AsJSON(), self->L.Crypto, self->Identity);
    // One 30 s deadline covers both writing the publish and reading its answer.
    self->PublishStream.expires_after(std::chrono::seconds(30));
    http::async_write(self->PublishStream, self->PublishRequest, [self](beast::error_code ec, size_t) {
      if (ec) return self->Failed("publish", ec);
      http::async_read(self->PublishStream, self->PublishBuffer, self->PublishResponse,
                       [self](beast::error_code e, size_t) {
                         if (e || self->PublishResponse.result_int() != 200) return self->Failed("publish answer", e);
                         // From here the publish connection idles, kept alive like the host's.
                         self->PublishStream.expires_never();
                         self->Connect(self->PollStream, "127.0.0.2", [self] { self->Poll(); });
                       });
    });
  });
}

// Each round builds a new signed request with a fresh timestamp and proof, and clears the previous
// response. The deadline of 25 + 10 = 35 s leaves a 10 s margin past the requested wait.
void THost::Poll() {
  PJSON body = NewJSONObject();
  body->PutS("peer", Id).PutI("waitSeconds", kHostPollSeconds);
  PollRequest = Signed("/poll", Id, body->AsJSON(), L.Crypto, Identity);
  PollResponse = {};
  PollStream.expires_after(std::chrono::seconds(kHostPollSeconds + 10));
  http::async_write(PollStream, PollRequest, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->Failed("poll", ec);
    // PollBuffer is reused across reads, so bytes received past one answer stay available for the
    // next.
    http::async_read(self->PollStream, self->PollBuffer, self->PollResponse, [self](beast::error_code e, size_t) {
      if (e || self->PollResponse.result_int() != 200) return self->Failed("poll answer", e);
      ++self->L.PollAnswers;
      // Scans every envelope of the answer for a mkRegistered control message; other kinds are
      // skipped.
      if (!self->Registered) {
        bool ok = false;
        PJSON answer = ParseJSONText(self->PollResponse.body(), ok);
        PJSON list = ok && answer ? answer->GetN("envelopes") : nullptr;
        for (size_t i = 0; list && i < list->Length(); ++i) {
          auto m = TqxControlMessage::FromEnvelope(TqxRemoteEnvelope::FromBytes(list->Item(i)->GetBytes("e")));
          if (m.Kind != mkRegistered) continue;
          self->Registered = true;
          ++self->L.Registered;
          self->L.RegisterSeconds.push_back(SecondsSince(self->Started));
          // Lets main start further hosts the moment one registers.
          if (self->L.OnRegistered) self->L.OnRegistered();
        }
      }
      // Polls again at once after every good answer, as the host does, so each live host keeps one
      // poll parked.
      self->Poll();
    });
  });
}

// Runs the io context until ADone or ASeconds passed.
void RunUntil(TLoad& ALoad, double ASeconds, const std::function<bool()>& ADone) {
  // Runs in 50 ms slices so ADone and the time cap are checked between slices. With ADone null it
  // simply runs for ASeconds.
  const auto start = TSteady::now();
  while (!(ADone && ADone()) && SecondsSince(start) < ASeconds) ALoad.Io.run_for(std::chrono::milliseconds(50));
}

TGatewayProcess StartGateway(const std::string& AWork) {
  TGatewayProcess g;
  // The key pair here must match kApiKey and kApiSecret. The file is restricted to 0600 after
  // writing.
  WriteFileBytes(AWork + "/api.json", BytesOf(std::string(R"({"apiKeys":{"last":"last-secret"}})")));
  ::chmod((AWork + "/api.json").c_str(), 0600);
  // Flushed before fork so pending stdout output is not written a second time by the child.
  std::fflush(stdout);
  g.Pid = ::fork();
  // In the child, stderr goes to gateway.log and stdout is discarded. Port 0 lets the gateway
  // choose a free port and write it to the port file. _exit(127) runs only if execl returns, and
  // it skips the parent's stdio flush.
  if (g.Pid == 0) {
    const std::string log = AWork + "/gateway.log";
    std::freopen(log.c_str(), "w", stderr);
    std::freopen("/dev/null", "w", stdout);
    ::execl(QX_GATEWAY_EXE, QX_GATEWAY_EXE, "--port", "0", "--port-file", (AWork + "/port").c_str(), "--api-file",
            (AWork + "/api.json").c_str(), "--state-dir", (AWork + "/state").c_str(), nullptr);
    _exit(127);
  }
  // Checks the port file up to 200 times at 50 ms, about 10 s. Port stays 0 when no number
  // appears, which main reports as a failed start.
  for (int i = 0; i < 200 && g.Port == 0; ++i) {
    TBytes port;
    if (ReadFileBytes(AWork + "/port", port) && !port.empty()) g.Port = std::atoi(TextOf(port).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return g;
}

// /health timed on a kept-alive connection of its own (blocking, on the calling thread).
std::vector<double> TimeHealth(int APort, int ACount, std::string& ALastBody) {
  // Uses its own io_context and blocking calls so it can run on another thread while the main
  // thread keeps serving the polls. Each sample times one write and read, with a 20 ms pause
  // between samples. Sampling stops at the first error, so fewer than ACount values may come back.
  std::vector<double> ms;
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(APort)), ec);
  if (ec) return ms;
  beast::flat_buffer buffer;
  for (int i = 0; i < ACount; ++i) {
    http::request<http::empty_body> r{http::verb::get, "/health", 11};
    r.set(http::field::host, "127.0.0.1");
    http::response<http::string_body> answer;
    const auto start = TSteady::now();
    http::write(stream, r, ec);
    if (!ec) http::read(stream, buffer, answer, ec);
    if (ec) break;
    ms.push_back(std::chrono::duration<double, std::milli>(TSteady::now() - start).count());
    // Only the last body is kept; main reads waitingPolls from it.
    ALastBody = answer.body();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ms;
}

// Nearest rank without interpolation: the index is floor(size × share), capped at size − 1. With
// 300 samples, 0.99 picks index 297 and 1.0 picks 299, the maximum. An empty input returns -1.
double Percentile(std::vector<double> AValues, double AShare) {
  if (AValues.empty()) return -1;
  std::sort(AValues.begin(), AValues.end());
  return AValues[std::min(AValues.size() - 1, static_cast<size_t>(AValues.size() * AShare))];
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 10000, registerFirst = 1000, idleSeconds = 30;
  // Options are read in name/value pairs; unknown names and a trailing lone name are ignored. A
  // value that atoi cannot parse becomes 0 and is clamped up to 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--sessions") sessions = std::clamp(v, 1, 20000);
    if (a == "--register") registerFirst = std::clamp(v, 1, 20000);
    if (a == "--idle-seconds") idleSeconds = std::clamp(v, 1, 120);
  }
  registerFirst = std::min(registerFirst, sessions);
  // Two connections per host, plus room; the gateway needs as many (it raises its own limit).
  rlimit files{static_cast<rlim_t>(2 * sessions + 64), static_cast<rlim_t>(2 * sessions + 64)};
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const int fit = static_cast<int>((files.rlim_cur - 64) / 2);
    if (fit < sessions) {
      std::printf("open files are limited to %llu here (hard limit, not raisable): %d sessions instead of %d\n",
                  static_cast<unsigned long long>(files.rlim_cur), fit, sessions);
      sessions = fit;
      registerFirst = std::min(registerFirst, sessions);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string work = std::filesystem::temp_directory_path() / ("qx-gateway-load-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  TGatewayProcess gateway = StartGateway(work);
  if (gateway.Port == 0) {
    std::cerr << "the gateway did not start; see " << work << "/gateway.log\n";
    return 1;
  }
  std::cout << "gateway pid " << gateway.Pid << " on port " << gateway.Port << ", " << gateway.ResidentKb()
            << " kB resident at start\n";

  // The OpenSSL suite must be registered before TqxRemoteCryptoRegistry::Crypto() is asked for the
  // instance below.
  qxUseOpenSslCrypto();
  TLoad load;
  load.Crypto = TqxRemoteCryptoRegistry::Crypto();
  load.Gateway = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(gateway.Port));
  auto keysStarted = TSteady::now();
  // All keys are made before any connection, so key generation stays out of the registration
  // timings. Ids run "last-0", "last-1" and so on.
  for (int i = 0; i < sessions; ++i) {
    const std::string id = "last-" + std::to_string(i);
    load.Hosts.push_back(std::make_shared<THost>(load, load.Io, id, load.Crypto->CreateIdentity(id, {}, false)));
  }
  std::cout << sessions << " device keys made in " << SecondsSince(keysStarted) << " s\n";

  // (b) The first hosts all at once.
  const auto registerStarted = TSteady::now();
  for (int i = 0; i < registerFirst; ++i) load.Hosts[i]->Start();
  // Ends when registerFirst hosts are registered or after 120 s. A host that failed never
  // registers, so failures make this wait run to the cap.
  RunUntil(load, 120, [&] { return load.Registered >= static_cast<size_t>(registerFirst); });
  const double registerSeconds = SecondsSince(registerStarted);
  std::printf("%zu of %d hosts registered in %.2f s (started at once; per host p50 %.2f s, p99 %.2f s)\n",
              load.Registered, registerFirst, registerSeconds, Percentile(load.RegisterSeconds, 0.5),
              Percentile(load.RegisterSeconds, 0.99));

  // The rest, 500 registrations in flight at a time.
  size_t next = static_cast<size_t>(registerFirst);
  // Starts further hosts while fewer than 500 are started but not registered; stragglers of the
  // first batch count too.
  auto more = [&] {
    while (next < load.Hosts.size() && load.Started - load.Registered < 500) load.Hosts[next++]->Start();
  };
  // Installed before the first call, so every later registration refills the slots.
  load.OnRegistered = more;
  more();
  const auto restStarted = TSteady::now();
  // Stops once every host has been started and each is either registered or failed, or after 600
  // s.
  RunUntil(load, 600,
           [&] { return load.Registered + load.Failures >= load.Hosts.size() && next >= load.Hosts.size(); });
  std::printf("%zu of %d hosts registered (%.1f s for the rest), %zu failures%s%s\n", load.Registered, sessions,
              SecondsSince(restStarted), load.Failures,
              load.LastFailure.empty() ? "" : ", last: ", load.LastFailure.c_str());

  // (a) Idle: every host holds its long poll and its publish connection.
  RunUntil(load, 5, nullptr);
  // The CPU baseline is taken after a 5 s settling run so trailing registration work stays out of
  // the idle figure.
  const int64_t ticks0 = gateway.CpuTicks();
  const size_t answers0 = load.PollAnswers;
  const auto idleStarted = TSteady::now();
  RunUntil(load, idleSeconds, nullptr);
  // CPU share is tick delta divided by ticks per second and the idle time. For example, 300 ticks
  // at 100 per second over 30 s gives 10 %.
  const double idle = SecondsSince(idleStarted);
  const int64_t ticks1 = gateway.CpuTicks();
  const int64_t resident = gateway.ResidentKb();
  std::printf(
      "idle %.1f s with %d sessions: gateway %.1f MB resident, %.1f %% of one core; %zu poll answers, %zu "
      "failures\n",
      idle, sessions, resident / 1024.0, 100.0 * (ticks1 - ticks0) / sysconf(_SC_CLK_TCK) / idle,
      load.PollAnswers - answers0, load.Failures);

  // (c) /health while the polls stay parked (the client keeps serving them meanwhile).
  std::string health;
  std::vector<double> ms;
  std::atomic<bool> timed{false};
  // TimeHealth blocks, so it runs on its own thread while the main thread keeps the io context
  // serving polls. timed is atomic because the predicate reads it from the other thread. ms and
  // health are read only after join.
  std::thread timer([&] {
    ms = TimeHealth(gateway.Port, 300, health);
    timed = true;
  });
  RunUntil(load, 120, [&] { return timed.load(); });
  timer.join();
  bool ok = false;
  PJSON h = ParseJSONText(health, ok);
  // waitingPolls comes from the last /health body; -1 is printed when that body does not parse or
  // lacks the field.
  std::printf("/health: %zu answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms, with %lld polls parked\n", ms.size(),
              Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0),
              static_cast<long long>(ok && h ? h->GetIDefault("waitingPolls", -1) : -1));

  ::kill(gateway.Pid, SIGTERM);
  // Waits for the gateway to exit after SIGTERM and reaps it. The work directory, log included, is
  // then removed.
  int status = 0;
  ::waitpid(gateway.Pid, &status, 0);
  std::filesystem::remove_all(work);
  return 0;
}
