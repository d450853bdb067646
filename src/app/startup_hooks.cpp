#include "app/startup_hooks.h"

#include "core/clock.h"
#include "core/platform.h"
#include "host/win/resume_pipe.h"
#include "host/win/resume_store.h"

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
  NoteInLogFile("Der Helfer für das Ziehen aus dem Explorer steht in dieser Fassung noch nicht zur Verfügung (" +
                APipeName + ").");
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

bool PendingUpdateStep(const TqxCommandLine& ACommandLine) {
  std::string value;
  if (ACommandLine.FindValueSwitch(kSwitchUpdated, true, value))
    GUpdateNotice = "Die Nachbereitung eines Updates steht in dieser Fassung noch nicht zur Verfügung.";
  return false;
}

std::string UpdateNotice() { return GUpdateNotice; }

// Nothing in this build creates clipboard transfer folders yet.
void CleanUpClipboardFolders() {}

}  // namespace qx
