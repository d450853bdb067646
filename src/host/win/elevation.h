#pragma once
#include <string>

namespace qx {

// Whether the process token is elevated (runs with administrator rights).
bool IsProcessElevated();

// Starts AProgram through the shell's "runas" verb (the elevation prompt of Windows).
bool StartElevatedProcess(const std::string& AProgram, const std::string& AArguments, bool& AUserCancelled,
                          std::string& AError);

// Restarts the computer at once (planned, application, maintenance).
bool RestartComputer(const std::string& AReason, std::string& AError);

// The user SID of the desktop user (the owner of the shell window); empty when unknown.
std::string ShellUserSid();
// The current process's user SID.
std::string ProcessUserSid();
// The administrator rights belong to another account than the desktop user's.
bool AdminIsOtherAccount();
// Starts AProgram unelevated as the desktop user through the desktop shell's automation.
bool StartAsShellUser(const std::string& AProgram, const std::string& AArguments, std::string& AError);

}  // namespace qx
