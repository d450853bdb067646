/*
 * Collects the files of dropped folders by group ID. A group finishes once its announced count has
 * arrived, or once it has been quiet for kSettleMs with no transfer of it pending. Finishing
 * recreates the announced empty subfolders, logs any shortfall, hands the assembled root folder to
 * the place callback, and deletes the group's staging folder.
 */
#include "files/drop_groups.h"

#include <filesystem>
#include <system_error>

#include "files/file_policy.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/unicode.h"

namespace qx {

namespace {

constexpr int64_t kSettleMs = 5000;

// Returns the part before the first backslash, or the whole path when it has none.
std::string FirstSegment(const std::string& APath) { return APath.substr(0, APath.find('\\')); }

std::filesystem::path Under(const std::string& AFolder, const std::string& ARelative) {
  std::string rel = ARelative;
  // Backslashes become slashes so the relative path joins as separate components on every
  // platform.
  for (char& c : rel)
    if (c == '\\') c = '/';
  return PathFromUtf8(AFolder) / PathFromUtf8(rel);
}

}  // namespace

TqxDropGroups::TqxDropGroups(std::string ADropFolder, TPlaceProc APlace, TqxLogEvent ALog)
    : FDropFolder(std::move(ADropFolder)), FPlace(std::move(APlace)), FLog(std::move(ALog)) {}

void TqxDropGroups::TrackFile(const PJSON& AMeta, int64_t ANowMs) {
  if (!AMeta) return;
  const std::string group = AMeta->GetSDefault("group", "");
  std::string rel;
  if (!IsValidGroupID(group) || !TryNormalizeRelativePath(AMeta->GetSDefault("rel", ""), rel)) return;
  auto it = FGroups.find(group);
  if (it == FGroups.end()) {
    // The folder, root, expected count and drop point come from the first file seen; later files
    // only add to the count.
    TqxDropGroup g;
    g.GroupFolder = Utf8FromPath(PathFromUtf8(FDropFolder) / PathFromUtf8(group));
    g.Root = FirstSegment(rel);
    g.Expected = static_cast<int32_t>(AMeta->GetIDefault("count", 0));
    g.NormX = AMeta->GetDDefault("x", -1);
    g.NormY = AMeta->GetDDefault("y", -1);
    it = FGroups.emplace(group, g).first;
  }
  TqxDropGroup& g = it->second;
  if (g.EmptyDirs.empty()) g.EmptyDirs = AMeta->GetSDefault("dirs", "");
  ++g.Received;
  g.LastActivity = ANowMs;
  // With a count of 0 (unknown), a group only finishes through Expire.
  if (g.Expected > 0 && g.Received >= g.Expected) Finish(group);
}

void TqxDropGroups::Expire(int64_t ANowMs, const std::function<bool(const std::string& AGroup)>& AHasIncoming) {
  std::vector<std::string> due;
  // Due groups are gathered first because Finish erases from FGroups, which would break this loop.
  for (const auto& [group, g] : FGroups)
    if (ANowMs - g.LastActivity >= kSettleMs && !(AHasIncoming && AHasIncoming(group))) due.push_back(group);
  for (const auto& group : due) Finish(group);
}

void TqxDropGroups::Finish(const std::string& AGroup) {
  auto it = FGroups.find(AGroup);
  if (it == FGroups.end()) return;
  // A copy is taken because the entry is erased at once; a second Finish for the same group then
  // does nothing.
  const TqxDropGroup g = it->second;
  FGroups.erase(it);
  std::error_code ec;
  size_t from = 0;
  // The bar position is clamped to the end, so "a|b" yields "a" and then "b", while empty segments
  // such as in "a||b" are skipped.
  while (from <= g.EmptyDirs.size()) {
    const size_t bar = std::min(g.EmptyDirs.find('|', from), g.EmptyDirs.size());
    std::string dir;
    // Only folders inside the dropped folder: a peer names these paths.
    if (bar > from && TryNormalizeRelativePath(g.EmptyDirs.substr(from, bar - from), dir) &&
        SameTextAscii(FirstSegment(dir), g.Root))
      std::filesystem::create_directories(Under(g.GroupFolder, dir), ec);
    from = bar + 1;
  }
  if (g.Received < g.Expected && FLog)
    FLog(Format("Ordner \"%s\": nur %d von %d Datei(en) angekommen - der Rest fehlt.", g.Root, g.Received, g.Expected));
  const auto root = Under(g.GroupFolder, g.Root);
  if (std::filesystem::is_directory(root, ec)) {
    if (FLog) FLog(Format("Ordner \"%s\" empfangen (%d Datei(en)), wird abgelegt.", g.Root, g.Received));
    if (FPlace) FPlace(Utf8FromPath(root), g.NormX, g.NormY);
  }
  std::filesystem::remove_all(PathFromUtf8(g.GroupFolder), ec);
}

}  // namespace qx
