#pragma once
#include <windows.h>

#include <string>

#include "utils/json.h"

namespace qx {

// The machine's IPv4 addresses by its host name: at most four, without loopback and
// link-local ones, joined with ", "; empty when nothing can be resolved.
std::string LocalIPv4Addresses();

// The system report of this PC (sections of German labels) with the host's version.
// Any thread; each section that fails keeps the lines it had.
PJSON qxCollectSystemInfo(const std::string& AHostVersion);

// A value under HKEY_LOCAL_MACHINE: strings as text, DWORDs in decimal; anything else or
// any error gives "".
std::string ReadMachineRegistryText(const std::string& AKey, const std::string& AName);
bool MachineRegistryKeyExists(const std::string& AKey);

// A registry value in the given view (KEY_WOW64_64KEY, KEY_WOW64_32KEY or 0): integers in
// decimal, every other kind as text; "" when the key or value is missing.
std::string ReadRegistryValueText(HKEY ARoot, const std::string& AKey, const std::string& AName, REGSAM AView);
bool RegistryKeyExists(HKEY ARoot, const std::string& AKey, REGSAM AView);
bool RegistryValueExists(HKEY ARoot, const std::string& AKey, const std::string& AName, REGSAM AView);

// The system's message for an error code (German on a German Windows).
std::string WindowsErrorText(DWORD ACode);

}  // namespace qx
