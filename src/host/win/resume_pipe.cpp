/*
 * Passes a resume ticket from a running host to its successor process over a single named-pipe
 * instance, and checks both ends. The server's constructor builds a unique pipe name, a restricted
 * security descriptor and the pipe itself. Start then runs Execute on a worker thread, which waits
 * for a client and checks that the client runs the expected program file. It writes the ticket as
 * JSON, reads a short answer and reports once through the callback. The successor calls
 * ReceiveResumeTicket to connect, read and validate the ticket, and later calls ReportResumeResult
 * on the kept handle to answer and close it.
 */
#include "host/win/resume_pipe.h"

#include <objbase.h>
#include <sddl.h>

#include <vector>

#include "core/platform.h"
#include "core/win/win_text.h"
#include "host/win/brand_resource.h"
#include "host/win/resume_store.h"
#include "utils/datetime.h"

namespace qx {

namespace {

std::string NewGuidText() {
  GUID guid{};
  // StringFromGUID2 writes the 38-character braced form; the braces are dropped so that the pipe
  // name carries only the 36 GUID characters.
  CoCreateGuid(&guid);
  wchar_t text[40] = {};
  StringFromGUID2(guid, text, 40);
  std::string r = Utf8FromWide(text);
  if (r.size() == 38) r = r.substr(1, 36);
  return r;
}

// The long, full form, so that two spellings of one file compare equal.
std::wstring CanonicalPath(const std::wstring& APath) {
  wchar_t expanded[MAX_PATH * 4] = {};
  // ExpandEnvironmentStringsW returns the needed length including the terminator, so n up to the
  // buffer size means the result fit; otherwise the unexpanded path is kept.
  DWORD n = ExpandEnvironmentStringsW(APath.c_str(), expanded, MAX_PATH * 4);
  std::wstring p = n > 0 && n <= MAX_PATH * 4 ? std::wstring(expanded) : APath;
  wchar_t full[MAX_PATH * 4] = {};
  // Each step keeps the previous form when it fails or would not fit, so a path to a file that
  // does not exist still gets its full form even though GetLongPathNameW fails for it.
  n = GetFullPathNameW(p.c_str(), MAX_PATH * 4, full, nullptr);
  if (n > 0 && n < MAX_PATH * 4) p = full;
  wchar_t longName[MAX_PATH * 4] = {};
  n = GetLongPathNameW(p.c_str(), longName, MAX_PATH * 4);
  if (n > 0 && n < MAX_PATH * 4) p = longName;
  return p;
}

}  // namespace

std::string ProcessImage(DWORD APid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, APid);
  if (!process) return {};
  wchar_t path[MAX_PATH * 4] = {};
  DWORD size = MAX_PATH * 4;
  // On success, size holds the path length without the terminator, which bounds the view.
  const bool ok = QueryFullProcessImageNameW(process, 0, path, &size);
  CloseHandle(process);
  return ok ? Utf8FromWide(std::wstring_view(path, size)) : std::string();
}

bool SameFile(const std::string& A, const std::string& B) {
  // An empty path, which ProcessImage returns on failure, matches nothing.
  if (A.empty() || B.empty()) return false;
  const std::wstring a = CanonicalPath(WideFromUtf8(A)), b = CanonicalPath(WideFromUtf8(B));
  // Ordinal comparison with letter case ignored (the TRUE argument).
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

TqxResumePipeServer::TqxResumePipeServer(const TqxResumeTicket& ATicket, uint32_t ATimeoutMs)
    : TqxResumePipeServer(ATicket, ATimeoutMs, std::string()) {}

TqxResumePipeServer::TqxResumePipeServer(const TqxResumeTicket& ATicket, uint32_t ATimeoutMs,
                                         const std::string& AAllowedSid)
    : FPipeName(std::string(kResumePipePrefix) + NewGuidText()),
      FTicket(ATicket),
      FTimeoutMs(ATimeoutMs),
      FExpectedClientImage(ProgramFilePath()) {
  // Manual reset, initially clear: once Cancel sets it, it stays set, so every later wait in
  // Execute also ends at once.
  FCancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::string sddl;
  // On this or the next failure the constructor returns with FCreateError set and FPipe invalid;
  // Execute then only reports the error.
  if (!ResumePipeSddl(AAllowedSid, sddl)) {
    FCreateError = "Zugriffsrechte der Übergabe konnten nicht gesetzt werden: " + SystemErrorText(ERROR_INVALID_SID);
    return;
  }
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(WideFromUtf8(sddl).c_str(), SDDL_REVISION_1, &FDescriptor,
                                                            nullptr)) {
    FCreateError = "Zugriffsrechte der Übergabe konnten nicht gesetzt werden: " + SystemErrorText(GetLastError());
    FDescriptor = nullptr;
    return;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, FDescriptor, FALSE};
  FPipe = CreateNamedPipeW(WideFromUtf8(FPipeName).c_str(),
                           PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                           static_cast<DWORD>(kResumeMessageMax), static_cast<DWORD>(kResumeMessageMax), 0, &sa);
  if (FPipe == INVALID_HANDLE_VALUE)
    FCreateError = "Die Übergabe konnte nicht vorbereitet werden: " + SystemErrorText(GetLastError());
}

TqxResumePipeServer::~TqxResumePipeServer() {
  // Cancel comes first so that a worker blocked in WaitFor returns and the join can finish.
  Cancel();
  if (FThread.joinable()) FThread.join();
  if (FPipe != INVALID_HANDLE_VALUE) {
    DisconnectNamedPipe(FPipe);
    CloseHandle(FPipe);
  }
  if (FDescriptor) LocalFree(FDescriptor);
  if (FCancelEvent) CloseHandle(FCancelEvent);
  WipeResumeTicket(FTicket);
}

void TqxResumePipeServer::Start() {
  // A second Start while the thread exists does nothing; the lambda captures this, and the
  // destructor joins the thread before the members go away.
  if (!FThread.joinable()) FThread = std::thread([this] { Execute(); });
}

void TqxResumePipeServer::Cancel() {
  if (FCancelEvent) SetEvent(FCancelEvent);
}

void TqxResumePipeServer::Report(bool ASuccess, const std::string& AInfo) {
  if (FOnResult) FOnResult(ASuccess, AInfo);
}

bool TqxResumePipeServer::WaitFor(OVERLAPPED& AOverlapped, DWORD& ABytes, std::string& AReason) {
  HANDLE handles[2] = {AOverlapped.hEvent, FCancelEvent};
  // Waits on the I/O event and the cancel event for at most FTimeoutMs; WAIT_OBJECT_0 means the
  // I/O finished first.
  const DWORD rc = WaitForMultipleObjects(2, handles, FALSE, FTimeoutMs);
  if (rc == WAIT_OBJECT_0) {
    if (GetOverlappedResult(FPipe, &AOverlapped, &ABytes, FALSE)) return true;
    AReason = SystemErrorText(GetLastError());
    return false;
  }
  // On cancel or timeout, the pending operation is cancelled, and the blocking GetOverlappedResult
  // waits until the system is done with the OVERLAPPED and its buffer before the caller reuses
  // them.
  CancelIoEx(FPipe, &AOverlapped);
  GetOverlappedResult(FPipe, &AOverlapped, &ABytes, TRUE);
  AReason = rc == WAIT_OBJECT_0 + 1 ? "abgebrochen" : "Zeitlimit überschritten";
  return false;
}

void TqxResumePipeServer::Execute() {
  if (!FCreateError.empty() || FPipe == INVALID_HANDLE_VALUE)
    return Report(false,
                  FCreateError.empty() ? std::string("Die Übergabe konnte nicht vorbereitet werden.") : FCreateError);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Closes the OVERLAPPED event on every return path of Execute.
  struct TEventCloser {
    HANDLE H;
    ~TEventCloser() { CloseHandle(H); }
  } closer{ov.hEvent};
  DWORD bytes = 0;
  std::string reason;

  // An overlapped ConnectNamedPipe normally fails with ERROR_IO_PENDING; ERROR_PIPE_CONNECTED
  // means the client connected before the call, which counts as success.
  if (!ConnectNamedPipe(FPipe, &ov)) {
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      if (!WaitFor(ov, bytes, reason))
        return Report(false, "Der neue Prozess hat sich nicht gemeldet (" + reason + ").");
    } else if (error != ERROR_PIPE_CONNECTED) {
      return Report(false, "Die Übergabe ist gescheitert: " + SystemErrorText(error));
    }
  }

  ULONG pid = 0;
  // The client's process id is checked against its program file before any ticket bytes are
  // written.
  if (!GetNamedPipeClientProcessId(FPipe, &pid)) {
    DisconnectNamedPipe(FPipe);
    return Report(false, "Der neue Prozess ließ sich nicht prüfen.");
  }
  const std::string client = ProcessImage(pid);
  if (!SameFile(client, FExpectedClientImage)) {
    DisconnectNamedPipe(FPipe);
    return Report(false, "Ein fremdes Programm hat sich an die Übergabe gehängt und wurde abgewiesen: " + client);
  }

  std::string message = ResumeTicketToJSON(FTicket);
  // The connect left the manual-reset event signalled; without this reset, WaitFor would return at
  // once for the write.
  ResetEvent(ov.hEvent);
  bool written = WriteFile(FPipe, message.data(), static_cast<DWORD>(message.size()), nullptr, &ov) != 0;
  std::string writeError;
  if (!written) {
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      written = WaitFor(ov, bytes, reason);
      if (!written) writeError = "Das Ticket konnte nicht übergeben werden (" + reason + ").";
    } else {
      writeError = "Das Ticket konnte nicht übergeben werden: " + SystemErrorText(error);
    }
  }
  // The JSON copy of the ticket is wiped whether or not the write succeeded.
  WipeSecret(message);
  if (!written) {
    DisconnectNamedPipe(FPipe);
    return Report(false, writeError);
  }

  char answer[kResumeAnswerMax] = {};
  ResetEvent(ov.hEvent);
  bytes = 0;
  // The buffer holds kResumeAnswerMax bytes; a longer message ends with ERROR_MORE_DATA, and only
  // its first part is checked.
  bool read = ReadFile(FPipe, answer, sizeof answer, &bytes, &ov) != 0;
  if (!read) {
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      if (!WaitFor(ov, bytes, reason)) {
        DisconnectNamedPipe(FPipe);
        return Report(false, "Der neue Prozess hat nicht bestätigt (" + reason + ").");
      }
    } else if (error != ERROR_MORE_DATA) {
      DisconnectNamedPipe(FPipe);
      return Report(false, "Der neue Prozess hat nicht bestätigt: " + SystemErrorText(error));
    }
  } else {
    // A read that completed at once still goes through GetOverlappedResult so that bytes holds the
    // received count.
    GetOverlappedResult(FPipe, &ov, &bytes, FALSE);
  }
  DisconnectNamedPipe(FPipe);
  if (IsResumeSuccessAnswer(std::string_view(answer, bytes)))
    return Report(true, "Der neue Prozess hat die Sitzung übernommen.");
  Report(false, "Der neue Prozess konnte die Sitzung nicht übernehmen.");
}

bool ReceiveResumeTicket(const std::string& APipeName, uint32_t ATimeoutMs, TqxResumeTicket& ATicket, HANDLE& APipe,
                         std::string& AError) {
  // All outputs are reset first, so every failure leaves an empty ticket and an invalid handle.
  ATicket = {};
  APipe = INVALID_HANDLE_VALUE;
  AError.clear();
  if (!IsResumePipeName(APipeName)) {
    AError = "Ungültiger Name der Übergabe.";
    return false;
  }
  const std::wstring name = WideFromUtf8(APipeName);
  const ULONGLONG deadline = GetTickCount64() + ATimeoutMs;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (;;) {
    // WaitNamedPipeW waits up to 250 ms for a free instance and fails quickly while the pipe does
    // not exist yet; in that case the loop sleeps 100 ms and retries. With ATimeoutMs of 5000,
    // retries go on for about five seconds.
    if (WaitNamedPipeW(name.c_str(), 250)) {
      pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (pipe != INVALID_HANDLE_VALUE) break;
      // ERROR_PIPE_BUSY means another client took the instance first; the loop keeps trying, and
      // any other error ends it.
      if (GetLastError() != ERROR_PIPE_BUSY) {
        AError = "Die Übergabe ließ sich nicht öffnen: " + SystemErrorText(GetLastError());
        return false;
      }
    }
    const DWORD error = GetLastError();
    // The error of the last attempt is reported as the reason for the timeout.
    if (GetTickCount64() >= deadline) {
      AError = "Der bisherige Prozess ist nicht erreichbar: " + SystemErrorText(error);
      return false;
    }
    if (error == ERROR_FILE_NOT_FOUND) Sleep(100);
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  // A client handle starts in byte mode; message mode lets one ReadFile take the whole ticket
  // message.
  SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  std::vector<char> buffer(kResumeMessageMax);
  DWORD bytes = 0;
  const bool read = ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &bytes, nullptr) != 0;
  if (!read || bytes == 0) {
    CloseHandle(pipe);
    AError = "Kein Ticket erhalten (der bisherige Prozess hat die Übergabe verweigert).";
    return false;
  }
  std::string text(buffer.data(), bytes);
  // The raw buffer is zeroed as soon as its text has been copied out.
  SecureZeroMemory(buffer.data(), buffer.size());
  const bool parsed = ResumeTicketFromJSON(text, ATicket);
  WipeSecret(text);
  std::string error;
  // The ticket is validated against the current UTC time and this machine's name.
  if (!parsed || !ValidateResumeTicket(ATicket, NowUtcDateTime(), ResumeMachineName(), error)) {
    WipeResumeTicket(ATicket);
    // For an invalid ticket, the server is told "fail" here and the handle is closed, so APipe
    // stays invalid.
    ReportResumeResult(pipe, false);
    AError = parsed ? error : "Das übergebene Ticket ist beschädigt.";
    return false;
  }
  // The open handle now belongs to the caller, who must answer through ReportResumeResult.
  APipe = pipe;
  return true;
}

void ReportResumeResult(HANDLE& APipe, bool ASuccess) {
  // Returns without action when the handle was already reported or never opened, so a second call
  // does nothing.
  if (APipe == INVALID_HANDLE_VALUE || APipe == nullptr) return;
  const char* answer = ASuccess ? "ok" : "fail";
  DWORD written = 0;
  WriteFile(APipe, answer, static_cast<DWORD>(strlen(answer)), &written, nullptr);
  // On a pipe, flushing waits until the server has read the answer, so closing does not cut it
  // off.
  FlushFileBuffers(APipe);
  CloseHandle(APipe);
  // The caller's handle is reset so that it cannot be used or closed again.
  APipe = INVALID_HANDLE_VALUE;
}

}  // namespace qx
