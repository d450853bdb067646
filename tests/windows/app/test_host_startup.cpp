// Starts the host program for real and watches its windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/host_window_ids.h"
#include "core/win/win_text.h"
#include "host/win/elevation.h"
#include "test_support.h"
#include "utils/file_io.h"

using namespace qx;

namespace {

// Default limit, 30 seconds, for WaitUntil, for WaitForExit, and for the destructor's wait after
// it kills a host.
constexpr DWORD kTimeoutMs = 30000;

// Turns a Unix path into a Windows path on drive Z by swapping slashes; for example
// "/build/host.exe" becomes "Z:\build\host.exe".
std::string WinePath(std::string APath) {
  for (char& c : APath)
    if (c == '/') c = '\\';
  return "Z:" + APath;
}

// Keeps everything before the last backslash, so "Z:\b\host.exe" gives "Z:\b"; with no backslash,
// find_last_of gives npos and the whole string comes back.
std::string FolderOf(const std::string& APath) { return APath.substr(0, APath.find_last_of('\\')); }

// Polls a condition until it holds or the time is up.
bool WaitUntil(const std::function<bool()>& ACondition, DWORD ATimeoutMs = kTimeoutMs) {
  // The condition is tested before the clock, so a condition already true returns at once even
  // with a zero timeout; after that it polls every 50 ms.
  const ULONGLONG end = GetTickCount64() + ATimeoutMs;
  for (;;) {
    if (ACondition()) return true;
    if (GetTickCount64() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// One started host process; stopped when the test ends, whatever happened.
class THost {
 public:
  THost(const std::string& AExe, const std::string& AArguments) {
    // The exe path is quoted so a path with spaces stays one argument; CreateProcessW may write
    // into the command line, hence the mutable buffer from data().
    std::wstring commandLine = L"\"" + WideFromUtf8(WinePath(AExe)) + L"\" " + WideFromUtf8(AArguments);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    FStarted = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &FInfo);
    // Only the process handle is kept; the thread handle is closed at once.
    if (FStarted) CloseHandle(FInfo.hThread);
  }
  ~THost() {
    if (!FStarted) return;
    // A host still running when the test ends is killed with exit code 99 and waited for, so it
    // cannot linger into the next test.
    if (WaitForSingleObject(FInfo.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(FInfo.hProcess, 99);
      WaitForSingleObject(FInfo.hProcess, kTimeoutMs);
    }
    CloseHandle(FInfo.hProcess);
  }
  THost(const THost&) = delete;
  THost& operator=(const THost&) = delete;

  bool Started() const { return FStarted; }
  // False if the process does not end within kTimeoutMs or its exit code cannot be read; AExitCode
  // holds a value only on true.
  bool WaitForExit(DWORD& AExitCode) {
    if (WaitForSingleObject(FInfo.hProcess, kTimeoutMs) != WAIT_OBJECT_0) return false;
    return GetExitCodeProcess(FInfo.hProcess, &AExitCode) != 0;
  }
  bool Running() { return WaitForSingleObject(FInfo.hProcess, 0) == WAIT_TIMEOUT; }

  // The first visible top-level window of this process with the given class.
  HWND FindTopWindow(const wchar_t* AClass) {
    // The callback is a capture-free lambda, so everything it needs travels through LPARAM as a
    // pointer to this struct.
    struct TSearch {
      DWORD pid;
      const wchar_t* cls;
      HWND found;
    } search{FInfo.dwProcessId, AClass, nullptr};
    EnumWindows(
        [](HWND AWnd, LPARAM AParam) -> BOOL {
          auto* s = reinterpret_cast<TSearch*>(AParam);
          DWORD pid = 0;
          GetWindowThreadProcessId(AWnd, &pid);
          wchar_t cls[64] = {};
          GetClassNameW(AWnd, cls, 64);
          // Class names longer than 63 characters are cut; returning FALSE stops the enumeration
          // at the first match.
          if (pid == s->pid && lstrcmpW(cls, s->cls) == 0 && IsWindowVisible(AWnd)) {
            s->found = AWnd;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }
  HWND WaitForTopWindow(const wchar_t* AClass) {
    HWND found = nullptr;
    // The wait also ends when the process has exited, so a host that dies early yields nullptr
    // without the full 30 seconds.
    WaitUntil([&] { return (found = FindTopWindow(AClass)) != nullptr || !Running(); });
    return found;
  }

 private:
  PROCESS_INFORMATION FInfo{};
  bool FStarted = false;
};

std::string WindowText(HWND AWnd) {
  DWORD_PTR length = 0;
  // SMTO_ABORTIFHUNG keeps a hung host from blocking the test; the buffer has room for the
  // terminating null, and the copied count, which leaves it out, trims the string.
  if (!SendMessageTimeoutW(AWnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return "<no answer>";
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(AWnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 5000,
                           &copied))
    return "<no answer>";
  text.resize(copied);
  return Utf8FromWide(text);
}

std::string LogOf(HWND AMain) { return WindowText(GetDlgItem(AMain, idLog)); }

size_t Count(const std::string& AText, const std::string& APart) {
  size_t n = 0;
  // Searching again from p + 1 counts overlapping matches: "aa" in "aaa" counts 2.
  for (size_t p = AText.find(APart); p != std::string::npos; p = AText.find(APart, p + 1)) ++n;
  return n;
}

const std::string kActivated = "Fernwartung erneut aufgerufen - die laufende Instanz wird verwendet.";
// Without a gateway in the ini the connect fails, and says so.
const std::string kConnect = "Die Verbindung ist fehlgeschlagen: ";

}  // namespace

TEST(HostStartup, SecondStartHandsOverToTheRunningInstance) {
  test::TTempDir dir;
  const std::string folder = dir.File("mit Leerzeichen");
  ASSERT_TRUE(CreateDirectoryW(WideFromUtf8(folder).c_str(), nullptr));
  const std::string ini = folder + "\\host.ini";
  // The relative log file is expected under the exe's folder, not the ini's folder (see the check
  // below); AutoReconnect=1 is checked through the checkbox.
  ASSERT_TRUE(WriteFileBytes(ini, BytesOf("[Log]\r\nFile=logs\\host.log\r\n[Connection]\r\nAutoReconnect=1\r\n")));

  THost first(QX_HOST_EXE, "/ini:\"" + ini + "\"");
  ASSERT_TRUE(first.Started());
  HWND main = first.WaitForTopWindow(kMainWindowClass);
  ASSERT_NE(main, nullptr) << "the main window did not appear";
  const std::string exeFolder = FolderOf(WinePath(QX_HOST_EXE));
  ASSERT_TRUE(WaitUntil([&] { return LogOf(main).find("Bereit. Die Verbindung") != std::string::npos; }));
  std::string log = LogOf(main);
  EXPECT_NE(log.find("Die Protokolldatei ist in der INI festgelegt ([Log] File): " + exeFolder + "\\logs\\host.log"),
            std::string::npos)
      << log;
  DWORD_PTR checked = 0;
  ASSERT_TRUE(
      SendMessageTimeoutW(GetDlgItem(main, idAutoReconnect), BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 5000, &checked));
  EXPECT_EQ(checked, static_cast<DWORD_PTR>(BST_CHECKED));
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(main, idGatewaySite)));  // one site: no chooser
  EXPECT_EQ(Count(log, kActivated), 0u);

  struct {
    const char* arguments;
    size_t activations;
    size_t connects;
  } starts[] = {{"", 1, 0}, {"-AUTORUNX", 2, 0}, {"/autorun", 3, 1}};
  for (const auto& s : starts) {
    THost second(QX_HOST_EXE, s.arguments);
    ASSERT_TRUE(second.Started());
    DWORD exitCode = 1;
    ASSERT_TRUE(second.WaitForExit(exitCode)) << "the second start did not end: " << s.arguments;
    EXPECT_EQ(exitCode, 0u);
    EXPECT_TRUE(WaitUntil([&] { return Count(LogOf(main), kActivated) == s.activations; })) << s.arguments;
    EXPECT_TRUE(WaitUntil([&] { return Count(LogOf(main), kConnect) == s.connects; })) << s.arguments;
  }
  // After three handovers the first instance must still be alive.
  EXPECT_TRUE(first.Running());

  // A pipe resume runs beside the holder of the instance.
  THost successor(QX_HOST_EXE, "-RESUMEPIPE=uebergabe");
  // The resume start opens a main window of its own instead of handing over, which the unchanged
  // count of 3 below confirms.
  HWND other = successor.WaitForTopWindow(kMainWindowClass);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(WaitUntil([&] {
    // Not a name of the host's own handover: refused before anything is opened.
    return LogOf(other).find("Keine Fortsetzung über die Übergabe: Ungültiger Name der Übergabe.") != std::string::npos;
  })) << LogOf(other);
  EXPECT_EQ(Count(LogOf(main), kActivated), 3u);
}

// The drag helper serves only a pipe of this program; any other name ends it at once,
// and as a helper it writes no log and shows no window.
TEST(HostStartup, DragHelperModeEndsAtOnceForAForeignPipe) {
  const std::string exe = WinePath(QX_HOST_EXE);
  // The log expected next to the exe swaps the four-character ".exe" ending for ".log"; it is
  // deleted first so an old file cannot hide a new one.
  const std::string logFile = exe.substr(0, exe.size() - 4) + ".log";
  DeleteFileW(WideFromUtf8(logFile).c_str());
  THost helper(QX_HOST_EXE, "/DRAGHELPER=:\\\\.\\pipe\\andere.pfeife");
  DWORD exitCode = 1;
  ASSERT_TRUE(helper.WaitForExit(exitCode));
  EXPECT_EQ(exitCode, 0u);
  TBytes bytes;
  // No log file may exist after the helper ends.
  EXPECT_FALSE(ReadFileBytes(logFile, bytes)) << TextOf(bytes);
}

TEST(HostStartup, InvalidCustomerConfigurationShowsTheErrorAndEnds) {
  THost host(QX_BROKEN_EXE, "");
  ASSERT_TRUE(host.Started());
  // "#32770" is the system dialog class that message boxes use.
  HWND box = host.WaitForTopWindow(L"#32770");
  ASSERT_NE(box, nullptr) << "no message box appeared";
  wchar_t caption[64] = {};
  GetWindowTextW(box, caption, 64);
  EXPECT_EQ(Utf8FromWide(caption), "Fernwartung");
  EXPECT_EQ(
      WindowText(GetDlgItem(box, 0xFFFF)),
      "Die Kundenkonfiguration dieser Anwendung ist ungültig:\r\nStandort 2: bei mehreren Standorten ist \"name\" "
      "Pflicht.\r\n\r\nDie Anwendung wird beendet. Bitte wenden Sie sich an velmora.");
  // The main window must not open while the configuration error is shown.
  EXPECT_EQ(host.FindTopWindow(kMainWindowClass), nullptr);
  // Posting IDOK closes the box as a click on OK would, without blocking the test.
  ASSERT_TRUE(PostMessageW(box, WM_COMMAND, IDOK, 0));
  DWORD exitCode = 1;
  ASSERT_TRUE(host.WaitForExit(exitCode)) << "the program did not end after the box";
  EXPECT_EQ(exitCode, 0u);
}

TEST(HostStartup, CustomerEditionShowsItsSitesAndName) {
  test::TTempDir dir;
  // Points at an ini that does not exist inside the temp folder.
  THost host(QX_CUSTOMER_EXE, "-ini:" + dir.File("fehlt.ini"));
  HWND main = host.WaitForTopWindow(kMainWindowClass);
  ASSERT_NE(main, nullptr);
  wchar_t caption[128] = {};
  GetWindowTextW(main, caption, 128);
  // The host runs with this test's rights; wine hands out administrator tokens.
  EXPECT_EQ(Utf8FromWide(caption),
            std::string("Acme Hilfe & Service") + (IsProcessElevated() ? " (Administrator)" : ""));
  HWND sites = GetDlgItem(main, idGatewaySite);
  // The site chooser shows only with several sites; the single-site host above keeps it hidden.
  ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(sites) != FALSE; }));
  std::vector<std::string> names;
  DWORD_PTR count = 0;
  ASSERT_TRUE(SendMessageTimeoutW(sites, CB_GETCOUNT, 0, 0, SMTO_ABORTIFHUNG, 5000, &count));
  for (DWORD_PTR i = 0; i < count; ++i) {
    wchar_t name[64] = {};
    // Each entry fits in 64 wide chars; longer names would overflow the buffer.
    SendMessageTimeoutW(sites, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(name), SMTO_ABORTIFHUNG, 5000, nullptr);
    names.push_back(Utf8FromWide(name));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Nord", "Mitte", "Süd"}));
  std::string log;
  // The log is kept from the moment "Bereit." appears, so both checks below read the same text.
  EXPECT_TRUE(WaitUntil([&] { return (log = LogOf(main)).find("Bereit.") != std::string::npos; }));
  EXPECT_NE(log.find("Das Hintergrundbild der Kundenkonfiguration lässt sich nicht laden: "), std::string::npos) << log;
  EXPECT_NE(log.find("Die Begrüßungsfigur der Kundenkonfiguration lässt sich nicht laden."), std::string::npos) << log;
}
