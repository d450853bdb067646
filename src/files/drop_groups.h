#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/intf.h"
#include "utils/json.h"

namespace qx {

// One folder being dropped as a group of files; the transfer service writes them under
// GroupFolder by their relative paths.
struct TqxDropGroup {
  std::string GroupFolder;
  std::string Root;       // the dropped folder's name
  std::string EmptyDirs;  // "|"-separated relative paths
  int32_t Expected = 0;   // 0: unknown
  int32_t Received = 0;
  double NormX = -1, NormY = -1;
  int64_t LastActivity = 0;
};

// Assembles folder drops from their files: a group is placed when all announced files are
// in, or once it settled for 5 seconds with nothing of it still arriving. Main thread only.
class TqxDropGroups {
 public:
  // APlace puts the assembled folder at the drop point (normalised, -1 unknown).
  using TPlaceProc = std::function<void(const std::string& APath, double ANormX, double ANormY)>;
  TqxDropGroups(std::string ADropFolder, TPlaceProc APlace, TqxLogEvent ALog);

  // A completed file of a group; ignored unless group and path are well-formed.
  void TrackFile(const PJSON& AMeta, int64_t ANowMs);
  // Finishes every group quiet for 5 s whose transfers all ended.
  void Expire(int64_t ANowMs, const std::function<bool(const std::string& AGroup)>& AHasIncoming);
  void Finish(const std::string& AGroup);
  bool Contains(const std::string& AGroup) const { return FGroups.count(AGroup) > 0; }

 private:
  std::string FDropFolder;
  TPlaceProc FPlace;
  TqxLogEvent FLog;
  std::map<std::string, TqxDropGroup> FGroups;
};

}  // namespace qx
