#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diag_types.h"
#include "utils/datetime.h"

namespace qx {

// The collectors' decisions, apart from the system calls that feed them: settings,
// texts, levels, the files they add. The Win32 collectors read the PC and hand over here.

class TqxCollectorBase : public IqxDiagCollector {
 public:
  explicit TqxCollectorBase(PJSON AConfig) : FConfig(AConfig ? std::move(AConfig) : NewJSONObject()) {}

 protected:
  const PJSON FConfig;
};

// An integer setting limited to [AMin, AMax]; missing: ADefault.
int64_t DiagIntSetting(const PJSON& AConfig, std::string_view AKey, int64_t ADefault, int64_t AMin, int64_t AMax);
// A list of texts; anything but an array counts as missing.
std::vector<std::string> DiagStringListSetting(const PJSON& AConfig, std::string_view AKey);
// File-name wildcards ("*", "?"), letter case ignored.
bool DiagMaskMatches(std::string_view AName, std::string_view AMask);
bool DiagMatchesAny(std::string_view AName, const std::vector<std::string>& AMasks);
// "512 MB", "1.5 GB".
std::string DiagSizeText(uint64_t ABytes);
// AFree * 100 / ATotal rounded, halves to even; 0 when ATotal is 0.
int RoundedPercent(uint64_t AFree, uint64_t ATotal);
// Lines each followed by CR LF.
std::string DiagLines(const std::vector<std::string>& ALines);
// The one-line description shown to the user before consent.
std::string DiagDescribe(std::string_view AType, const PJSON& AConfig);

// sysinfo: the report file is added by the caller; these are its two items and summary.
TqxDiagResult SysInfoResult(bool ARebootPending, uint64_t AUptimeMs);

// eventlog
struct TqxEventLogSettings {
  std::vector<std::string> Logs;
  std::vector<std::string> Levels;
  int Days = 7;
  int Max = 100;
};
TqxEventLogSettings EventLogSettings(const PJSON& AConfig);
std::string EventLogQuery(const std::vector<std::string>& ALevels, int ADays);
std::string EventLevelName(int ALevel);

// The events of one log as they come (newest first) and what they add up to.
class TqxEventLogTally {
 public:
  // ACreatedUtc: the event's creation time; ANowUtc decides the 24-hour window.
  void Add(TDateTime ACreatedUtc, int ALevel, const std::string& AProvider, int AEventId, TDateTime ANowUtc);
  int Count() const { return FErrors + FWarnings; }
  int Errors24h() const { return FErrors24h; }
  // The file "eventlog-<log>.tsv".
  std::string FileText() const;
  std::string ItemText(int AMax) const;

 private:
  int FErrors = 0, FWarnings = 0, FErrors24h = 0;
  std::vector<std::string> FLines;
  std::vector<std::pair<std::string, int>> FProviders;  // in order of first appearance
};
// Adds the 24-hour item and the summary once every log is done.
void EventLogFinish(TqxDiagResult& AResult, int AErrors24h);

// applogs: the whole collector is portable (files through the platform's shared open).
class TqxAppLogCollector : public TqxCollectorBase {
 public:
  using TqxCollectorBase::TqxCollectorBase;
  std::string Describe() override;
  TqxDiagResult Collect(const std::shared_ptr<IqxDiagContext>& AContext) override;
};
// The last ABytes of a log file as UTF-8 text (UTF-16 LE with byte-order mark, UTF-8, or
// the ANSI code page), without the partial first line; false with the error text.
bool ReadTail(const std::string& AFileName, int64_t ABytes, std::string& AText, std::string& AError);
// The decoding step of ReadTail for bytes read from AStart (AUtf16: the file starts FF FE).
std::string DecodeTail(const std::string& AData, int64_t AStart, bool AUtf16);

// apps
struct TqxAppInfo {
  std::string Name;
  std::string Version;
  std::string Publisher;
  std::string InstallDate;
};
TqxDiagResult AppsCollect(IqxDiagContext& AContext, std::vector<TqxAppInfo> AApps);

// net
struct TqxProbeResult {
  std::string Text;
  TqxDiagLevel Level = dlError;
};
using TqxProbeFunction = std::function<TqxProbeResult(const std::string& AHost, int APort, int ATimeoutMs)>;
TqxProbeResult ProbeConnected(int64_t AConnectMs, int64_t AResolveMs);
TqxProbeResult ProbeUnresolved();
TqxProbeResult ProbeRefused();
TqxProbeResult ProbeNoAnswer(int ATimeoutMs);
TqxProbeResult ProbeUnreachable();
// AProxyEnable: the "ProxyEnable" value is a non-zero integer; empty texts = value missing.
std::string ProxyText(bool AProxyEnable, bool AHasServer, const std::string& AServer, bool AHasScript,
                      const std::string& AScript);
TqxDiagResult NetCollect(IqxDiagContext& AContext, const TqxProbeFunction& AProbe, const std::string& AProxyText);

// disks
struct TqxDiskInfo {
  std::string Drive;  // "C:"
  uint64_t FreeToUser = 0;
  uint64_t Total = 0;
};
TqxDiagResult DisksCollect(IqxDiagContext& AContext, const std::vector<TqxDiskInfo>& ADisks);

// processes
struct TqxProcessInfo {
  std::string Name;
  uint32_t PID = 0;
  uint64_t WorkingSet = 0;
};
struct TqxMemoryLoad {
  bool Known = false;
  uint32_t LoadPercent = 0;
  uint64_t AvailablePhysical = 0;
};
TqxDiagResult ProcessesCollect(IqxDiagContext& AContext, std::vector<TqxProcessInfo> AProcesses,
                               const TqxMemoryLoad& AMemory);

// services
struct TqxServiceInfo {
  std::string Name;
  std::string DisplayName;
  bool Running = false;
  bool AutoStart = false;  // read only for matching services that do not run
};
TqxDiagResult ServicesCollect(IqxDiagContext& AContext, const std::vector<TqxServiceInfo>& AServices);

// hotfixes: the registry texts as read (empty = missing).
TqxDiagResult HotfixesCollect(IqxDiagContext& AContext, const std::string& ACurrentBuild, const std::string& AUbr,
                              const std::string& ADisplayVersion, const std::string& ALastSuccessTime,
                              TDateTime ANowUtc);

}  // namespace qx
