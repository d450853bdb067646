/*
 * Tests the hand-over of a session to a new process. A resume ticket is saved to a protected file
 * and read back once; it is refused and deleted when it comes from another machine, has expired or
 * cannot be unprotected. An autostart entry for the resume is written, read and removed. A named
 * pipe server hands the ticket only to a client running the expected program image, then hears
 * whether the new process took over. The last test strips the shutdown privilege so that the
 * restart call must fail.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>

#include "core/platform.h"
#include "core/win/win_text.h"
#include "host/win/elevation.h"
#include "host/win/resume_pipe.h"
#include "host/win/resume_store.h"
#include "test_support.h"
#include "utils/file_io.h"

using namespace qx;
using namespace qx::test;

namespace {

// Every field is set, so the equality checks compare all of them; the machine name comes from
// ResumeMachineName so that loading accepts it, and the expiry lies 120 seconds ahead, so the
// ticket stays valid through each test.
TqxResumeTicket FreshTicket() {
  TqxResumeTicket t;
  t.SessionID = "731004211";
  t.Ticket = "geheimes-ticket-0123456789";
  t.Kind = "reboot";
  t.SiteName = "Zentrale";
  t.GatewayUrl = "http://127.0.0.1:8080";
  t.IniFileName = "C:\\Daten\\mit Leerzeichen\\Fernwartung.ini";
  t.MachineName = ResumeMachineName();
  t.ExpiresUtc = NowUtcDateTime().AddSeconds(120);
  return t;
}

bool FileExists(const std::string& APath) {
  std::error_code ec;
  return std::filesystem::exists(PathFromUtf8(APath), ec);
}

std::string FileText(const std::string& APath) {
  TBytes bytes;
  ReadFileBytes(APath, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Promise is declared before Future, so it already exists when the future is taken from it during
// construction; the server's result callback fills the promise and Get waits for it.
struct TResult {
  std::promise<std::pair<bool, std::string>> Promise;
  std::future<std::pair<bool, std::string>> Future = Promise.get_future();
  void Attach(TqxResumePipeServer& AServer) {
    AServer.SetOnResult([this](bool AOk, const std::string& AInfo) { Promise.set_value({AOk, AInfo}); });
  }
  std::pair<bool, std::string> Get() {
    EXPECT_EQ(Future.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    return Future.get();
  }
};

}  // namespace

TEST(ResumeFile, ProtectedRoundTripIsReadOnce) {
  TTempDir dir;
  // The subfolder does not exist yet, so saving must create it.
  const std::string file = dir.File("sub\\resume.dat");
  const TqxResumeTicket ticket = FreshTicket();
  std::string error;
  ASSERT_TRUE(SaveResumeTicket(ticket, error, file)) << error;
  const std::string stored = FileText(file);
  // Neither the ticket nor the word session may appear in the stored bytes, so the file holds no
  // readable field text.
  EXPECT_EQ(stored.find(ticket.Ticket), std::string::npos) << "the ticket lies in the file in clear";
  EXPECT_EQ(stored.find("session"), std::string::npos);

  TqxResumeTicket back;
  ASSERT_TRUE(LoadResumeTicket(back, error, file)) << error;
  EXPECT_EQ(back, ticket);
  // Loading deletes the file, so a second load fails with the message that no resume is pending.
  EXPECT_FALSE(FileExists(file)) << "a ticket is used once";
  EXPECT_FALSE(LoadResumeTicket(back, error, file));
  EXPECT_EQ(error, "Es liegt keine Wiederaufnahme vor.");
}

TEST(ResumeFile, RefusedTicketsAreGoneAfterwards) {
  struct TCase {
    const char* Name;
    std::function<void(TqxResumeTicket&)> Change;
    const char* Error;
  };
  const TCase cases[] = {
      {"copied from another computer", [](TqxResumeTicket& t) { t.MachineName = "ANDERER-PC"; },
       "Die abgelegte Wiederaufnahme stammt von einem anderen Rechner."},
      {"expired", [](TqxResumeTicket& t) { t.ExpiresUtc = NowUtcDateTime().AddSeconds(-5); },
       "Die Frist für die Wiederaufnahme ist abgelaufen."},
  };
  TTempDir dir;
  // The same file name serves each case, which works because each refused load removes the file.
  for (const auto& c : cases) {
    const std::string file = dir.File("resume.dat");
    TqxResumeTicket t = FreshTicket();
    c.Change(t);
    std::string error;
    ASSERT_TRUE(SaveResumeTicket(t, error, file)) << error;
    TqxResumeTicket back;
    EXPECT_FALSE(LoadResumeTicket(back, error, file)) << c.Name;
    EXPECT_EQ(error, c.Error) << c.Name;
    // A refused load hands out no ticket text.
    EXPECT_TRUE(back.Ticket.empty()) << c.Name;
    EXPECT_FALSE(FileExists(file)) << c.Name;
  }
  // Bytes that do not unprotect (another user's file, or damaged) are refused as well.
  const std::string file = dir.File("resume.dat");
  // Eight arbitrary bytes cannot be unprotected and must be refused and deleted like the cases
  // above.
  ASSERT_TRUE(WriteFileBytes(file, TBytes{1, 2, 3, 4, 5, 6, 7, 8}));
  TqxResumeTicket back;
  std::string error;
  EXPECT_FALSE(LoadResumeTicket(back, error, file));
  EXPECT_EQ(error, "Die abgelegte Wiederaufnahme ist nicht lesbar (anderer Benutzer oder beschädigt).");
  EXPECT_FALSE(FileExists(file));
}

TEST(ResumeFile, DefaultPathLiesUnderLocalAppData) {
  const std::string path = DefaultResumeTicketPath();
  wchar_t local[MAX_PATH] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0u);
  // The path is the LOCALAPPDATA folder with a fixed subfolder and file name appended.
  EXPECT_EQ(path, Utf8FromWide(local) + "\\quandor\\Fernwartung\\resume.dat");
}

TEST(ResumeAutostart, WrittenReadAndRemoved) {
  // Removing first clears any entry left from an earlier run, so the first read must find nothing.
  RemoveResumeAutostart();
  std::string line;
  EXPECT_FALSE(ReadResumeAutostart(line));
  // Both paths contain spaces, and the command read back must equal the written one character for
  // character.
  const std::string command = ResumeAutostartCommandLine("C:\\Program Files\\q\\Fernwartung.exe", "C:\\a b\\c.ini");
  std::string error;
  ASSERT_TRUE(WriteResumeAutostart(command, error)) << error;
  ASSERT_TRUE(ReadResumeAutostart(line));
  EXPECT_EQ(line, command);
  RemoveResumeAutostart();
  EXPECT_FALSE(ReadResumeAutostart(line));
  RemoveResumeAutostart();  // nothing there: no error either
}

TEST(ResumePipe, HandsTheTicketToOurOwnProgramAndHearsItsAnswer) {
  // Runs once with each answer against a fresh server, so both result messages are checked.
  for (bool answer : {true, false}) {
    const TqxResumeTicket ticket = FreshTicket();
    TqxResumePipeServer server(ticket, 60000);
    ASSERT_TRUE(server.CreateError().empty()) << server.CreateError();
    ASSERT_TRUE(IsResumePipeName(server.PipeName())) << server.PipeName();
    // The name is the fixed prefix followed by 36 more characters.
    EXPECT_EQ(server.PipeName().size(), std::string(kResumePipePrefix).size() + 36);
    // By default the server expects a client running this very program, which lets the test
    // process receive the ticket.
    EXPECT_EQ(server.ExpectedClientImage(), ProgramFilePath());
    TResult result;
    result.Attach(server);
    server.Start();

    TqxResumeTicket received;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    std::string error;
    // On success the client holds the pipe open so it can still answer; ReportResumeResult sends
    // the answer and sets the handle to INVALID_HANDLE_VALUE.
    ASSERT_TRUE(ReceiveResumeTicket(server.PipeName(), 30000, received, pipe, error)) << error;
    EXPECT_EQ(received, ticket);
    ReportResumeResult(pipe, answer);
    EXPECT_EQ(pipe, INVALID_HANDLE_VALUE);
    const auto [ok, info] = result.Get();
    EXPECT_EQ(ok, answer);
    EXPECT_EQ(info, answer ? "Der neue Prozess hat die Sitzung übernommen."
                           : "Der neue Prozess konnte die Sitzung nicht übernehmen.");
  }
}

TEST(ResumePipe, AForeignProgramGetsNothing) {
  TqxResumePipeServer server(FreshTicket(), 60000);
  // Expecting another program's image makes this process a foreign client, so it gets an error and
  // no ticket, while the server reports failure with the client's path in its message.
  server.SetExpectedClientImage("C:\\windows\\system32\\notepad.exe");
  TResult result;
  result.Attach(server);
  server.Start();
  TqxResumeTicket received;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  std::string error;
  EXPECT_FALSE(ReceiveResumeTicket(server.PipeName(), 30000, received, pipe, error));
  EXPECT_EQ(error, "Kein Ticket erhalten (der bisherige Prozess hat die Übergabe verweigert).");
  EXPECT_TRUE(received.Ticket.empty());
  const auto [ok, info] = result.Get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(info.rfind("Ein fremdes Programm hat sich an die Übergabe gehängt und wurde abgewiesen: ", 0), 0u) << info;
  EXPECT_NE(info.find(".exe"), std::string::npos) << "names the client: " << info;
}

TEST(ResumePipe, ClientRefusesAnExpiredTicketAndAnswersFail) {
  TqxResumeTicket ticket = FreshTicket();
  // The client refuses a ticket that expired a second ago and keeps no pipe to answer on; the
  // server then hears failure.
  ticket.ExpiresUtc = NowUtcDateTime().AddSeconds(-1);
  TqxResumePipeServer server(ticket, 60000);
  TResult result;
  result.Attach(server);
  server.Start();
  TqxResumeTicket received;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  std::string error;
  EXPECT_FALSE(ReceiveResumeTicket(server.PipeName(), 30000, received, pipe, error));
  EXPECT_EQ(error, "Die Frist für die Wiederaufnahme ist abgelaufen.");
  EXPECT_EQ(pipe, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(result.Get().first);
}

TEST(ResumePipe, CancelCreationErrorsAndBadNames) {
  {
    TqxResumePipeServer server(FreshTicket(), 60000);
    TResult result;
    result.Attach(server);
    server.Start();
    // Cancelling before any client connects ends the wait with failure and the cancelled message.
    server.Cancel();
    const auto [ok, info] = result.Get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(info, "Der neue Prozess hat sich nicht gemeldet (abgebrochen).");
  }
  {
    // A SID string carrying further SDDL text must make setting the access rights fail, and Start
    // on such a server still delivers a failed result.
    TqxResumePipeServer server(FreshTicket(), 60000, "S-1-5-21-1)(A;;GA;;;WD");
    EXPECT_EQ(server.CreateError().rfind("Zugriffsrechte der Übergabe konnten nicht gesetzt werden: ", 0), 0u);
    TResult result;
    result.Attach(server);
    server.Start();
    EXPECT_FALSE(result.Get().first);
  }
  {
    // The desktop user's SID (here our own) may be added.
    TqxResumePipeServer server(FreshTicket(), 60000, ProcessUserSid());
    EXPECT_TRUE(server.CreateError().empty()) << server.CreateError();
  }
  TqxResumeTicket received;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  std::string error;
  // A name without the fixed prefix is refused as invalid, while a name with the prefix but no
  // server behind it fails as unreachable.
  EXPECT_FALSE(ReceiveResumeTicket("\\\\.\\pipe\\anderes.Programm", 1000, received, pipe, error));
  EXPECT_EQ(error, "Ungültiger Name der Übergabe.");
  EXPECT_FALSE(ReceiveResumeTicket(std::string(kResumePipePrefix) + "gibt-es-nicht", 600, received, pipe, error));
  EXPECT_EQ(error.rfind("Der bisherige Prozess ist nicht erreichbar: ", 0), 0u) << error;
}

TEST(RestartComputer, RefusedWithoutTheShutdownPrivilege) {
  // Remove the privilege from this process's token for good, so the call cannot restart anything.
  HANDLE token = nullptr;
  // SE_PRIVILEGE_REMOVED deletes the privilege from the token for good, so it cannot be enabled
  // again later in this process.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES removal{};
  removal.PrivilegeCount = 1;
  removal.Privileges[0].Attributes = SE_PRIVILEGE_REMOVED;
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &removal.Privileges[0].Luid));
  AdjustTokenPrivileges(token, FALSE, &removal, 0, nullptr, nullptr);
  // Trying to enable the privilege afterwards shows whether the removal held:
  // AdjustTokenPrivileges then succeeds but sets ERROR_NOT_ALL_ASSIGNED, which must be read before
  // any other call changes the last error.
  TOKEN_PRIVILEGES probe = removal;
  probe.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  AdjustTokenPrivileges(token, FALSE, &probe, 0, nullptr, nullptr);
  const bool stillThere = GetLastError() != ERROR_NOT_ALL_ASSIGNED;
  CloseHandle(token);
  if (stillThere)
    GTEST_SKIP() << "this token keeps SeShutdownPrivilege (wine ignores its removal); calling the real restart "
                    "could end the test machine's session";
  std::string error;
  // Without the privilege the restart must fail and say why.
  EXPECT_FALSE(RestartComputer("Test", error));
  EXPECT_FALSE(error.empty());
}
