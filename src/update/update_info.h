#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/json.h"

namespace qx {

// What the gateway offers for one product.
struct TqxUpdateInfo {
  std::string Product;  // lower case
  std::string Version;
  int64_t Size = 0;
  std::string Sha256;  // 64 lower-case hex digits

  PJSON ToJSON() const;
  // Checks in a fixed order and names the first fault in AError.
  static bool TryFromJSON(const PJSON& AJSON, std::string_view AExpectedProduct, TqxUpdateInfo& AInfo,
                          std::string& AError);
};

inline constexpr int64_t kMaxUpdateSize = 209715200;  // 200 MiB
inline constexpr std::string_view kUpdateProductHost = "host";

// "qxRemoteHost.exe" for "host", "qxRemoteViewer.exe" for "viewer" (any letter case); else "".
std::string FileNameForProduct(std::string_view AProduct);

using TqxVersionParts = std::array<uint32_t, 4>;
// One to four decimal numbers separated by "."; missing parts are 0.
bool ParseVersion(std::string_view AText, TqxVersionParts& AParts);
// -1, 0 or 1; an invalid version counts as all zeros.
int CompareVersions(std::string_view A, std::string_view B);

}  // namespace qx
