#pragma once
#include <cstdint>
#include <string>

namespace qx {

// Small platform services the portable core needs; implemented once per platform.
std::string ProgramFilePath();
// The user's local application data folder (natively $XDG_STATE_HOME or ~/.local/state).
std::string LocalAppDataFolder();
uint32_t CurrentThreadNumber();
// Names the calling thread for debuggers and crash reports.
void SetCurrentThreadName(const char* AName);

}  // namespace qx
