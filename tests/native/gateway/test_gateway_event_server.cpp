// The gateway's HTTP transport: parked polls hold no thread, stops and wake-ups answer them,
// limits on headers, bodies and idle connections, files streamed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/clock.h"
#include "gateway_auth.h"
#include "gateway_server.h"
#include "gateway_update.h"
#include "http_test_server.h"
#include "protocol/control.h"
#include "test_support.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/request_signing.h"

using namespace qx;
using namespace qx::test;

namespace {

using TSteady = std::chrono::steady_clock;

// Reads /proc/self/statm, whose second field counts resident pages, and multiplies it by the page
// size. If the file cannot be read, both fields stay 0 and the result is 0.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Scans /proc/self/status for the line beginning "Threads:". substr(8) drops that 8-character
// prefix and stoi skips the tab before the number. Returns -1 if no such line is found.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// One client connection written and read by hand, so a test controls every byte and keeps
// thousands open without a thread each.
struct TRawConnection {
  // Stays -1 when connect fails, which is why callers check Fd >= 0 before using a connection.
  int Fd = -1;
  std::string Pending;  // read beyond the last answer

  // The connect blocks until it succeeds or fails. On failure the socket is closed and Fd is reset
  // to -1 rather than throwing, so a test can report which of its thousands of connections failed.
  explicit TRawConnection(int APort) {
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(APort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(Fd);
      Fd = -1;
    }
  }
  ~TRawConnection() {
    if (Fd >= 0) ::close(Fd);
  }
  // Copying is deleted because the destructor closes Fd: two copies would close the same
  // descriptor twice.
  TRawConnection(const TRawConnection&) = delete;
  TRawConnection& operator=(const TRawConnection&) = delete;

  // Loops because send may write only part of the text. MSG_NOSIGNAL makes a write to a connection
  // the server has already closed return an error instead of raising SIGPIPE, so a test can stop
  // sending a refused body when this returns false.
  bool Send(const std::string& AText) {
    size_t sent = 0;
    while (sent < AText.size()) {
      const ssize_t n = ::send(Fd, AText.data() + sent, AText.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Latched once recv reports the end of the stream or an error; after that, Receive returns
  // without polling again.
  bool Ended = false;
  // More bytes within AMs, if any come.
  void Receive(int AMs) {
    // At most one recv per call, of up to 64 KiB. With AMs of 0 the poll only checks what has
    // already arrived, and the login test uses that to look without waiting.
    pollfd p{Fd, POLLIN, 0};
    if (Ended || ::poll(&p, 1, AMs) <= 0) return;
    char buffer[65536];
    const ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
    if (n <= 0) Ended = true;
    if (n > 0) Pending.append(buffer, static_cast<size_t>(n));
  }
  struct TAnswer {
    int Status = 0;  // 0: none came
    std::string Head, Body;
    bool Has(const std::string& AHeaderLine) const { return Head.find(AHeaderLine) != std::string::npos; }
  };
  // Collects one whole answer: first up to the blank line that ends the head, then as many body
  // bytes as Content-Length names, all before the deadline. Status stays 0 if the deadline passes
  // or the connection ends first. Only a complete answer is removed from Pending, so the bytes of
  // the next answer stay for the next Read.
  TAnswer Read(int AMs = 20000) {
    TAnswer a;
    const auto until = TSteady::now() + std::chrono::milliseconds(AMs);
    size_t end = std::string::npos;
    while ((end = Pending.find("\r\n\r\n")) == std::string::npos) {
      if (Ended || TSteady::now() >= until) return a;
      Receive(10);
    }
    // end + 2 keeps the "\r\n" of the last header line, so Has can find any header line including
    // its line end.
    a.Head = Pending.substr(0, end + 2);
    // "Content-Length: " is 16 characters, hence the +16. Without the header the body length
    // counts as 0; chunked bodies are not decoded here.
    const size_t at = a.Head.find("Content-Length: ");
    const size_t length = at == std::string::npos ? 0 : std::stoul(a.Head.substr(at + 16));
    while (Pending.size() < end + 4 + length && !Ended && TSteady::now() < until) Receive(10);
    // An incomplete body leaves Pending untouched and Status 0, so a later Read with more time can
    // still pick the answer up.
    if (Pending.size() < end + 4 + length) return a;
    a.Body = Pending.substr(end + 4, length);
    Pending.erase(0, end + 4 + length);
    // "HTTP/1.1 " is 9 characters, so offset 9 is where the status digits begin; for "HTTP/1.1 413
    // ..." this gives 413.
    a.Status = std::atoi(a.Head.c_str() + 9);
    return a;
  }
  // The server ended the connection within AMs (everything it sent before is read away).
  bool ClosedWithin(int AMs) {
    // Ended is only set when recv reports the end of the stream, so this keeps reading whatever
    // still arrives until the server closes the connection or the time runs out.
    const auto until = TSteady::now() + std::chrono::milliseconds(AMs);
    while (!Ended && TSteady::now() < until) Receive(20);
    return Ended;
  }
};

// Always adds Content-Length, as 0 for an empty GET, which lets the server see where the request
// ends. Each line in AHeaders must already end with "\r\n".
std::string Request(const std::string& AMethod, const std::string& APath, const std::string& AHeaders,
                    const std::string& ABody) {
  return AMethod + " " + APath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AHeaders +
         "Content-Length: " + std::to_string(ABody.size()) + "\r\n\r\n" + ABody;
}

// A gateway whose peers' signatures always verify (the proofs' bookkeeping still runs), so
// thousands of peers cost no key pairs; requests go unsigned.
struct TLightGateway {
  std::shared_ptr<TqxNullRemoteCrypto> Crypto = std::make_shared<TqxNullRemoteCrypto>();
  std::shared_ptr<TRecordingLog> Log = std::make_shared<TRecordingLog>();
  std::shared_ptr<TqxGatewayCore> Core;
  std::unique_ptr<TqxGatewayServer> Server;
  // The fixed seed makes the random proof signatures the same on every run.
  std::mt19937_64 Random{7};

  explicit TLightGateway(TqxGatewayServerOptions AOptions = {}, TqxGatewayOptions ACore = {}) {
    TqxGatewayOptions core = std::move(ACore);
    // 2^30, far above the 2000 peers of the largest test, so this per-key failure limit cannot be
    // what answers a request.
    core.JoinFailuresPerApiKey = 1 << 30;
    Core = std::make_shared<TqxGatewayCore>(Crypto, Crypto->CreateIdentity("gateway", {}, false), DefaultClock(), Log,
                                            core);
    // Port 0 lets the server pick a free port; tests read it back through Port().
    AOptions.Port = 0;
    AOptions.AllowUnsigned = true;
    // Without a console folder, /console/ is answered with 404, which
    // ServesPublishedUpdatesAndTheConsoleFromFiles checks.
    AOptions.ConsoleFolder.clear();
    Server = std::make_unique<TqxGatewayServer>(AOptions, Core, DefaultClock(), Log);
    std::string error;
    EXPECT_TRUE(Server->Start(error)) << error;
  }
  // Registers straight through the core, without HTTP. The Take call collects what the core queued
  // for the peer in answer, so the test's later polls do not receive the registration reply.
  // Returns the session the core now links to the peer.
  TqxSessionID Register(const TqxPeerID& APeer) {
    TqxRegisterMessage r;
    r.Service = "rc";
    r.PublicKey = TBytes(65, 4);
    r.Info.Name = APeer;
    Core->Publish(APeer, r.ToMessage().ToEnvelope("rc", "", APeer).ToBytes());
    Core->Take(APeer);
    return Core->SessionOfPeer(APeer);
  }
  // Each call fills the proof header with 64 fresh random bytes and the current time. Every proof
  // therefore differs, and none is refused as one already used, even though the signature itself
  // is never checked.
  std::string Poll(const TqxPeerID& APeer, int AWaitSeconds) {
    TBytes signature(64);
    for (auto& b : signature) b = static_cast<uint8_t>(Random());
    const std::string headers = "X-qx-Peer: " + APeer + "\r\n" + std::string(PeerProofTimeHeader) + ": " +
                                FormatIsoUtc(NowUtcDateTime()) + "\r\n" + std::string(PeerProofHeader) + ": " +
                                Base64Encode(signature) + "\r\nContent-Type: application/json\r\n";
    return Request("POST", "/poll", headers,
                   "{\"peer\":\"" + APeer + "\",\"waitSeconds\":" + std::to_string(AWaitSeconds) + "}");
  }
};

}  // namespace

TEST(GatewayEventServer, ThousandsOfParkedPollsHoldNoThreadAndAreAnsweredWhenWokenOrStopped) {
  TqxGatewayServerOptions options;
  // Only two server threads, so 2000 parked polls could not each hold one.
  options.Threads = 2;
  TLightGateway gw(options);
  const int port = gw.Server->Port();
  constexpr int kPolls = 2000;
  std::vector<std::unique_ptr<TRawConnection>> polls;
  std::vector<TqxSessionID> sessions;
  // For each of 2000 peers: register, open a connection, get the first poll answered at once, then
  // send a second poll with a 50-second wait that stays parked.
  for (int i = 0; i < kPolls; ++i) {
    const std::string peer = "p" + std::to_string(i);
    sessions.push_back(gw.Register(peer));
    polls.push_back(std::make_unique<TRawConnection>(port));
    ASSERT_GE(polls.back()->Fd, 0) << i;
    // The first poll is answered at once; the next one on the same connection waits.
    ASSERT_TRUE(polls.back()->Send(gw.Poll(peer, 0)));
    const auto first = polls.back()->Read();
    ASSERT_EQ(first.Status, 200) << i << first.Head << first.Body;
    ASSERT_TRUE(polls.back()->Send(gw.Poll(peer, 50)));
  }
  // Allows up to 30 s for all 2000 second polls to become parked in the server.
  ASSERT_TRUE(WaitUntil([&] { return gw.Server->WaitingPolls() == kPolls; }, 30000)) << gw.Server->WaitingPolls();
  // 40 threads is far below the 2000 open polls, so the server cannot be keeping a thread per
  // parked poll.
  EXPECT_LT(ThreadCount(), 40) << "parked polls must not hold threads";

  // /health must come back within 2 s while 2000 polls are parked, and it reports their number.
  TRawConnection health(port);
  ASSERT_TRUE(health.Send(Request("GET", "/health", "", "")));
  const auto started = TSteady::now();
  auto answer = health.Read(5000);
  EXPECT_LT(TSteady::now() - started, std::chrono::seconds(2));
  ASSERT_EQ(answer.Status, 200);
  EXPECT_NE(answer.Body.find("\"waitingPolls\":2000"), std::string::npos) << answer.Body;

  // Something queued for one peer answers its poll at once, with the envelope.
  ASSERT_TRUE(gw.Core->QuitHost(sessions[7]));
  const auto woken = TSteady::now();
  answer = polls[7]->Read(10000);
  EXPECT_LT(TSteady::now() - woken, std::chrono::seconds(5)) << "woken, not timed out";
  ASSERT_EQ(answer.Status, 200);
  PJSON envelopes = ParseJSONText(answer.Body)->GetN("envelopes");
  ASSERT_TRUE(envelopes && envelopes->Length() == 1) << answer.Body;
  EXPECT_EQ(TqxControlMessage::FromEnvelope(TqxRemoteEnvelope::FromBytes(envelopes->Item(0)->GetBytes("e"))).Kind,
            mkQuitHost);
  EXPECT_EQ(gw.Server->WaitingPolls(), static_cast<size_t>(kPolls - 1));
  // Status 0 means no answer came within 200 ms, so poll 8 is still parked.
  EXPECT_TRUE(polls[8]->Read(200).Status == 0) << "the others wait on";

  // A stop answers every parked poll (with what it has) before the connections end.
  gw.Server->Stop();
  // Counts the 1999 remaining polls that received a 200 with an empty envelope list after the
  // stop; poll 7 was already answered above.
  int answered = 0;
  for (int i = 0; i < kPolls; ++i) {
    if (i == 7) continue;
    auto a = polls[i]->Read(10000);
    answered += a.Status == 200 && a.Body == "{\"envelopes\":[]}" ? 1 : 0;
  }
  EXPECT_EQ(answered, kPolls - 1);
  EXPECT_EQ(gw.Server->WaitingPolls(), 0u);
}

TEST(GatewayEventServer, RefusesOversizedHeadersAndBodiesWithoutReadingThem) {
  TLightGateway gw;
  const int port = gw.Server->Port();
  struct TCase {
    const char* What;
    std::string Head;
    size_t BodyBytes;  // sent after the head (unless the server ends the connection first)
    int Status;
  };
  // The head of a chunked request to /health; each case appends its first chunk-size line to it.
  const std::string chunked = "GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // In the chunked case "20000" is a chunk size in hex, 0x20000 = 131072 bytes, which the test
  // then sends. The publish case announces 94371840 bytes (90 MiB) but sends only 4 MiB before it
  // reads the answer.
  const std::vector<TCase> cases = {
      {"headers too large", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 0,
       431},
      {"chunked body over the limit of a route without one", chunked + "20000\r\n", 0x20000, 413},
      {"publish of an unknown peer, large",
       "POST /publish HTTP/1.1\r\nHost: x\r\nX-qx-Peer: neu\r\nContent-Length: 94371840\r\n\r\n", 4u << 20, 401},
      {"garbage", "NOT HTTP\r\n\r\n", 0, 400},
  };
  // Baseline for the memory check below.
  const int64_t before = ResidentBytes();
  for (const auto& c : cases) {
    // Five rounds per case on fresh connections. The publish case alone sends 5 × 4 MiB = 20 MiB,
    // more than the 16 MiB growth allowed below, so bodies kept in memory would show.
    for (int round = 0; round < 5; ++round) {
      TRawConnection connection(port);
      ASSERT_TRUE(connection.Send(c.Head)) << c.What;
      // The body the server never wants: it may stop taking it.
      const std::string chunk(65536, 'x');
      // Send fails once the server has closed the connection; the loop then stops rather than
      // treating that as an error.
      for (size_t sent = 0; sent < c.BodyBytes; sent += chunk.size())
        if (!connection.Send(chunk)) break;
      auto answer = connection.Read(10000);
      EXPECT_EQ(answer.Status, c.Status) << c.What << "\n" << answer.Head << answer.Body;
      // Every refusal must carry a Date header, announce the close, and then actually close the
      // connection.
      EXPECT_TRUE(answer.Has("Date: ")) << c.What;
      EXPECT_TRUE(answer.Has("Connection: close")) << c.What;
      EXPECT_TRUE(connection.ClosedWithin(5000)) << c.What;
    }
  }
  EXPECT_LT(ResidentBytes() - before, 16 << 20) << "refused bodies are not held";
  // Still serving, on a kept-alive connection.
  TRawConnection connection(port);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(connection.Send(Request("GET", "/health", "", "")));
    EXPECT_EQ(connection.Read().Status, 200) << i;
  }
}

TEST(GatewayEventServer, IdleConnectionsAreClosedBusyOnesKept) {
  TqxGatewayServerOptions options;
  // One second of silence is enough for the server to drop a connection.
  options.IdleSeconds = 1;
  TLightGateway gw(options);
  // silent never sends anything; used sends one request and then goes quiet. Both must be closed.
  TRawConnection silent(gw.Server->Port()), used(gw.Server->Port());
  ASSERT_TRUE(used.Send(Request("GET", "/health", "", "")));
  ASSERT_EQ(used.Read().Status, 200);
  // Both connections must be counted first, so the closes below are not counted before the server
  // has accepted them.
  ASSERT_TRUE(WaitUntil([&] { return gw.Server->Connections() == 2; }, 5000));
  EXPECT_TRUE(silent.ClosedWithin(5000));
  EXPECT_TRUE(used.ClosedWithin(5000));
  EXPECT_TRUE(WaitUntil([&] { return gw.Server->Connections() == 0; }, 5000)) << gw.Server->Connections();
  // A poll that waits longer than the idle time is not cut off: it is no idle connection.
  gw.Register("p");
  TRawConnection poll(gw.Server->Port());
  ASSERT_TRUE(poll.Send(gw.Poll("p", 0)));
  ASSERT_EQ(poll.Read().Status, 200);
  ASSERT_TRUE(poll.Send(gw.Poll("p", 3)));
  const auto started = TSteady::now();
  EXPECT_EQ(poll.Read(10000).Status, 200);
  EXPECT_GE(TSteady::now() - started, std::chrono::milliseconds(2500));
}

TEST(GatewayEventServer, ServesPublishedUpdatesAndTheConsoleFromFiles) {
  TTempDir dir;
  // 300000 random bytes (seed 3), large enough that the download must be streamed and compared
  // byte for byte.
  TBytes program(300000);
  std::mt19937 random(3);
  for (auto& b : program) b = static_cast<uint8_t>(random());
  ASSERT_TRUE(WriteFileBytes(dir.File("qxRemoteHost.exe"), program));
  ASSERT_TRUE(WriteFileBytes(dir.File("host.json"), BytesOf(R"({"version":"2.0"})")));
  std::filesystem::create_directories(dir.File("console/assets"));
  ASSERT_TRUE(WriteFileBytes(dir.File("console/index.html"), BytesOf("<!doctype html>")));
  ASSERT_TRUE(WriteFileBytes(dir.File("console/assets/app.js"), BytesOf("let a = 1;")));
  // A dot file, which the console cases below expect to be refused.
  ASSERT_TRUE(WriteFileBytes(dir.File("console/.hidden"), BytesOf("x")));
  TqxGatewayServerOptions options;
  options.UpdateFolder = dir.Path();
  TLightGateway gw(options);
  // The light gateway has no console: a second one with it.
  TqxGatewayServerOptions withConsole;
  withConsole.Port = 0;
  withConsole.AllowUnsigned = true;
  withConsole.ConsoleFolder = dir.File("console");
  TqxGatewayServer console(withConsole, gw.Core, DefaultClock(), gw.Log);
  std::string error;
  ASSERT_TRUE(console.Start(error)) << error;

  TRawConnection c(gw.Server->Port());
  ASSERT_TRUE(c.Send(Request("GET", "/update/info?product=host", "", "")));
  auto info = c.Read();
  ASSERT_EQ(info.Status, 200);
  EXPECT_EQ(ParseJSONText(info.Body)->GetSDefault("version", ""), "2.0");
  ASSERT_TRUE(c.Send(Request("GET", "/update/download?product=host", "", "")));
  auto download = c.Read();
  ASSERT_EQ(download.Status, 200);
  EXPECT_TRUE(download.Has("Content-Type: application/octet-stream"));
  EXPECT_TRUE(download.Body == TextOf(program)) << "the file's bytes, " << download.Body.size() << " of them";
  // The %20 in the query is decoded: the error message names the product "viewer x".
  ASSERT_TRUE(c.Send(Request("GET", "/update/info?product=viewer%20x", "", "")));
  auto missing = c.Read();
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(ParseJSONText(missing.Body)->GetSDefault("errorMessage", ""), "Für \"viewer x\" gibt es kein Update.");
  ASSERT_TRUE(c.Send(Request("GET", "/console/", "", "")));
  EXPECT_EQ(c.Read().Status, 404) << "no console on this gateway";

  struct TCase {
    std::string Path;
    int Status;
    std::string Header;  // a line the answer's head must have
  };
  // Expected answers: a bare /console redirects to /console/, a query string is ignored when
  // looking up the file, and dot files, encoded or plain "..", and directories all give 404, with
  // the same JSON body checked below.
  const std::vector<TCase> cases = {
      {"/console", 302, "Location: /console/"},
      {"/console/", 200, "Content-Type: text/html"},
      {"/console/assets/app.js", 200, "X-Content-Type-Options: nosniff"},
      {"/console/assets/app.js?v=2", 200, "Content-Type: text/javascript"},
      {"/console/.hidden", 404, "Date: "},
      {"/console/%2e%2e/qxRemoteHost.exe", 404, "Date: "},
      {"/console/assets/../../host.json", 404, "Date: "},
      {"/console/assets", 404, "Date: "},
  };
  TRawConnection k(console.Port());
  for (const auto& t : cases) {
    ASSERT_TRUE(k.Send(Request("GET", t.Path, "", "")));
    auto a = k.Read();
    EXPECT_EQ(a.Status, t.Status) << t.Path;
    EXPECT_TRUE(a.Has(t.Header)) << t.Path << "\n" << a.Head;
    if (t.Status == 404) {
      EXPECT_EQ(a.Body, "{\"success\":false,\"errorMessage\":\"HTTP 404\"}") << t.Path;
    }
  }
}

TEST(GatewayEventServer, HealthDoesNotWaitBehindOperatorLogins) {
  TqxGatewayOptions core;
  // Slow on purpose: each wrong guess keeps a worker busy for a while.
  core.Operators["anna"] = HashOperatorSecret("richtig", 400000);
  // Raised to 100 so that none of the few guesses below is answered early with 429; each guess
  // reaches the slow secret check.
  core.LoginFailuresPerAddress = core.LoginFailuresPerApiKey = 100;
  TLightGateway gw({}, core);
  // More guesses than the gateway has workers: were /health queued behind them, some would
  // be answered before it.
  const int guesses = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 2;
  std::vector<std::unique_ptr<TRawConnection>> logins;
  for (int i = 0; i < guesses; ++i) {
    logins.push_back(std::make_unique<TRawConnection>(gw.Server->Port()));
    ASSERT_TRUE(logins.back()->Send(Request("POST", "/console/api/login", "Content-Type: application/json\r\n",
                                            R"({"user":"anna","secret":"falsch"})")));
  }
  // Gives the server time to start on the guesses before /health is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TRawConnection health(gw.Server->Port());
  ASSERT_TRUE(health.Send(Request("GET", "/health", "", "")));
  EXPECT_EQ(health.Read(10000).Status, 200);
  int waiting = 0;
  for (auto& l : logins) {
    // Receive(0) only picks up what has already arrived. An empty Pending means that login has not
    // been answered yet.
    l->Receive(0);
    waiting += l->Pending.empty() ? 1 : 0;
  }
  EXPECT_EQ(waiting, guesses) << "every guess was still being checked when /health answered";
  // Every guess still ends with 403 once its check finishes.
  for (auto& l : logins) EXPECT_EQ(l->Read(30000).Status, 403);
}
