#pragma once
#include <string>

#include "host/command_line.h"

namespace qx {

// Start modes and steps that later parts of the host fill in. Until one is filled in it
// writes that it is not available yet; the helper modes then end, the other steps let
// the start go on as a plain start.

// The whole life of the helper that catches Explorer drags for an elevated host.
int qxRunDragHelper(const std::string& APipeName);
// The whole life of the helper that stores a resume ticket for the desktop user.
int qxRunSaveResumeHelper(const std::string& APipeName);
// The pending-update step before the instance check; true means "end this process now".
bool PendingUpdateStep(const TqxCommandLine& ACommandLine);
// The message of the pending-update step, shown once in the window log.
std::string UpdateNotice();
// Removes the clipboard transfer folders of this and of ended host processes.
void CleanUpClipboardFolders();

}  // namespace qx
