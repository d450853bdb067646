// The host program under wine, driven like a user would (through its window messages),
// against a real qxgateway and real qxviewer technicians on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "host/host_window_ids.h"
#include "http_test_server.h"
#include "peer_process.h"
#include "utils/base64.h"
#include "utils/file_io.h"

using namespace qx;
using namespace qx::test;

namespace {

constexpr int kStartMs = 120000;  // the first wine start may have to set up its prefix
constexpr int kStepMs = 30000;

bool FileExists(const std::string& APath) {
  struct stat s {};
  return ::stat(APath.c_str(), &s) == 0;
}

std::string FindProgram(const std::string& AName) {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string candidate = list.substr(start, end - start) + "/" + AName;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "/usr/bin/" + AName;
}

// Runs a program with its standard handles on /dev/null and waits for it; the exit code,
// or -1 when it did not end in time (it is killed then). For the wine server and the
// services it starts: they outlive the call and must not hold a test's output pipes.
int RunQuiet(const std::string& AProgram, const std::vector<std::string>& AArgs, int ATimeoutMs) {
  std::vector<std::string> argv{AProgram};
  argv.insert(argv.end(), AArgs.begin(), AArgs.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::execv(AProgram.c_str(), raw.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, ATimeoutMs);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string WinePath(std::string APath) {
  for (char& c : APath)
    if (c == '/') c = '\\';
  return "Z:" + APath;
}

// One X server and one wine server for every test of this program; both are stopped at
// the end, whatever happened.
class TWineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) StartXvfb();
    ::setenv("WINEPREFIX", QX_E2E_WINEPREFIX, 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEARCH", "win64", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    if (!FileExists(std::string(QX_E2E_WINEPREFIX) + "/system.reg")) {
      ASSERT_EQ(RunQuiet(FindProgram("wineboot"), {"-i"}, kStartMs), 0) << "wineboot did not finish";
    }
    // The server, wine's services and its desktop start now, detached from the output
    // pipes of the processes the tests watch; the server stays up between the probes.
    RunQuiet(FindProgram("wineserver"), {"-p"}, kStepMs);
    RunQuiet(FindProgram("wine"), {QX_HOST_PROBE_EXE, "state"}, kStartMs);
  }
  void TearDown() override {
    RunQuiet(FindProgram("wineserver"), {"-k"}, kStepMs);
    FXvfb.reset();
  }

 private:
  void StartXvfb() {
    for (int n = 140; n < 200 && !FXvfb; ++n) {
      if (FileExists("/tmp/.X" + std::to_string(n) + "-lock") || FileExists("/tmp/.X11-unix/X" + std::to_string(n)))
        continue;
      auto x = std::make_unique<TPeerProcess>(
          FindProgram("Xvfb"),
          std::vector<std::string>{":" + std::to_string(n), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
      if (WaitUntil([&] { return FileExists("/tmp/.X11-unix/X" + std::to_string(n)) || x->Wait(0); }, 10000) &&
          !x->Wait(0)) {
        ::setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
        FXvfb = std::move(x);
      }
    }
    ASSERT_TRUE(FXvfb) << "no X server for the host's window";
  }

  std::unique_ptr<TPeerProcess> FXvfb;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TWineEnvironment);

// Fernwartung.exe under wine, looked at and operated through qxhostprobe.
class TWineHost {
 public:
  explicit TWineHost(const std::string& AIniFile)
      : FProcess(FindProgram("wine"), {QX_WINDOWS_HOST_EXE, "/ini:" + WinePath(AIniFile)}) {}

  TPeerProcess& Process() { return FProcess; }

  // One look at the window: {"found", "visible", geometry, "controls": {name: {"text",
  // "visible", "enabled", "checked"}}, "messageBox": {"caption", "text"}}.
  PJSON State() {
    TPeerProcess probe(FindProgram("wine"), {QX_HOST_PROBE_EXE, "state"});
    if (!probe.Wait(kStepMs)) return nullptr;
    auto events = probe.Events();
    return events.empty() ? nullptr : events.front();
  }
  bool Probe(const std::vector<std::string>& AArgs) {
    std::vector<std::string> args{QX_HOST_PROBE_EXE};
    args.insert(args.end(), AArgs.begin(), AArgs.end());
    TPeerProcess probe(FindProgram("wine"), args);
    auto code = probe.Wait(kStepMs);
    return code && *code == 0;
  }
  // Waits for a look at the window that satisfies ACondition; FLast keeps the last look.
  bool WaitFor(const std::function<bool(const IJSONObject&)>& ACondition, int ATimeoutMs = kStepMs) {
    return WaitUntil(
        [&] {
          FLast = State();
          return FLast && FLast->GetBDefault("found", false) && ACondition(*FLast);
        },
        ATimeoutMs);
  }
  std::string Last() const { return FLast ? FLast->AsJSON(true) : "(no answer)"; }
  // One look that found the window (a probe that found nothing is asked again).
  PJSON Look() {
    WaitFor([](const IJSONObject&) { return true; });
    return FLast && FLast->GetBDefault("found", false) ? FLast : NewJSONObject();
  }

  // A picture of the window as the user sees it, kept beside the build.
  void Screenshot(const std::string& AName) {
    ASSERT_TRUE(WaitFor([](const IJSONObject& st) { return st.GetBDefault("visible", false); }))
        << AName << ": the window is not shown\n"
        << Last();
    PJSON s = FLast;
    ::mkdir(QX_E2E_ARTIFACTS, 0755);
    const std::string file = std::string(QX_E2E_ARTIFACTS) + "/" + AName;
    ::unlink(file.c_str());
    const std::string crop = std::to_string(s->GetIDefault("width", 0)) + "x" +
                             std::to_string(s->GetIDefault("height", 0)) + "+" +
                             std::to_string(s->GetIDefault("left", 0)) + "+" + std::to_string(s->GetIDefault("top", 0));
    TPeerProcess import(FindProgram("import"), {"-window", "root", "-crop", crop, "+repage", file});
    auto code = import.Wait(kStepMs);
    EXPECT_TRUE(code && *code == 0 && FileExists(file)) << import.Output();
  }

 private:
  TPeerProcess FProcess;
  PJSON FLast;
};

std::string Text(const IJSONObject& AState, const std::string& AControl) {
  PJSON controls = AState.GetN("controls");
  PJSON c = controls ? controls->GetN(AControl) : nullptr;
  return c ? c->GetSDefault("text", "") : std::string();
}

bool Flag(const IJSONObject& AState, const std::string& AControl, const std::string& AFlag) {
  PJSON controls = AState.GetN("controls");
  PJSON c = controls ? controls->GetN(AControl) : nullptr;
  return c && c->GetBDefault(AFlag, false);
}

bool LogHas(const IJSONObject& AState, const std::string& ALine) {
  return Text(AState, "log").find(ALine) != std::string::npos;
}

size_t Count(const std::string& AText, const std::string& APart) {
  size_t n = 0;
  for (size_t p = AText.find(APart); p != std::string::npos; p = AText.find(APart, p + 1)) ++n;
  return n;
}

// The session numbers the gateway gave to registering hosts, in order.
std::vector<std::string> GatewaySessions(TPeerProcess& AGateway) {
  static const std::regex line("Sitzung ([0-9]+): Host \\S+ angemeldet\\.");
  std::vector<std::string> r;
  const std::string out = AGateway.Output();
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    r.push_back((*it)[1]);
  return r;
}

// Seconds of the day of the log line that contains AText (the last one), -1 if none.
int LogSecond(const std::string& ALog, const std::string& AText) {
  size_t at = ALog.rfind(AText);
  if (at == std::string::npos) return -1;
  size_t start = ALog.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  int h = 0, m = 0, s = 0;
  if (std::sscanf(ALog.c_str() + start, "%d:%d:%d", &h, &m, &s) != 3) return -1;
  return h * 3600 + m * 60 + s;
}

std::vector<std::string> Args(std::vector<std::string> A, const std::vector<std::string>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

const std::string kProduct = "velmora Fernwartung";

}  // namespace

// The whole life of one support case: the user connects, a technician watches and leaves,
// the gateway goes away and comes back, the gateway ends the session and the host
// reconnects by itself, and at last the technician ends the program.
TEST(HostWindowEndToEnd, ConnectTechniciansLeaseReconnectAndQuit) {
  TGatewayProcess gw({"--lease-seconds", "30", "--queue-mb", "1"});
  TTempDir dir;
  const std::string ini = dir.File("host.ini");
  ASSERT_TRUE(WriteFileBytes(
      ini, BytesOf("[Gateway]\r\nUrl=" + gw.Url() + "\r\nApiKey=" + TGatewayProcess::kApiKey +
                   "\r\nApiSecret=" + TGatewayProcess::kApiSecret +
                   "\r\n[Connection]\r\nAutoReconnect=1\r\n[Log]\r\nFile=" + WinePath(dir.File("host.log")) + "\r\n")));
  TWineHost host(ini);
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& s) { return s.GetBDefault("visible", false) && LogHas(s, "Bereit."); },
                           kStartMs))
      << host.Last();
  host.Screenshot("host-window.png");

  // The user presses the big button: the host registers and goes to the tray.
  ASSERT_TRUE(host.Probe({"click", "primary"}));
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& s) { return !Text(s, "session").empty(); }, kStartMs)) << host.Last();
  PJSON s = host.Look();
  ASSERT_EQ(GatewaySessions(gw.Process()).size(), 1u) << gw.Process().Output();
  const std::string first = GatewaySessions(gw.Process()).back();
  EXPECT_EQ(Text(*s, "session"), first);
  EXPECT_FALSE(s->GetBDefault("visible", true)) << "a connected host waits in the tray";
  EXPECT_EQ(Text(*s, "primary"), "Verbindung trennen");
  EXPECT_EQ(Text(*s, "state"), "Status: angemeldet, warte auf den Service");
  EXPECT_EQ(Text(*s, "subtitle"),
            "Die Verbindung ist hergestellt. Bitte warten Sie, bis sich ein Servicemitarbeiter verbindet.");
  EXPECT_EQ(Text(*s, "trayTip"), kProduct + " - warte auf den Servicemitarbeiter");
  for (const char* line :
       {"Der öffentliche Schlüssel des Gateways wurde abgeholt und geprüft.",
        "Verbindung hergestellt, Anmeldung am Gateway läuft.", "Am Gateway angemeldet. Warte auf den Service."})
    EXPECT_TRUE(LogHas(*s, line)) << line << "\n" << Text(*s, "log");

  // A technician joins as viewer and leaves after a while.
  auto viewer = StartViewer(Args(gw.ViewerArgs(), {"--join", first, "--role", "viewer", "--name", "Petra Berger"}),
                            "wait state=running\nsleep ms=12000\nclose\n");
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) {
    return Text(st, "technicians") == "Verbundene Servicemitarbeiter: Petra Berger (sieht zu)";
  })) << host.Last()
      << viewer->Output();
  s = host.Look();
  EXPECT_EQ(Text(*s, "trayTip"), kProduct + " - verbunden: Petra Berger (sieht zu)");
  EXPECT_EQ(Text(*s, "trayBalloon"), kProduct + "\nPetra Berger hat sich verbunden und sieht zu.");
  EXPECT_EQ(Text(*s, "state"), "Status: Servicemitarbeiter ist verbunden");
  EXPECT_TRUE(LogHas(*s, "Petra Berger ist der Sitzung beigetreten (viewer)."));

  // From the tray back to the window; Ctrl+Shift+D reveals the details button.
  ASSERT_TRUE(host.Probe({"command", std::to_string(idTrayShow)}));
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) { return st.GetBDefault("visible", false); })) << host.Last();
  ASSERT_TRUE(host.Probe({"keys", "ctrl+shift+d"}));
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) { return Flag(st, "details", "visible"); })) << host.Last();
  ASSERT_TRUE(host.Probe({"click", "details"}));
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) {
    return Flag(st, "session", "visible") && Text(st, "details") == "Details ausblenden";
  })) << host.Last();
  EXPECT_GT(host.Look()->GetIDefault("height", 0), 500);
  host.Screenshot("host-window-details.png");
  ASSERT_TRUE(host.Probe({"click", "copy"}));
  EXPECT_TRUE(host.WaitFor([](const IJSONObject& st) {
    return LogHas(st, "Die Sitzungsnummer wurde in die Zwischenablage kopiert.");
  })) << host.Last();

  ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) {
    return Text(st, "technicians") == "Verbundene Servicemitarbeiter: keine";
  })) << host.Last();
  s = host.Look();
  EXPECT_EQ(Text(*s, "trayBalloon"), kProduct + "\nPetra Berger hat die Verbindung getrennt.");
  EXPECT_EQ(Text(*s, "trayTip"), kProduct + " - warte auf den Servicemitarbeiter");
  EXPECT_TRUE(LogHas(*s, "Petra Berger hat die Sitzung verlassen."));
  EXPECT_EQ(viewer->Wait(kStepMs), std::optional<int>(0)) << viewer->Output();

  // The gateway goes away: the lease counts down; it comes back: the session runs again.
  gw.Kill();
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) {
    static const std::regex lease("Verbindung unterbrochen - Wiederaufnahme möglich für noch [0-9]+ Sekunden");
    return Flag(st, "lease", "visible") && std::regex_match(Text(st, "lease"), lease) &&
           Text(st, "state") == "Status: Wiederverbindung";
  })) << host.Last();
  EXPECT_TRUE(LogHas(*host.Look(), "Die Verbindung ist unterbrochen. Es wird versucht, sie wieder aufzunehmen."));
  gw.Restart();
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) {
    return Text(st, "state") == "Status: Servicemitarbeiter ist verbunden" && !Flag(st, "lease", "visible");
  })) << host.Last();
  EXPECT_EQ(Text(*host.Look(), "session"), first);

  // The gateway ends the session (the host fell behind while a technician sent data):
  // five seconds later the host is back with a new session.
  auto sender = StartViewer(Args(gw.ViewerArgs(), {"--join", first, "--role", "controller"}),
                            "wait state=running\nwait secure\nmark text=sicher\nsleep ms=3000\n"
                            "send topic=input channel=reliable size=60000 count=30\nwait state=closed timeout=60\n");
  ASSERT_TRUE(sender->WaitForEvent("mark", kStepMs)) << sender->Output();
  host.Process().Signal(SIGSTOP);
  const bool ended = WaitUntil(
      [&] { return gw.Process().Output().find("Sitzung " + first + " beendet") != std::string::npos; }, kStepMs);
  host.Process().Signal(SIGCONT);
  ASSERT_TRUE(ended) << gw.Process().Output() << sender->Output();
  ASSERT_TRUE(host.WaitFor([&](const IJSONObject& st) {
    return !Text(st, "session").empty() && Text(st, "session") != first;
  })) << host.Last();
  s = host.Look();
  const std::string log = Text(*s, "log");
  const std::vector<std::string> sessions = GatewaySessions(gw.Process());
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(Text(*s, "session"), sessions.back());
  EXPECT_TRUE(LogHas(*s, "Sitzung beendet: Empfänger zu langsam (Queue-Überlauf)")) << log;
  const int closed = LogSecond(log, "Automatische Wiederverbindung in 5 Sekunden...");
  const int reconnected = LogSecond(log, "Verbindung hergestellt, Anmeldung am Gateway läuft.");
  ASSERT_GE(closed, 0) << log;
  EXPECT_EQ(Count(log, "Verbindung hergestellt, Anmeldung am Gateway läuft."), 2u) << log;
  // Five ticks of about a second, read from lines stamped to the second.
  EXPECT_GE(reconnected - closed, 3) << log;
  EXPECT_LE(reconnected - closed, 7) << log;
  EXPECT_EQ(Text(*s, "trayBalloon"),
            kProduct + "\nDie Verbindung wurde unterbrochen und wird automatisch wiederhergestellt.");
  // The technician's session ended with the host's.
  EXPECT_TRUE(sender->WaitForEvent(
      [](const IJSONObject& e) { return IsState("closed")(e) && e.GetIDefault("reason", 0) == crBackPressure; },
      kStepMs))
      << sender->Output();

  // The technician ends the program: the goodbye balloon, then the end.
  const std::string current = Text(*s, "session");
  auto quitter = StartViewer(
      Args(gw.ViewerArgs(), {"--join", current, "--role", "controller", "--operator", TGatewayProcess::kOperator,
                             "--operator-secret-file", gw.File("operator.secret")}),
      "wait state=running\nquit-host session=" + current + "\n");
  ASSERT_TRUE(host.WaitFor(
      [](const IJSONObject& st) {
        return Text(st, "trayBalloon").find("Die Fernwartung wurde vom Servicemitarbeiter beendet.") !=
               std::string::npos;
      },
      kStepMs))
      << host.Last() << quitter->Output();
  EXPECT_EQ(host.Process().Wait(kStepMs), std::optional<int>(0)) << "the host did not end after the quit request";
  quitter->Wait(kStepMs);
}

// Without an API key the connect fails with the exact reason, in the log and in a box.
TEST(HostWindowEndToEnd, MissingApiKeyIsReported) {
  TTempDir dir;
  const std::string ini = dir.File("host.ini");
  const std::string key = Base64Encode(TBytes(65, 4));
  ASSERT_TRUE(
      WriteFileBytes(ini, BytesOf("[Gateway]\r\nUrl=http://127.0.0.1:9/remote\r\nPinnedGatewayKey=" + key + "\r\n")));
  TWineHost host(ini);
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& s) { return LogHas(s, "Bereit."); }, kStartMs)) << host.Last();
  ASSERT_TRUE(host.Probe({"click", "primary"}));
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& s) { return s.GetN("messageBox") != nullptr; })) << host.Last();
  PJSON s = host.Look();
  ASSERT_TRUE(s && s->GetN("messageBox"));
  const std::string reason = "Es ist kein API-Zugang zum Gateway konfiguriert. Bitte Configure aufrufen.";
  EXPECT_EQ(s->GetN("messageBox")->GetSDefault("text", ""),
            "Die Verbindung konnte nicht hergestellt werden.\r\n" + reason);
  EXPECT_TRUE(LogHas(*s, "Die Verbindung ist fehlgeschlagen: " + reason)) << Text(*s, "log");
  EXPECT_EQ(Text(*s, "primary"), "Verbindung herstellen");
  ASSERT_TRUE(host.Probe({"close-message-box"}));
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) {
    return st.GetN("messageBox") == nullptr && st.GetBDefault("visible", false);
  })) << host.Last();

  // "Kopieren" without a session number does nothing; "Minimieren" and the system's
  // minimise command go to the tray, and the tray's default item brings the window back.
  ASSERT_TRUE(host.Probe({"click", "copy"}));
  for (const std::vector<std::string>& minimize :
       {std::vector<std::string>{"click", "minimize"}, std::vector<std::string>{"minimize"}}) {
    ASSERT_TRUE(host.Probe(minimize));
    ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) { return !st.GetBDefault("visible", true); })) << host.Last();
    ASSERT_TRUE(host.Probe({"command", std::to_string(idTrayShow)}));
    ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) { return st.GetBDefault("visible", false); })) << host.Last();
  }
  EXPECT_FALSE(LogHas(*host.Look(), "Zwischenablage"));
}
