#pragma once
#include <string>
#include <vector>

#include "utils/json.h"

namespace qx {

// The technician's checks of a diagnostics package that arrived: the zip reads, its
// manifest names every entry with its size and SHA-256, and (when AAreas is not empty)
// the collectors in it are exactly these ids, in any order. ASummary describes it.
bool TryCheckDiagPackage(const std::string& AZipFile, const std::vector<std::string>& AAreas, std::string& ASummary,
                         std::string& AError);

// The "diag" states of one request in the order they came: where they may follow each
// other, and whether they end with AFinal ("sent", "declined" or "failed").
bool TryCheckDiagStates(const std::vector<std::string>& AStates, const std::string& AFinal, std::string& AError);

}  // namespace qx
