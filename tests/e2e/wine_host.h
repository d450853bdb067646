// The host program under wine for end-to-end tests: one X server and one wine server per
// test program, the host started with an ini file and looked at and operated through
// qxhostprobe. Included once by each test program that drives the host.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "peer_process.h"
#include "utils/file_io.h"
#include "utils/json.h"
#include "wine_paths.h"

namespace qx::test {

inline constexpr int kStartMs = 120000;  // the first wine start may have to set up its prefix
inline constexpr int kStepMs = 30000;

// Runs a program with its standard handles on /dev/null and waits for it; the exit code,
// or -1 when it did not end in time (it is killed then). For the wine server and the
// services it starts: they outlive the call and must not hold a test's output pipes.
inline int RunQuiet(const std::string& AProgram, const std::vector<std::string>& AArgs, int ATimeoutMs) {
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
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winedbg.exe=d", 1);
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
    if (FXvfb) {
      // Asked to end, the X server removes its lock file and socket; killed, it leaves them.
      FXvfb->Signal(SIGTERM);
      FXvfb->Wait(kStepMs);
    }
    FXvfb.reset();
  }

 private:
  // A display number is taken while its lock file names a living process.
  static bool DisplayTaken(int ANumber) {
    TBytes lock;
    if (!ReadFileBytes("/tmp/.X" + std::to_string(ANumber) + "-lock", lock))
      return FileExists("/tmp/.X11-unix/X" + std::to_string(ANumber));
    const std::string text(lock.begin(), lock.end());
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    return pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
  }

  void StartXvfb() {
    for (int n = 140; n < 200 && !FXvfb; ++n) {
      if (DisplayTaken(n)) continue;
      // What a killed server left behind would pass for the new one's socket.
      ::unlink(("/tmp/.X" + std::to_string(n) + "-lock").c_str());
      ::unlink(("/tmp/.X11-unix/X" + std::to_string(n)).c_str());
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

inline const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TWineEnvironment);

// Fernwartung.exe under wine, looked at and operated through qxhostprobe.
class TWineHost {
 public:
  explicit TWineHost(const std::string& AIniFile, const std::vector<std::string>& AExtraArgs = {})
      : FProcess(FindProgram("wine"), HostArgs(AIniFile, AExtraArgs)) {}

  TPeerProcess& Process() { return FProcess; }

  // One look at the window: {"found", "visible", geometry, "controls": {name: {"text",
  // "visible", "enabled", "checked"}}, "messageBox": {"caption", "text"}}.
  PJSON State() { return Ask({"state"}); }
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
  // The last look; when it found no window, also whether the host still runs.
  std::string Last() {
    std::string r = FLast ? FLast->AsJSON(true) : "(no answer)";
    if (!FLast || !FLast->GetBDefault("found", false)) {
      auto code = FProcess.Wait(0);
      r += code ? "\nthe host ended with exit code " + std::to_string(*code) : "\nthe host is still running";
      r += "\nits output:\n" + FProcess.Output();
    }
    return r;
  }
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
    ScreenshotOf(*FLast, AName);
  }
  // A picture of the screen rectangle AGeometry ("left", "top", "width", "height") names.
  static void ScreenshotOf(const IJSONObject& AGeometry, const std::string& AName) {
    ::mkdir(QX_E2E_ARTIFACTS, 0755);
    const std::string file = std::string(QX_E2E_ARTIFACTS) + "/" + AName;
    ::unlink(file.c_str());
    const std::string crop =
        std::to_string(AGeometry.GetIDefault("width", 0)) + "x" + std::to_string(AGeometry.GetIDefault("height", 0)) +
        "+" + std::to_string(AGeometry.GetIDefault("left", 0)) + "+" + std::to_string(AGeometry.GetIDefault("top", 0));
    TPeerProcess import(FindProgram("import"), {"-window", "root", "-crop", crop, "+repage", file});
    auto code = import.Wait(kStepMs);
    EXPECT_TRUE(code && *code == 0 && FileExists(file)) << import.Output();
  }
  // The probe's one answer to AArgs, or nullptr.
  static PJSON Ask(const std::vector<std::string>& AArgs) {
    std::vector<std::string> args{QX_HOST_PROBE_EXE};
    args.insert(args.end(), AArgs.begin(), AArgs.end());
    TPeerProcess probe(FindProgram("wine"), args);
    if (!probe.Wait(kStepMs)) return nullptr;
    auto events = probe.Events();
    return events.empty() ? nullptr : events.front();
  }

 private:
  static std::vector<std::string> HostArgs(const std::string& AIniFile, const std::vector<std::string>& AExtra) {
    std::vector<std::string> args{QX_WINDOWS_HOST_EXE, "/ini:" + WinePath(AIniFile)};
    args.insert(args.end(), AExtra.begin(), AExtra.end());
    return args;
  }

  TPeerProcess FProcess;
  PJSON FLast;
};

inline std::string Text(const IJSONObject& AState, const std::string& AControl) {
  PJSON controls = AState.GetN("controls");
  PJSON c = controls ? controls->GetN(AControl) : nullptr;
  return c ? c->GetSDefault("text", "") : std::string();
}

inline bool Flag(const IJSONObject& AState, const std::string& AControl, const std::string& AFlag) {
  PJSON controls = AState.GetN("controls");
  PJSON c = controls ? controls->GetN(AControl) : nullptr;
  return c && c->GetBDefault(AFlag, false);
}

inline bool LogHas(const IJSONObject& AState, const std::string& ALine) {
  return Text(AState, "log").find(ALine) != std::string::npos;
}

// The session numbers the gateway gave to registering hosts, in order.
inline std::vector<std::string> GatewaySessions(TPeerProcess& AGateway) {
  static const std::regex line("Sitzung ([0-9]+): Host \\S+ angemeldet \\(");
  std::vector<std::string> r;
  const std::string out = AGateway.Output();
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    r.push_back((*it)[1]);
  return r;
}

}  // namespace qx::test
