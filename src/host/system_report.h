#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/datetime.h"
#include "utils/json.h"

namespace qx {

// Builds the report document: sections of labelled lines; empty values are left out.
class TqxInfoBuilder {
 public:
  TqxInfoBuilder();
  void Section(const std::string& ATitle);
  // Only inside a section and only when the trimmed value is not empty.
  void Add(const std::string& ALabel, const std::string& AValue);
  PJSON Root() const { return FRoot; }
  std::string ToJson() const { return FRoot->AsJSON(); }

 private:
  PJSON FRoot;
  PJSON FSections;
  PJSON FItems;
};

enum TqxJoinState : uint8_t { jsNotRead = 0, jsNone = 1, jsWorkgroup = 2, jsDomain = 3 };

struct TqxReportMonitor {
  int32_t Width = 0;
  int32_t Height = 0;
  bool Primary = false;
};

struct TqxReportDrive {
  char Letter = 'C';
  uint64_t FreeToUser = 0;
  uint64_t Total = 0;
};

// What the PC told; the reader fills what it could read (empty text or no value = unknown).
struct TqxSystemReportInput {
  // "System"
  std::string ComputerName;
  std::string UserDomain;
  std::string UserName;
  TqxJoinState Join = jsNotRead;
  std::string JoinName;
  std::optional<uint64_t> UptimeMs;
  std::optional<TDateTime> LocalTime;
  std::string TimeZoneName;
  std::string HostVersion;
  // "Windows"
  std::string ProductName;
  std::string DisplayVersion;
  std::string CurrentBuild;
  std::string Ubr;
  std::optional<bool> Is64Bit;
  std::optional<bool> RebootPending;
  // "Hardware"
  std::string Manufacturer;
  std::string Model;
  std::string BiosVersion;
  std::string BiosDate;
  std::string ProcessorName;
  int32_t LogicalProcessors = 0;
  std::optional<uint64_t> TotalMemory;
  std::optional<uint64_t> AvailableMemory;
  std::vector<TqxReportMonitor> Monitors;
  // "Laufwerke": the fixed drives
  std::vector<TqxReportDrive> Drives;
  // "Netzwerk"
  std::string IPv4Addresses;

  std::string DecimalSeparator = ",";  // the user's locale
  TDateTime CollectedUtc;
};

PJSON BuildSystemReport(const TqxSystemReportInput& AInput);

// "12,5 GB", "1,2 TB" with the given decimal separator.
std::string ReportSizeText(uint64_t ABytes, const std::string& ADecimalSeparator);
// "3 Tagen, 4 Std., 5 Min."
std::string ReportUptimeText(uint64_t AMilliseconds);
// A Windows 11 build whose product name still says "Windows 10" is named Windows 11.
std::string ReportEditionText(const std::string& AProductName, const std::string& ACurrentBuild);

}  // namespace qx
