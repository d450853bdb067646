#include "app/startup_hooks.h"

#include "app/host_update.h"
#include "core/clock.h"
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
  NoteInLogFile("Der Helfer für das Ziehen aus dem Explorer steht in dieser Fassung noch nicht zur Verfügung (" +
                APipeName + ").");
  return 0;
}

int qxRunSaveResumeHelper(const std::string& APipeName) {
  NoteInLogFile("Der Helfer für die Fortsetzung nach dem Neustart steht in dieser Fassung noch nicht zur Verfügung (" +
                APipeName + ").");
  return 0;
}

// The platform reads the process's own command line, the same one ACommandLine holds.
bool PendingUpdateStep(const TqxCommandLine&) { return RunPendingUpdateStep(*NewHostUpdatePlatform(), GUpdateNotice); }

std::string UpdateNotice() { return GUpdateNotice; }

// Nothing in this build creates clipboard transfer folders yet.
void CleanUpClipboardFolders() {}

}  // namespace qx
