/*
 * Connects an elevated host to a helper process that runs the same program with the desktop user's
 * rights, so that the helper can catch drags. TqxDragHelperLink creates a single-instance message
 * pipe with a random name, restricted to the shell user's SID. It starts the helper with that
 * name, waits for the overlapped connect and rejects any client whose executable differs from its
 * own. Catch sends one request per drag and parses the reply. RunDragHelperProcess is the helper's
 * loop: it checks the server's executable the same way and answers each request with what its
 * catcher got.
 */
#include "files/win/drag_helper.h"

#include <objbase.h>
#include <sddl.h>

#include "core/platform.h"
#include "core/win/win_text.h"
#include "files/drag_catch.h"
#include "files/win/drag_catcher.h"
#include "host/resume_ticket.h"
#include "host/win/brand_resource.h"
#include "host/win/resume_pipe.h"

namespace qx {

namespace {

// Size of both pipe buffers and of every read buffer on both ends, so a longer message does not
// fit in one read.
constexpr DWORD kMessageMax = 65536;
// Minimum gap between the relaunches that Catch starts, so a helper that never connects is
// restarted at most every 15 s.
constexpr uint64_t kRelaunchMs = 15000;

// StringFromGUID2 writes the braced form, 38 characters, so the braces are cut off to leave 36. A
// result of any other length is returned as it is.
std::string NewPipeGuid() {
  GUID guid{};
  CoCreateGuid(&guid);
  wchar_t text[40] = {};
  StringFromGUID2(guid, text, 40);
  std::string r = Utf8FromWide(text);
  return r.size() == 38 ? r.substr(1, 36) : r;
}

}  // namespace

TqxDragHelperLink::TqxDragHelperLink(TqxDragHelperPlatform APlatform) : FPlatform(std::move(APlatform)) {
  FConnectEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

TqxDragHelperLink::~TqxDragHelperLink() {
  ClosePipe();
  if (FConnectEvent) CloseHandle(FConnectEvent);
}

// Works when nothing is open, because each step checks its handle. Every flag ends false, so the
// next Catch takes the relaunch path.
void TqxDragHelperLink::ClosePipe() {
  if (FPipe != INVALID_HANDLE_VALUE) {
    // Cancels a pending connect, then blocks until the cancel has completed, because the kernel
    // still uses FConnect until then.
    CancelIoEx(FPipe, nullptr);
    if (FConnectPending) {
      DWORD bytes = 0;
      GetOverlappedResult(FPipe, &FConnect, &bytes, TRUE);
    }
    DisconnectNamedPipe(FPipe);
    CloseHandle(FPipe);
    FPipe = INVALID_HANDLE_VALUE;
  }
  // The descriptor is kept until here because the pipe was created with it; LocalFree is how that
  // conversion API's result is released.
  if (FDescriptor) LocalFree(FDescriptor);
  FDescriptor = nullptr;
  FConnectPending = false;
  FConnected = false;
}

bool TqxDragHelperLink::OpenPipe() {
  ClosePipe();
  // The security descriptor needs the desktop user's SID, so no pipe is made without one.
  const std::string sid = FPlatform.ShellUserSid ? FPlatform.ShellUserSid() : std::string();
  if (sid.empty()) {
    FLastError = "Der angemeldete Windows-Benutzer ließ sich nicht ermitteln (läuft der Explorer?).";
    return false;
  }
  std::string sddl;
  if (!ResumePipeSddl(sid, sddl)) {
    FLastError = "Zugriffsrechte des Helfers konnten nicht gesetzt werden: " + SystemErrorText(ERROR_INVALID_SID);
    return false;
  }
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(WideFromUtf8(sddl).c_str(), SDDL_REVISION_1, &FDescriptor,
                                                            nullptr)) {
    FDescriptor = nullptr;
    FLastError = "Zugriffsrechte des Helfers konnten nicht gesetzt werden: " + SystemErrorText(GetLastError());
    return false;
  }
  FPipeName = std::string(kDragHelperPipePrefix) + NewPipeGuid();
  SECURITY_ATTRIBUTES sa{sizeof sa, FDescriptor, FALSE};
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name already exists. The pipe allows
  // one instance and no remote clients, and it is overlapped so the connect can be waited on with
  // a timeout.
  FPipe = CreateNamedPipeW(WideFromUtf8(FPipeName).c_str(),
                           PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                           kMessageMax, kMessageMax, 0, &sa);
  if (FPipe == INVALID_HANDLE_VALUE) {
    FLastError = "Die Verbindung zum Helfer konnte nicht angelegt werden: " + SystemErrorText(GetLastError());
    ClosePipe();
    return false;
  }
  // Cleared first so that a signal left over from an earlier pipe cannot pass for this connect.
  ResetEvent(FConnectEvent);
  FConnect = OVERLAPPED{};
  FConnect.hEvent = FConnectEvent;
  if (!ConnectNamedPipe(FPipe, &FConnect)) {
    const DWORD error = GetLastError();
    // A client that arrived between create and connect gives ERROR_PIPE_CONNECTED without
    // signalling the event, so the event is set by hand for WaitConnected.
    if (error == ERROR_PIPE_CONNECTED) {
      SetEvent(FConnectEvent);
    } else if (error != ERROR_IO_PENDING) {
      FLastError = "Die Verbindung zum Helfer konnte nicht angelegt werden: " + SystemErrorText(error);
      ClosePipe();
      return false;
    }
  }
  FConnectPending = true;
  return true;
}

bool TqxDragHelperLink::Launch() {
  // The stamp is taken before anything can fail, so even a failed launch delays the next attempt
  // from Catch.
  FLaunchTick = GetTickCount64();
  if (!OpenPipe()) return false;
  std::string error;
  if (!FPlatform.StartAsShellUser ||
      !FPlatform.StartAsShellUser(FPlatform.OwnProgram, "-DRAGHELPER:" + FPipeName, error)) {
    FLastError = "Der Helfer für das Ziehen konnte nicht gestartet werden: " + error;
    ClosePipe();
    return false;
  }
  return true;
}

bool TqxDragHelperLink::WaitConnected(DWORD AMs) {
  if (FConnected) return true;
  if (!FConnectPending || FPipe == INVALID_HANDLE_VALUE) return false;
  if (WaitForSingleObject(FConnectEvent, AMs) != WAIT_OBJECT_0) {
    FLastError = "Der Helfer für das Ziehen hat sich (noch) nicht gemeldet.";
    return false;
  }
  FConnectPending = false;
  ULONG pid = 0;
  // The client's process id leads to its executable. A client that does not run the host's own
  // program file is refused and the pipe is closed, so only a new Launch can connect again.
  if (!GetNamedPipeClientProcessId(FPipe, &pid) || !SameFile(ProcessImage(pid), FPlatform.OwnProgram)) {
    FLastError = "Ein fremdes Programm hat sich als Helfer gemeldet und wurde abgewiesen.";
    ClosePipe();
    return false;
  }
  FConnected = true;
  return true;
}

// On timeout the operation is cancelled and waited for, so the caller's OVERLAPPED and buffer stay
// valid as long as the kernel uses them.
bool TqxDragHelperLink::WaitIo(OVERLAPPED& AOverlapped, DWORD AMs, DWORD& ABytes) {
  if (WaitForSingleObject(AOverlapped.hEvent, AMs) == WAIT_OBJECT_0)
    return GetOverlappedResult(FPipe, &AOverlapped, &ABytes, FALSE) != 0;
  CancelIoEx(FPipe, &AOverlapped);
  GetOverlappedResult(FPipe, &AOverlapped, &ABytes, TRUE);
  return false;
}

// Sends AText as one message, then reads one message of at most kMessageMax bytes. Each step is
// bounded by AMs. Any failure, or an empty reply, returns false with AAnswer empty.
bool TqxDragHelperLink::Transact(const std::string& AText, DWORD AMs, std::string& AAnswer) {
  AAnswer.clear();
  if (FPipe == INVALID_HANDLE_VALUE) return false;
  // A private event per call leaves FConnectEvent to the connect, and TCloser closes it on every
  // return.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct TCloser {
    HANDLE H;
    ~TCloser() { CloseHandle(H); }
  } closer{event};
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD bytes = 0;
  if (!WriteFile(FPipe, AText.data(), static_cast<DWORD>(AText.size()), nullptr, &ov) &&
      GetLastError() != ERROR_IO_PENDING)
    return false;
  if (!WaitIo(ov, AMs, bytes)) return false;
  std::string buffer(kMessageMax, '\0');
  ov = OVERLAPPED{};
  ov.hEvent = event;
  // The event is manual-reset and was signalled by the write, so it must be cleared before the
  // read reuses it.
  ResetEvent(event);
  if (!ReadFile(FPipe, buffer.data(), kMessageMax, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING &&
      GetLastError() != ERROR_MORE_DATA)
    return false;
  if (!WaitIo(ov, AMs, bytes) || bytes == 0) return false;
  AAnswer.assign(buffer.data(), bytes);
  return true;
}

// False tells the caller to catch the drag in its own process: there is no link, or the helper did
// not connect within 300 ms. True means a request was tried.
bool TqxDragHelperLink::Catch(std::vector<std::string>& AFiles, std::string& AReason) {
  AFiles.clear();
  AReason.clear();
  if (!FConnected && !FConnectPending) {
    // A launch at tick 1000 allows the next one from tick 16000. The current drag still returns
    // false and is caught locally.
    if (GetTickCount64() - FLaunchTick > kRelaunchMs - 1) Launch();
    return false;
  }
  if (!WaitConnected(300)) return false;
  std::string answer;
  // Allows 6000 ms for each direction. On failure the pipe is closed, so a later Catch relaunches,
  // and this drag gets kDragHelperNoAnswer as its reason.
  if (!Transact(kDragHelperRequest, 6000, answer)) {
    FLastError = kDragHelperNoAnswer;
    ClosePipe();
    AReason = kDragHelperNoAnswer;
    return true;
  }
  ReadDragHelperAnswer(answer, AFiles, AReason);
  return true;
}

void RunDragHelperProcess(const std::string& APipeName) {
  if (!IsDragHelperPipeName(APipeName)) return;
  if (FAILED(OleInitialize(nullptr))) return;
  const std::wstring name = WideFromUtf8(APipeName);
  // The host may not have created the pipe yet, so connecting is retried for up to 30 s.
  const ULONGLONG deadline = GetTickCount64() + 30000;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (;;) {
    if (WaitNamedPipeW(name.c_str(), 250)) {
      pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      break;
    }
    const DWORD error = GetLastError();
    if (GetTickCount64() >= deadline) break;
    // While no pipe of that name exists, WaitNamedPipeW fails at once, so this sleep avoids a busy
    // loop.
    if (error == ERROR_FILE_NOT_FOUND) Sleep(100);
  }
  // Mirrors the host's check: the server must run this process's own program file, or the helper
  // exits.
  ULONG server = 0;
  if (pipe != INVALID_HANDLE_VALUE &&
      (!GetNamedPipeServerProcessId(pipe, &server) || !SameFile(ProcessImage(server), ProgramFilePath()))) {
    CloseHandle(pipe);
    pipe = INVALID_HANDLE_VALUE;
  }
  if (pipe != INVALID_HANDLE_VALUE) {
    // The client handle opens in byte mode, and message mode makes each ReadFile return one whole
    // request.
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    TqxDragCatcher catcher;
    std::string buffer(kMessageMax, '\0');
    for (;;) {
      DWORD bytes = 0;
      if (!ReadFile(pipe, buffer.data(), kMessageMax, &bytes, nullptr) || bytes == 0) break;
      bool ignore = false;
      // A message that is not a catch request is skipped if the parser sets ignore, and otherwise
      // ends the helper.
      if (!IsDragHelperCatchRequest(buffer.substr(0, bytes), ignore)) {
        if (ignore) continue;
        break;
      }
      std::vector<std::string> files;
      std::string reason;
      // files and reason start empty for each request, and the reply is built from what the
      // callback has stored by the time Arm returns.
      catcher.Arm([&](const std::vector<std::string>& AFiles, const std::string& AReason) {
        files = AFiles;
        reason = AReason;
      });
      const std::string answer = DragHelperAnswer(files, reason);
      DWORD written = 0;
      if (!WriteFile(pipe, answer.data(), static_cast<DWORD>(answer.size()), &written, nullptr)) break;
    }
    CloseHandle(pipe);
  }
  OleUninitialize();
}

}  // namespace qx
