#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qx {

// Small platform services the portable core needs; implemented once per platform.
std::string ProgramFilePath();
// The user's local application data folder (natively $XDG_STATE_HOME or ~/.local/state).
std::string LocalAppDataFolder();
uint32_t CurrentThreadNumber();
// Names the calling thread for debuggers and crash reports.
void SetCurrentThreadName(const char* AName);
// Opens a file for reading that other programs may go on writing, renaming or deleting
// (binary); nullptr with the system's error text.
std::FILE* OpenSharedReadFile(const std::string& APath, std::string& AError);
// Text in the system's ANSI code page as UTF-8 (natively Windows-1252).
std::string AnsiToUtf8(std::string_view AText);

}  // namespace qx
