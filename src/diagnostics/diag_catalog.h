#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diag_types.h"

namespace qx {

// What a diagnostics package may contain: a plain value, parsed once per request.
struct TqxDiagCatalog {
  int32_t Version = 1;
  int64_t MaxPackageBytes = 20971520;
  int32_t DefaultTimeoutSec = 15;
  std::vector<std::string> MaskPatterns;
  std::string MaskReplace = "***";
  std::vector<TqxDiagEntry> Entries;

  // False with a German message for the user; the collector types must be registered.
  static bool Parse(std::string_view AJSON, TqxDiagCatalog& ACatalog, std::string& AError);
  static bool Parse(const PJSON& ADocument, TqxDiagCatalog& ACatalog, std::string& AError);
  static bool LoadFromFile(const std::string& AFileName, TqxDiagCatalog& ACatalog, std::string& AError);
  // The catalog used when there is no catalog file; raises EqxRemote if it does not parse.
  static TqxDiagCatalog BuiltIn();
  // Position of the entry with that id (any case), -1 if none.
  int IndexOf(std::string_view AID) const;
};

extern const char* const kDiagBuiltInCatalog;
// The placeholder names a catalog may use in braces.
extern const char* const kDiagPlaceholderNames[6];

// The first problem of one setting text ("" when none): a path with ".." or an unknown
// placeholder.
std::string CheckDiagCatalogString(std::string_view AText);

// Every {NAME} (any case) whose upper-case name is in APlaceholders replaced by its value.
std::string ExpandDiagPlaceholders(std::string_view AText,
                                   const std::vector<std::pair<std::string, std::string>>& APlaceholders);

}  // namespace qx
