#include "app/startup_hooks.h"

#include <windows.h>

#include "app/host_update.h"
#include "clipboard/clipboard_content.h"
#include "core/clock.h"
#include "core/platform.h"
#include "files/win/drag_helper.h"
#include "host/win/resume_pipe.h"
#include "host/win/resume_store.h"
#include "update/update_files.h"

namespace qx {

namespace {

std::string GUpdateNotice;

// Helper processes have no window: their note goes to the program's log file.
void NoteInLogFile(const std::string& AText) {
  TqxFileLog log(DefaultLogFileName(), nullptr);
  log.Write(AText);
}

}  // namespace

int qxRunDragHelper(const std::string& APipeName) {
  RunDragHelperProcess(APipeName);
  return 0;
}

// Stores the elevated host's ticket in the desktop user's own profile, where the host
// started after the next log-on can read it; answers "ok" only when both parts are there.
int qxRunSaveResumeHelper(const std::string& APipeName) {
  TqxResumeTicket ticket;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  std::string error;
  if (!ReceiveResumeTicket(APipeName, kResumeReceiveTimeoutMs, ticket, pipe, error)) return 0;
  const std::string commandLine = ResumeAutostartCommandLine(ProgramFilePath(), ticket.IniFileName);
  bool ok = SaveResumeTicket(ticket, error);
  WipeResumeTicket(ticket);
  if (ok) ok = WriteResumeAutostart(commandLine, error);
  if (!ok) {
    DeleteResumeTicket();
    NoteInLogFile("Die Fortsetzung nach dem Neustart konnte nicht vorbereitet werden: " + error);
  }
  ReportResumeResult(pipe, ok);
  return 0;
}

// The platform reads the process's own command line, the same one ACommandLine holds.
bool PendingUpdateStep(const TqxCommandLine&) { return RunPendingUpdateStep(*NewHostUpdatePlatform(), GUpdateNotice); }

std::string UpdateNotice() { return GUpdateNotice; }

void CleanUpClipboardFolders() {
  CleanUpClipboardFolders(GetCurrentProcessId(), [](uint32_t APid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, APid);
    // A process we may not look at still runs.
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
  });
}

}  // namespace qx
