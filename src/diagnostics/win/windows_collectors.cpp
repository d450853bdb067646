/*
 * Windows implementations of the collectors, plus the registration of all of them. Each Collect
 * gathers raw data through Windows APIs or the registry: fixed disks, uninstall entries, a process
 * snapshot, the service list, and build and update registry values. It then passes that data
 * together with its context to a shared function such as AppsCollect, DisksCollect or
 * ServicesCollect, which builds the result. RegisterDiagCollectors registers one factory per row
 * of kDiagCollectorTypes, and each factory builds the collector class that matches its type name.
 */
#include "diagnostics/win/windows_collectors.h"

#include <windows.h>
// Process and memory queries need windows.h first.
#include <psapi.h>
#include <tlhelp32.h>

#include <vector>

#include "core/win/scoped_handle.h"
#include "core/win/win_text.h"
#include "host/win/brand_resource.h"
#include "host/win/system_info.h"

namespace qx {

namespace {

const char* const kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::string MachineText(const std::string& AKey, const std::string& AName) {
  // Machine values are read through the 64-bit registry view, so a 32-bit build of the process
  // sees the same keys as a 64-bit one.
  return ReadRegistryValueText(HKEY_LOCAL_MACHINE, AKey, AName, KEY_WOW64_64KEY);
}

bool MachineKeyExists(const std::string& AKey) { return RegistryKeyExists(HKEY_LOCAL_MACHINE, AKey, KEY_WOW64_64KEY); }

std::vector<TqxDiskInfo> FixedDisks() {
  std::vector<TqxDiskInfo> disks;
  const DWORD mask = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    // Bit i of the drive mask stands for letter 'A'+i, so bit 2 set gives the root "C:\".
    if (!(mask & (1u << i))) continue;
    const wchar_t root[] = {static_cast<wchar_t>(L'A' + i), L':', L'\\', 0};
    if (GetDriveTypeW(root) != DRIVE_FIXED) continue;
    ULARGE_INTEGER free{}, total{};
    // Drives whose space cannot be read, or whose total size is zero, are left out.
    if (!GetDiskFreeSpaceExW(root, &free, &total, nullptr) || total.QuadPart == 0) continue;
    disks.push_back({std::string(1, static_cast<char>('A' + i)) + ":", free.QuadPart, total.QuadPart});
  }
  return disks;
}

// The programs of one uninstall key.
void ReadUninstallKey(HKEY ARoot, REGSAM AView, std::vector<TqxAppInfo>& AApps) {
  TqxScopedRegKey root;
  if (RegOpenKeyExW(ARoot, WideFromUtf8(kUninstallKey).c_str(), 0, KEY_READ | AView, root.Receive()) != ERROR_SUCCESS)
    return;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // length is reset on every pass because RegEnumKeyExW overwrites it with the length of the
    // name it returned.
    DWORD length = 256;
    const LONG rc = RegEnumKeyExW(root.Get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // Only ERROR_NO_MORE_ITEMS ends the loop; any other error skips just that index, for example a
    // subkey whose name does not fit into the buffer.
    if (rc != ERROR_SUCCESS) continue;
    const std::string sub = std::string(kUninstallKey) + "\\" + Utf8FromWide(std::wstring_view(name, length));
    TqxAppInfo app;
    app.Name = ReadRegistryValueText(ARoot, sub, "DisplayName", AView);
    // Entries are skipped when they have no display name, when SystemComponent is "1", or when
    // they carry a ParentKeyName value.
    if (app.Name.empty()) continue;
    if (ReadRegistryValueText(ARoot, sub, "SystemComponent", AView) == "1") continue;
    TqxScopedRegKey key;
    if (RegOpenKeyExW(ARoot, WideFromUtf8(sub).c_str(), 0, KEY_READ | AView, key.Receive()) != ERROR_SUCCESS) continue;
    if (RegQueryValueExW(key.Get(), L"ParentKeyName", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) continue;
    DWORD type = 0;
    // InstallDate is taken only when it is stored as a string type; any other type leaves the date
    // empty.
    const bool dateIsText =
        RegQueryValueExW(key.Get(), L"InstallDate", nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ);
    app.Version = ReadRegistryValueText(ARoot, sub, "DisplayVersion", AView);
    app.Publisher = ReadRegistryValueText(ARoot, sub, "Publisher", AView);
    if (dateIsText) app.InstallDate = ReadRegistryValueText(ARoot, sub, "InstallDate", AView);
    AApps.push_back(std::move(app));
  }
}

}  // namespace

std::vector<TqxAppInfo> ReadInstalledApps() {
  std::vector<TqxAppInfo> apps;
  // The 64-bit machine view, the 32-bit machine view and the current user are read in turn, and a
  // program listed in more than one of them is added once per listing.
  ReadUninstallKey(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, apps);
  ReadUninstallKey(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, apps);
  ReadUninstallKey(HKEY_CURRENT_USER, 0, apps);
  return apps;
}

TqxDiagResult TqxSysInfoCollector::Collect(const std::shared_ptr<IqxDiagContext>& AContext) {
  // The system information goes in as a file; if AddText refuses it, for example at the size
  // limit, the result is not affected.
  AContext->AddText("sysinfo.json", qxCollectSystemInfo(AppVersion("0.0.0.0"))->AsJSON(true));
  // A reboot counts as pending when either of the two keys exists.
  const bool pending =
      MachineKeyExists("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired") ||
      MachineKeyExists("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending");
  return SysInfoResult(pending, GetTickCount64());
}

TqxDiagResult TqxAppsCollector::Collect(const std::shared_ptr<IqxDiagContext>& AContext) {
  return AppsCollect(*AContext, ReadInstalledApps());
}

TqxDiagResult TqxDisksCollector::Collect(const std::shared_ptr<IqxDiagContext>& AContext) {
  return DisksCollect(*AContext, FixedDisks());
}

TqxDiagResult TqxProcessesCollector::Collect(const std::shared_ptr<IqxDiagContext>& AContext) {
  TqxScopedKernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    TqxDiagResult r;
    r.Level = dlError;
    r.Summary = "Prozessliste nicht lesbar: " + WindowsErrorText(GetLastError());
    return r;
  }
  std::vector<TqxProcessInfo> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  // The loop stops at the end of the snapshot or on cancel, and the processes listed so far are
  // still passed on.
  for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more && !AContext->Cancelled();
       more = Process32NextW(snapshot.Get(), &entry)) {
    TqxProcessInfo p;
    p.Name = Utf8FromWide(entry.szExeFile);
    p.PID = entry.th32ProcessID;
    // A process that cannot be opened, or whose memory counters cannot be read, keeps the default
    // working set.
    TqxScopedKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    PROCESS_MEMORY_COUNTERS counters{};
    if (process && GetProcessMemoryInfo(process.Get(), &counters, sizeof counters))
      p.WorkingSet = counters.WorkingSetSize;
    processes.push_back(std::move(p));
  }
  TqxMemoryLoad memory;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  // When the query fails, memory stays default-constructed.
  if (GlobalMemoryStatusEx(&status)) memory = {true, status.dwMemoryLoad, status.ullAvailPhys};
  return ProcessesCollect(*AContext, std::move(processes), memory);
}

TqxDiagResult TqxServicesCollector::Collect(const std::shared_ptr<IqxDiagContext>& AContext) {
  const std::vector<std::string> names = DiagStringListSetting(AContext->Config(), "names");
  // With no names configured, the service list is never read.
  if (names.empty()) return ServicesCollect(*AContext, {});
  auto failed = [](DWORD ACode) {
    TqxDiagResult r;
    r.Level = dlError;
    r.Summary = "Dienste nicht lesbar: " + WindowsErrorText(ACode);
    return r;
  };
  TqxScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return failed(GetLastError());
  DWORD needed = 0, count = 0, resume = 0;
  // This first call has no buffer and only learns the needed size; the extra 4096 bytes leave room
  // for services added before the second call.
  EnumServicesStatusExW(manager.Get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed,
                        &count, &resume, nullptr);
  std::vector<uint8_t> buffer(needed + 4096);
  // resume is reset so the second call starts again at the first service.
  resume = 0;
  if (!EnumServicesStatusExW(manager.Get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr))
    return failed(GetLastError());
  const auto* list = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
  std::vector<TqxServiceInfo> services;
  for (DWORD i = 0; i < count; ++i) {
    TqxServiceInfo s;
    s.Name = Utf8FromWide(list[i].lpServiceName ? list[i].lpServiceName : L"");
    s.DisplayName = Utf8FromWide(list[i].lpDisplayName ? list[i].lpDisplayName : L"");
    s.Running = list[i].ServiceStatusProcess.dwCurrentState == SERVICE_RUNNING;
    // The start type is queried only for stopped services whose name or display name matches the
    // configured list; all others keep the default AutoStart.
    if (!s.Running && (DiagMatchesAny(s.Name, names) || DiagMatchesAny(s.DisplayName, names))) {
      TqxScopedServiceHandle service(OpenServiceW(manager.Get(), list[i].lpServiceName, SERVICE_QUERY_CONFIG));
      DWORD size = 0;
      if (service) QueryServiceConfigW(service.Get(), nullptr, 0, &size);
      // The first query call only learns the size; the buffer has at least 64 bytes, and a service
      // that cannot be opened keeps the default AutoStart.
      std::vector<uint8_t> config(size < 64 ? 64 : size);
      if (service && QueryServiceConfigW(service.Get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data()),
                                         static_cast<DWORD>(config.size()), &size))
        s.AutoStart = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config.data())->dwStartType == SERVICE_AUTO_START;
    }
    services.push_back(std::move(s));
  }
  return ServicesCollect(*AContext, services);
}

TqxDiagResult TqxHotfixesCollector::Collect(const std::shared_ptr<IqxDiagContext>& AContext) {
  const std::string key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  // Build, update revision and display version come from the 64-bit view of the Windows NT version
  // key, and the last successful install time from the update results key.
  return HotfixesCollect(
      *AContext, MachineText(key, "CurrentBuild"), MachineText(key, "UBR"), MachineText(key, "DisplayVersion"),
      MachineText("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\Results\\Install",
                  "LastSuccessTime"),
      NowUtcDateTime());
}

void RegisterDiagCollectors() {
  auto factory = [](const std::string& AType) -> TqxDiagCollectorFactory {
    // Each factory captures its own type name, and the exact comparison matches because the names
    // captured are the same kDiagCollectorTypes strings.
    return [AType](const PJSON& AConfig) -> std::shared_ptr<IqxDiagCollector> {
      if (AType == "sysinfo") return std::make_shared<TqxSysInfoCollector>(AConfig);
      if (AType == "eventlog") return std::make_shared<TqxEventLogCollector>(AConfig);
      if (AType == "applogs") return std::make_shared<TqxAppLogCollector>(AConfig);
      if (AType == "apps") return std::make_shared<TqxAppsCollector>(AConfig);
      if (AType == "net") return std::make_shared<TqxNetCollector>(AConfig);
      if (AType == "disks") return std::make_shared<TqxDisksCollector>(AConfig);
      if (AType == "processes") return std::make_shared<TqxProcessesCollector>(AConfig);
      if (AType == "services") return std::make_shared<TqxServicesCollector>(AConfig);
      if (AType == "hotfixes") return std::make_shared<TqxHotfixesCollector>(AConfig);
      // Any other name gives null, which TryCreate reports as not created.
      return nullptr;
    };
  };
  // Calling this again replaces the earlier registrations of the same types.
  for (const TqxDiagTypeInfo& t : kDiagCollectorTypes)
    TqxDiagRegistry::Register(t.TypeName, t.Title, factory(t.TypeName));
}

}  // namespace qx
