/*
 * Gathers the facts for a system report of this Windows machine and turns them into JSON, and
 * offers small registry and error-text helpers. qxCollectSystemInfo fills one TqxSystemReportInput
 * through four section readers plus the IPv4 lookup. Each runs inside Guarded, so an exception in
 * one leaves what the others filled, and BuildSystemReport then shapes the input into the report.
 * Every registry helper opens its key anew with a TqxScopedRegKey, so no handle outlives the call.
 * ReadValue serves both text readers, which differ only in the view and in whether 64-bit integers
 * and multi-strings are accepted.
 */
#include "host/win/system_info.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <lm.h>

#include <vector>

#include "core/win/scoped_handle.h"
#include "core/win/win_text.h"
#include "host/host_address.h"
#include "host/system_report.h"
#include "screen/win/gdi_capture.h"
#include "utils/format.h"

namespace qx {

std::string LocalIPv4Addresses() {
  WSADATA data;
  // WSAStartup is needed before gethostname and getaddrinfo; every path past it reaches the
  // WSACleanup below, so the two stay paired.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::string();
  std::vector<TqxIPv4Address> found;
  char name[256] = {};
  if (gethostname(name, 255) == 0) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) == 0) {
      for (addrinfo* p = list; p; p = p->ai_next) {
        if (p->ai_family != AF_INET || !p->ai_addr) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        found.push_back({b[0], b[1], b[2], b[3]});
      }
      freeaddrinfo(list);
    }
  }
  WSACleanup();
  return HostIPv4AddressList(found);
}

std::string WindowsErrorText(DWORD ACode) {
  wchar_t* buffer = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, ACode, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer in
  // buffer, which must be released with LocalFree; n is its length in characters.
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  // Trailing line breaks, spaces and dots are cut, so a message ending in ".\r\n" becomes a bare
  // sentence that can be embedded in a longer line.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  // A code without system text gives the fallback with the number, e.g. "Systemfehler 12345".
  return text.empty() ? Format("Systemfehler %u", static_cast<unsigned>(ACode)) : Utf8FromWide(text);
}

namespace {

// Reads one value; AIntegers: DWORD/QWORD in decimal; AOther: any other kind as text.
std::string ReadValue(HKEY ARoot, const std::string& AKey, const std::string& AName, REGSAM AView, bool AAnyKind) {
  TqxScopedRegKey key;
  if (RegOpenKeyExW(ARoot, WideFromUtf8(AKey).c_str(), 0, KEY_READ | AView, key.Receive()) != ERROR_SUCCESS)
    return std::string();
  const std::wstring name = WideFromUtf8(AName);
  DWORD type = 0, size = 0;
  // This first query passes no buffer and only learns the type and byte size of the value.
  if (RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::string();
  // Two extra zeroed wide characters past the data terminate a string even when it was stored
  // without its own terminator; a 10-byte value gets a 14-byte buffer.
  std::vector<uint8_t> data(size + sizeof(wchar_t) * 2);
  DWORD got = size;
  if (RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, data.data(), &got) != ERROR_SUCCESS)
    return std::string();
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // got counts bytes, so dividing by sizeof(wchar_t) gives characters; stored terminators are
      // then stripped.
      std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), got / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      return Utf8FromWide(text);
    }
    // Data shorter than the kind promises yields "" instead of reading past what was returned.
    case REG_DWORD: return got >= 4 ? std::to_string(*reinterpret_cast<const uint32_t*>(data.data())) : std::string();
    case REG_QWORD:
      return AAnyKind && got >= 8 ? std::to_string(*reinterpret_cast<const uint64_t*>(data.data())) : std::string();
    case REG_MULTI_SZ:
      if (AAnyKind) {
        // The wide-string constructor stops at the first zero, so only the first entry of the
        // multi-string list is returned.
        std::wstring first(reinterpret_cast<const wchar_t*>(data.data()));
        return Utf8FromWide(first);
      }
      return std::string();
    default: return std::string();
  }
}

std::string EnvironmentText(const wchar_t* AName) {
  wchar_t buf[512];
  const DWORD n = GetEnvironmentVariableW(AName, buf, 512);
  // The call returns 0 for an unset variable and the required size when 512 characters are too
  // few; both give "".
  return n > 0 && n < 512 ? Utf8FromWide(std::wstring_view(buf, n)) : std::string();
}

const char* const kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const char* const kBiosKey = "HARDWARE\\DESCRIPTION\\System\\BIOS";

void ReadSystem(TqxSystemReportInput& AIn) {
  AIn.ComputerName = EnvironmentText(L"COMPUTERNAME");
  AIn.UserDomain = EnvironmentText(L"USERDOMAIN");
  AIn.UserName = EnvironmentText(L"USERNAME");
  LPWSTR name = nullptr;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  // The name buffer is allocated by the call and freed below; a failed call leaves Join and
  // JoinName as they were.
  if (NetGetJoinInformation(nullptr, &name, &status) == NERR_Success) {
    const std::string joined = name ? Utf8FromWide(name) : std::string();
    if (status == NetSetupWorkgroupName && !joined.empty()) {
      AIn.Join = jsWorkgroup;
      AIn.JoinName = joined;
    } else if (status == NetSetupDomainName && !joined.empty()) {
      AIn.Join = jsDomain;
      AIn.JoinName = joined;
    } else {
      AIn.Join = jsNone;
    }
  }
  if (name) NetApiBufferFree(name);
  AIn.UptimeMs = GetTickCount64();
  SYSTEMTIME st;
  GetLocalTime(&st);
  TDateTime local;
  // LocalTime is only set when the date encodes; otherwise it keeps its default.
  if (TryEncodeDateTime({st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds}, local))
    AIn.LocalTime = local;
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  const DWORD zoneId = GetDynamicTimeZoneInformation(&zone);
  // The daylight name is used while daylight time applies, otherwise the standard name.
  if (zoneId != TIME_ZONE_ID_INVALID)
    AIn.TimeZoneName = Utf8FromWide(zoneId == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightName : zone.StandardName);
}

void ReadWindows(TqxSystemReportInput& AIn) {
  AIn.ProductName = ReadMachineRegistryText(kCurrentVersionKey, "ProductName");
  AIn.DisplayVersion = ReadMachineRegistryText(kCurrentVersionKey, "DisplayVersion");
  AIn.CurrentBuild = ReadMachineRegistryText(kCurrentVersionKey, "CurrentBuild");
  AIn.Ubr = ReadMachineRegistryText(kCurrentVersionKey, "UBR");
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  // GetNativeSystemInfo reports the machine's architecture, not this process's, so a 32-bit build
  // on a 64-bit system still sets Is64Bit.
  AIn.Is64Bit = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64;
  // Either key existing is enough to report a pending restart.
  AIn.RebootPending = MachineRegistryKeyExists(
                          "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired") ||
                      MachineRegistryKeyExists(
                          "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending");
}

void ReadHardware(TqxSystemReportInput& AIn) {
  AIn.Manufacturer = ReadMachineRegistryText(kBiosKey, "SystemManufacturer");
  AIn.Model = ReadMachineRegistryText(kBiosKey, "SystemProductName");
  AIn.BiosVersion = ReadMachineRegistryText(kBiosKey, "BIOSVersion");
  AIn.BiosDate = ReadMachineRegistryText(kBiosKey, "BIOSReleaseDate");
  AIn.ProcessorName =
      ReadMachineRegistryText("HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString");
  // ALL_PROCESSOR_GROUPS counts processors in every group, not only the calling thread's group.
  AIn.LogicalProcessors = static_cast<int32_t>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  MEMORYSTATUSEX mem{};
  mem.dwLength = sizeof mem;
  if (GlobalMemoryStatusEx(&mem)) {
    AIn.TotalMemory = mem.ullTotalPhys;
    AIn.AvailableMemory = mem.ullAvailPhys;
  }
  for (const TqxMonitorInfo& m : EnumerateMonitors())
    AIn.Monitors.push_back({m.Bounds.Width(), m.Bounds.Height(), m.IsPrimary});
}

void ReadDrives(TqxSystemReportInput& AIn) {
  const DWORD mask = GetLogicalDrives();
  // Bit i of the mask stands for drive letter 'A' + i: a mask of 0b101 means A: and C:.
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    const wchar_t root[] = {static_cast<wchar_t>(L'A' + i), L':', L'\\', 0};
    if (GetDriveTypeW(root) != DRIVE_FIXED) continue;
    ULARGE_INTEGER free{}, total{};
    // Drives whose size query fails or reports a total of 0 are left out.
    if (!GetDiskFreeSpaceExW(root, &free, &total, nullptr) || total.QuadPart == 0) continue;
    AIn.Drives.push_back({static_cast<char>('A' + i), free.QuadPart, total.QuadPart});
  }
}

// Runs one section reader and swallows any exception it throws, so the remaining sections still
// run.
template <class F>
void Guarded(F&& AReader) {
  try {
    AReader();
  } catch (...) {
    // One section's failure leaves the others.
  }
}

}  // namespace

std::string ReadMachineRegistryText(const std::string& AKey, const std::string& AName) {
  // View 0 and AAnyKind false: strings and DWORDs only; QWORD and multi-string values give "".
  return ReadValue(HKEY_LOCAL_MACHINE, AKey, AName, 0, false);
}

bool MachineRegistryKeyExists(const std::string& AKey) { return RegistryKeyExists(HKEY_LOCAL_MACHINE, AKey, 0); }

std::string ReadRegistryValueText(HKEY ARoot, const std::string& AKey, const std::string& AName, REGSAM AView) {
  return ReadValue(ARoot, AKey, AName, AView, true);
}

bool RegistryKeyExists(HKEY ARoot, const std::string& AKey, REGSAM AView) {
  TqxScopedRegKey key;
  return RegOpenKeyExW(ARoot, WideFromUtf8(AKey).c_str(), 0, KEY_READ | AView, key.Receive()) == ERROR_SUCCESS;
}

bool RegistryValueExists(HKEY ARoot, const std::string& AKey, const std::string& AName, REGSAM AView) {
  TqxScopedRegKey key;
  // Passing null for type, data and size asks only whether the value exists.
  return RegOpenKeyExW(ARoot, WideFromUtf8(AKey).c_str(), 0, KEY_READ | AView, key.Receive()) == ERROR_SUCCESS &&
         RegQueryValueExW(key.Get(), WideFromUtf8(AName).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

PJSON qxCollectSystemInfo(const std::string& AHostVersion) {
  TqxSystemReportInput in;
  in.HostVersion = AHostVersion;
  wchar_t separator[8] = {};
  // The returned count includes the terminating zero, so a result above 1 means at least one
  // separator character was written; otherwise DecimalSeparator keeps its default.
  if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, separator, 8) > 1)
    in.DecimalSeparator = Utf8FromWide(separator);
  Guarded([&] { ReadSystem(in); });
  Guarded([&] { ReadWindows(in); });
  Guarded([&] { ReadHardware(in); });
  Guarded([&] { ReadDrives(in); });
  Guarded([&] { in.IPv4Addresses = LocalIPv4Addresses(); });
  in.CollectedUtc = NowUtcDateTime();
  return BuildSystemReport(in);
}

}  // namespace qx
