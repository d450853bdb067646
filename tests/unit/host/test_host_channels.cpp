/*
 * Drives TqxHostChannels end to end over an in-memory relay: a host session registers, a
 * technician session joins, and the fixture records what each handler receives. Host-control
 * commands and chat are only handed to the main-thread queue and take effect when a test drains
 * it, while input, resync, drawing, laser and share reach their handlers on delivery. The tests
 * cover role checks against watchers and the system report built on the shared worker. They also
 * cover host events and screen lists that depend on the group key or a free send window, and
 * channels that go silent once destroyed.
 */
#include "host/host_channels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "core/worker.h"
#include "protocol/session.h"
#include "test_crypto.h"
#include "test_relay.h"
#include "test_support.h"

using namespace qx;
using namespace qx::test;

namespace {

// A host session with its channels and one technician on the in-memory relay; the main
// thread's queue is drained by hand, so a test sees what runs there and when.
class HostChannelsTest : public ::testing::Test {
 protected:
  // The relay and every session made by NewSession share this one fake clock.
  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
  // The role the gateway grants the next technician, whatever he asked for.
  TqxRemoteRole Granted = rrUnknown;
  // A gateway that forwards whatever a member publishes: the host's own checks must hold.
  TTestRelay Relay{Clock, std::make_shared<TTestCrypto>(), [this] {
                     TqxGatewayOptions o;
                     // With the publish check off, a watcher's steering messages still arrive at
                     // the host, so every refusal tested below has to come from TqxHostChannels.
                     o.CheckPublishRoles = false;
                     // Whenever Granted converts to false, the technician gets exactly the role he
                     // asked for.
                     o.GrantRole = [this](TqxRemoteRole ARequested) { return Granted ? Granted : ARequested; };
                     return o;
                   }()};
  // The wake-up callback does nothing, so posted work runs only when a test calls Drain, at the
  // points the test chooses.
  std::shared_ptr<TqxClosureQueue> Queue = std::make_shared<TqxClosureQueue>([] {});
  // This log receives the user-visible lines, and the tests search it for the German messages.
  std::shared_ptr<TRecordingLog> WindowLog = std::make_shared<TRecordingLog>();
  std::shared_ptr<TqxRemoteSession> Host = NewSession("host");
  std::shared_ptr<TqxRemoteSession> Tech;
  // Each handler call is recorded as a line of text; Inputs and DesktopResyncs only count their
  // calls.
  std::vector<std::string> Actions;
  int Inputs = 0;
  int DesktopResyncs = 0;
  // This is empty until a test assigns it, and the SystemInfo handler forwards to it, so every
  // test that asks for a report sets it first.
  std::function<PJSON()> SystemInfo;
  // It is held by unique_ptr so a test can destroy the channels while both sessions live on.
  std::unique_ptr<TqxHostChannels> Channels;

  // Each session gets its own test crypto and an identity named AName, but it shares the relay's
  // transport and the clock. Pinning the relay's gateway key ties the session to that gateway.
  std::shared_ptr<TqxRemoteSession> NewSession(const std::string& AName) {
    auto crypto = std::make_shared<TTestCrypto>();
    auto session =
        std::make_shared<TqxRemoteSession>(Relay.NewTransport(), "rc", crypto->CreateIdentity(AName, TBytes(), false),
                                           Clock, std::make_shared<TRecordingLog>(), crypto);
    session->SetDisplayName(AName);
    session->SetPinnedGatewayKey(Relay.GatewayKey());
    return session;
  }

  // The host registers and the relay is pumped before the channels are built, so TqxHostChannels
  // wraps an already registered session. Each handler appends a line to Actions; for example,
  // restart-request with mode 'elevate' becomes 'restart elevate' followed by the sender's name.
  void SetUp() override {
    Host->Activate();
    Host->Register("mem://gateway");
    Relay.Pump();
    TqxHostChannelHandlers h;
    h.Wallpaper = [this](bool AHide) { Actions.push_back(Format("wallpaper %s", AHide ? "hide" : "show")); };
    h.Scale = [this](int32_t APercent) { Actions.push_back(Format("scale %d", APercent)); };
    h.Monitor = [this](int32_t AIndex) { Actions.push_back(Format("monitor %d", AIndex)); };
    h.CaptureDrag = [this] { Actions.push_back("capturedrag"); };
    h.DiagRequest = [this](const std::string& AId, const TqxPeerID& ASender) {
      // Only the length of the request id is recorded, so a test can see the id was cut: a
      // 100-character id arrives as 64.
      Actions.push_back(Format("diag %d %s", static_cast<int64_t>(AId.size()), ASender));
    };
    h.RestartRequest = [this](const std::string& AMode, const TqxPeerID& ASender) {
      Actions.push_back(Format("restart %s %s", AMode, ASender));
    };
    h.Exit = [this] { Actions.push_back("exit"); };
    h.SystemInfo = [this] { return SystemInfo(); };
    h.Input = [this](const TBytes&) { ++Inputs; };
    h.DesktopResync = [this] { ++DesktopResyncs; };
    // The three payload handlers share one lambda and differ only by the topic name they print in
    // front of the sender and the payload text.
    for (auto [slot, name] : {std::pair{&h.Annotation, "annot"}, {&h.Laser, "laser"}, {&h.Share, "share"}})
      *slot = [this, name](const TqxPeerID& ASender, const TBytes& APayload) {
        Actions.push_back(Format("%s %s %s", std::string(name), ASender, TextOf(APayload)));
      };
    // The channels get the host session, the handler set, the window log, and the queue they post
    // main-thread work to.
    Channels = std::make_unique<TqxHostChannels>(Host, h, WindowLog, Queue);
  }

  // Joins a fresh technician session with the given role and pumps the relay once. The assertion
  // requires the host to report a secure session after that single pump.
  void Join(TqxRemoteRole ARole = rrController) {
    Tech = NewSession("anna");
    Tech->Join("mem://gateway", Host->GetSessionID(), ARole);
    Relay.Pump();
    ASSERT_TRUE(Host->GetIsSecure());
  }

  // One pump delivers the command, but work it posts stays in the queue until Drain.
  void SendCommand(const std::string& AJSON) {
    Tech->ReliableChannel(std::string(TopicHostCtl))->Send(BytesOf(AJSON));
    Relay.Pump();
  }

  // Pumps the relay and the main thread until ACondition holds (workers may be involved).
  // Generous: a worker's first start in a new wine prefix can take seconds.
  bool Eventually(const std::function<bool()>& ACondition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      Relay.Pump();
      Queue->Drain();
      if (ACondition()) return true;
      // The short sleep gives worker threads time without spinning, and the deadline turns a hung
      // worker into a false result rather than an endless wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

}  // namespace

// Every command must leave Actions empty right after delivery and produce its line only after
// Drain. The rows show that command names match case-sensitively and that missing fields take
// defaults (hide false, percent 0, index -1). Unknown commands, a missing cmd, non-JSON text and
// arrays run nothing.
TEST_F(HostChannelsTest, CommandsRunOnTheMainThreadWithTheirArguments) {
  Join();
  const std::string longId(100, 'r');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmd":"wallpaper","hide":true})", "wallpaper hide"},
      {R"({"cmd":"wallpaper"})", "wallpaper show"},
      {R"({"cmd":"WALLPAPER","hide":true})", ""},
      {R"({"cmd":"scale","percent":10})", "scale 10"},
      {R"({"cmd":"scale"})", "scale 0"},
      {R"({"cmd":"monitor"})", "monitor -1"},
      {R"({"cmd":"monitor","index":"1"})", "monitor 1"},  // numeric text converts, as everywhere
      {R"({"cmd":"capturedrag"})", "capturedrag"},
      {R"({"cmd":"diag-request","requestId":")" + longId + R"("})", "diag 64 anna"},
      {R"({"cmd":"restart-request","mode":"elevate"})", "restart elevate anna"},
      {R"({"cmd":"exit"})", "exit"},
      {R"({"cmd":"nope"})", ""},
      {R"({"hide":true})", ""},
      {"not json", ""},
      {R"(["cmd","exit"])", ""},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    Actions.clear();
    SendCommand(json);
    EXPECT_TRUE(Actions.empty()) << "ran before the main thread took it";
    Queue->Drain();
    EXPECT_EQ(Actions, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
  }
  // After the loop, the sender of the last accepted command is remembered.
  EXPECT_EQ(Channels->HostControlSender(), "anna");
}

// Input and resync are handled during the pump, before any Drain. The chat text reaches the window
// log only once the queue is drained.
TEST_F(HostChannelsTest, ChatInputAndResyncReachTheirHandlers) {
  Join();
  Tech->ReliableChannel(std::string(TopicChat))->Send(BytesOf("Grüße vom Service"));
  Tech->ReliableChannel(std::string(TopicInput))->Send(BytesOf(R"({"a":0,"x":0.5,"y":0.5})"));
  Tech->RequestResync(std::string(TopicDesktop));
  Relay.Pump();
  EXPECT_EQ(Inputs, 1);
  // This is checked as at least one, so resyncs beyond the single request do not fail the test.
  EXPECT_GE(DesktopResyncs, 1);
  EXPECT_FALSE(WindowLog->Contains("Service:"));
  Queue->Drain();
  EXPECT_TRUE(WindowLog->Contains("Service: Grüße vom Service"));
}

// The technician joins as a watcher. Reliable and conflated channels both deliver within one pump,
// and since no Drain follows, these handlers must already have run.
TEST_F(HostChannelsTest, DrawingPointingAndShowingArriveWithTheirSender) {
  Join(rrViewer);
  Tech->ReliableChannel(std::string(TopicAnnot))->Send(BytesOf("a"));
  Tech->ConflatedChannel(std::string(TopicLaser))->Publish(BytesOf("l"), {});
  Tech->ConflatedChannel(std::string(TopicShare))->Publish(BytesOf("s"), {});
  Relay.Pump();
  EXPECT_EQ(Actions, (std::vector<std::string>{"annot anna a", "laser anna l", "share anna s"}))
      << "on the delivering thread, a watcher too";
}

// The report is built off the main thread. An exception from SystemInfo becomes a log line
// carrying the exception text, while a successful build is sent as its JSON text on the sysinfo
// topic and then logged.
TEST_F(HostChannelsTest, SystemReportIsSentFromAWorkerOrItsFailureLogged) {
  Join();
  std::vector<std::string> received;
  Tech->ReliableChannel(std::string(TopicSysInfo))->SetOnPayload([&](const TBytes& p) {
    received.push_back(TextOf(p));
  });

  SystemInfo = []() -> PJSON { throw EqxRemote("kein Zugriff"); };
  SendCommand(R"({"cmd":"sysinfo"})");
  EXPECT_TRUE(Eventually([&] { return WindowLog->Contains("Systeminformationen konnten nicht gesendet werden"); }));
  EXPECT_TRUE(WindowLog->Contains("Systeminformationen konnten nicht gesendet werden: kein Zugriff"));

  SystemInfo = [] {
    PJSON report = NewJSONObject();
    report->PutS("collectedUtc", "2026-12-13T10:00:00.000Z");
    return report;
  };
  SendCommand(R"({"cmd":"sysinfo"})");
  EXPECT_TRUE(Eventually([&] { return !received.empty(); }));
  EXPECT_EQ(received, std::vector<std::string>{R"({"collectedUtc":"2026-12-13T10:00:00.000Z"})"});
  EXPECT_TRUE(Eventually([&] { return WindowLog->Contains("Systeminformationen an den Operator gesendet."); }));
}

// Input and every command except sysinfo are refused. None of them reaches a handler or the queue,
// and the refusal is logged once for the technician however many messages he sends.
TEST_F(HostChannelsTest, AWatcherCanNeitherSteerNorCommandButMayAskForTheReport) {
  // His program asked to steer; the gateway shows him to the user as a watcher.
  Granted = rrViewer;
  Join(rrController);
  ASSERT_EQ(Host->PeerRole(Tech->GetPeerID()), rrViewer);
  std::vector<std::string> reports;
  Tech->ReliableChannel(std::string(TopicSysInfo))->SetOnPayload([&](const TBytes& p) {
    reports.push_back(TextOf(p));
  });
  SystemInfo = [] { return NewJSONObject(); };

  Tech->ReliableChannel(std::string(TopicInput))->Send(BytesOf(R"({"t":"key","vk":65,"down":true})"));
  for (const char* cmd :
       {R"({"cmd":"wallpaper","hide":true})", R"({"cmd":"scale","percent":50})", R"({"cmd":"monitor","index":0})",
        R"({"cmd":"capturedrag"})", R"({"cmd":"diag-request","requestId":"r1"})",
        R"({"cmd":"restart-request","mode":"elevate"})", R"({"cmd":"exit"})"})
    SendCommand(cmd);
  EXPECT_EQ(Channels->HostControlSender(), "") << "a refused command must not become the remembered sender";
  SendCommand(R"({"cmd":"sysinfo"})");
  EXPECT_TRUE(Eventually([&] { return !reports.empty(); }));
  EXPECT_EQ(Inputs, 0);
  EXPECT_TRUE(Actions.empty()) << Actions.front();
  int refusals = 0;
  for (const auto& line : WindowLog->Lines())
    if (line.find("abgelehnt: Nur ein steuernder Servicemitarbeiter") != std::string::npos) ++refusals;
  EXPECT_EQ(refusals, 1) << "one line per technician, not one per message";
}

// SystemInfo blocks until release, which holds the first report on the shared worker. The 50
// requests sent meanwhile collapse into one waiting report, so after release exactly two builds
// run and the worker's queue empties.
TEST_F(HostChannelsTest, SystemReportRequestsInALoopShareOneWorkerAndOneWaitingReport) {
  Join();
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  std::atomic<int> builds{0};
  SystemInfo = [&] {
    ++builds;
    std::unique_lock<std::mutex> l(lock);
    changed.wait(l, [&] { return release; });
    return NewJSONObject();
  };
  SendCommand(R"({"cmd":"sysinfo"})");
  ASSERT_TRUE(Eventually([&] { return builds == 1; }));
  for (int i = 0; i < 50; ++i) SendCommand(R"({"cmd":"sysinfo"})");
  {
    std::lock_guard<std::mutex> l(lock);
    release = true;
  }
  changed.notify_all();
  // The running report and the one that waited for it, then nothing more.
  ASSERT_TRUE(Eventually([&] { return builds == 2 && SharedWorker().Pending() == 0; }));
  // A final pump delivers anything still in flight. The build count must still be two, which shows
  // no third report was queued behind the waiting one.
  Relay.Pump();
  EXPECT_EQ(builds, 2);
}

// A field whose value is empty or zero is left out: the first event has no kind or expiresSeconds,
// and the second has no info.
TEST_F(HostChannelsTest, HostEventsLeaveOutEmptyParts) {
  Join();
  std::vector<std::string> received;
  Tech->ReliableChannel(std::string(TopicHostEvent))->SetOnPayload([&](const TBytes& p) {
    received.push_back(TextOf(p));
  });
  Channels->SendHostEvent("elevated", "", "Die Fernwartung läuft mit Administratorrechten.", 0);
  Channels->SendHostEvent("handover-started", "elevate", "", 42);
  Relay.Pump();
  ASSERT_EQ(received.size(), 2u);
  bool ok = false;
  PJSON first = ParseJSONText(received[0], ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(first->GetSDefault("event", ""), "elevated");
  EXPECT_FALSE(first->Has("kind"));
  EXPECT_FALSE(first->Has("expiresSeconds"));
  PJSON second = ParseJSONText(received[1], ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(second->GetSDefault("kind", ""), "elevate");
  EXPECT_FALSE(second->Has("info"));
  EXPECT_EQ(second->GetIDefault("expiresSeconds", 0), 42);
}

// Before Join there is no group key. The event is held, survives a Tick without a key, and goes
// out only through the Ticks after the technician has joined, with no failure line logged.
TEST_F(HostChannelsTest, HostEventsWaitForTheGroupKeyInsteadOfBeingLost) {
  Channels->SendHostEvent("elevated", "", "Die Fernwartung läuft mit Administratorrechten.", 0);
  Channels->Tick();  // still no key: the event keeps waiting
  Join();
  std::vector<std::string> received;
  Tech->ReliableChannel(std::string(TopicHostEvent))->SetOnPayload([&](const TBytes& p) {
    received.push_back(TextOf(p));
  });
  Channels->Tick();
  Channels->Tick();  // sent once
  Relay.Pump();
  EXPECT_EQ(received, std::vector<std::string>{
                          R"({"event":"elevated","info":"Die Fernwartung läuft mit Administratorrechten."})"});
  Queue->Drain();
  EXPECT_FALSE(WindowLog->Contains("Ereignis an den Operator konnte nicht gesendet werden"));
}

// The technician has not acknowledged a window's worth of events yet: the next ones wait, in
// order, until he has, instead of being dropped.
TEST_F(HostChannelsTest, HostEventsWaitWhileTheWindowIsFull) {
  Join();
  std::vector<std::string> received;
  Tech->ReliableChannel(std::string(TopicHostEvent))->SetOnPayload([&](const TBytes& p) {
    // Each event carries its index as info, so the final loop can check the order.
    received.push_back(PJSON(ParseJSONText(TextOf(p)))->GetSDefault("info", ""));
  });
  // With kReliableCapacity + 3 events, the first pump delivers one window's worth. The
  // technician's Tick sends the acknowledgement, and the host's Tick then sends the three that
  // were held back.
  const int count = TqxRemoteSession::kReliableCapacity + 3;
  for (int i = 0; i < count; ++i) Channels->SendHostEvent("diag", "", std::to_string(i), 0);
  Relay.Pump();
  ASSERT_EQ(received.size(), static_cast<size_t>(TqxRemoteSession::kReliableCapacity));
  Tech->Tick();  // the acknowledgement
  Relay.Pump();
  Channels->Tick();
  Relay.Pump();
  ASSERT_EQ(received.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(received[static_cast<size_t>(i)], std::to_string(i));
}

// Before Join, ReadyForScreens is false and SendScreens leaves nothing pending. After a watcher
// joins, both sends go out, but the log line naming two screens appears once. That line reports
// the active screen as 2 because ActiveIndex is 1.
TEST_F(HostChannelsTest, ScreenListWaitsForTheGroupKeyAndLogsOnlyTheFirstSend) {
  TqxScreenListInput in;
  in.Monitors.push_back({0, TRect{0, 0, 1920, 1080}, true, "\\\\.\\DISPLAY1"});
  in.Monitors.push_back({1, TRect{1920, 0, 3200, 1024}, false, "\\\\.\\DISPLAY2"});
  in.ActiveIndex = 1;
  EXPECT_FALSE(Channels->ReadyForScreens());
  Channels->SendScreens(in);
  EXPECT_EQ(Channels->Reliable(std::string(TopicScreens))->GetPendingCount(), 0);

  Join(rrViewer);
  std::vector<std::string> received;
  Tech->ReliableChannel(std::string(TopicScreens))->SetOnPayload([&](const TBytes& p) {
    received.push_back(TextOf(p));
  });
  Channels->SendScreens(in);
  Channels->SendScreens(in);
  Relay.Pump();
  EXPECT_EQ(received.size(), 2u);
  int logged = 0;
  for (const auto& line : WindowLog->Lines())
    logged += line == "Bildschirmliste gesendet: 2 Bildschirm(e), übertragen wird Bildschirm 2." ? 1 : 0;
  EXPECT_EQ(logged, 1);
}

// Once the channels are destroyed, neither a command nor an input reaches a handler, even after
// Drain, although the host session is still registered.
TEST_F(HostChannelsTest, ReplacedChannelsReachNothing) {
  Join();
  Channels.reset();
  SendCommand(R"({"cmd":"exit"})");
  Tech->ReliableChannel(std::string(TopicInput))->Send(BytesOf(R"({"a":0})"));
  Relay.Pump();
  Queue->Drain();
  EXPECT_TRUE(Actions.empty());
  EXPECT_EQ(Inputs, 0);
}
