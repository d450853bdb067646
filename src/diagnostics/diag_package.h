#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/diag_types.h"
#include "utils/datetime.h"

namespace qx {

// One collector's part of a run: its summary section and its manifest record. Summary
// and values are masked already.
struct TqxDiagSection {
  std::string ID;
  std::string TypeName;
  std::string Title;
  TqxDiagLevel Level = dlOk;
  std::string Summary;
  std::vector<TqxDiagItem> Items;
  int64_t DurationMs = 0;
  bool TimedOut = false;
  std::vector<std::string> Files;
};

// Everything the package's own three files describe.
struct TqxDiagPackageInput {
  std::string Host;
  TDateTime CollectedUtc;
  int32_t MaskedCount = 0;
  bool Truncated = false;
  int32_t CatalogVersion = 1;
  int64_t MaxPackageBytes = 0;
  std::vector<TqxDiagSection> Sections;
  std::vector<TqxDiagFile> Files;  // the collectors' files in the order added
};

PJSON DiagSummaryDocument(const TqxDiagPackageInput& AInput);
PJSON DiagManifestDocument(const TqxDiagPackageInput& AInput);
std::string DiagSummaryText(const TqxDiagPackageInput& AInput);
// The zip's entries in order: the collectors' files, "manifest.json", "summary.json",
// "summary.txt".
std::vector<TqxDiagFile> DiagPackageEntries(const TqxDiagPackageInput& AInput);
// "Diagnose-<host>-yyyymmdd-hhnnss.zip" for a local time.
std::string DiagPackageFileName(const std::string& AHost, TDateTime ALocalTime);

// Writes a zip with every entry compressed by Deflate (names as UTF-8); replaces an
// existing file. Raises EqxRemote with a German message when it cannot.
void WriteDiagZip(const std::string& AFileName, const std::vector<TqxDiagFile>& AEntries);
// Reads every entry of a zip written by WriteDiagZip (for checks and tests); false when
// the file is not a readable zip or an entry's checksum fails.
bool ReadDiagZip(const std::string& AFileName, std::vector<TqxDiagFile>& AEntries);

}  // namespace qx
