/*
 * Checks what the technician received from a diagnostics request. TryCheckDiagPackage parses the
 * zip's manifest.json and requires each listed file to be in the zip with the same size and
 * SHA-256, and every other entry except the package's three own files to be listed. When areas are
 * given, the collector ids must match them. TryCheckDiagStates checks reported states against a
 * table of allowed successors and the expected last state.
 */
#include "diag_check.h"

#include <algorithm>
#include <set>

#include "diagnostics/diag_package.h"
#include "utils/format.h"
#include "utils/hash.h"

namespace qx {

namespace {

// Lowercase hex, two digits per byte, so the manifest's sha256 must be written in lowercase to
// match.
std::string Hex(const TBytes& AData) {
  std::string r;
  for (uint8_t b : AData) r += Format("%.2x", b);
  return r;
}

std::string Joined(const std::vector<std::string>& AItems) {
  std::string r;
  for (const auto& s : AItems) r += (r.empty() ? "" : ",") + s;
  return r;
}

}  // namespace

bool TryCheckDiagPackage(const std::string& AZipFile, const std::vector<std::string>& AAreas, std::string& ASummary,
                         std::string& AError) {
  std::vector<TqxDiagFile> entries;
  if (!ReadDiagZip(AZipFile, entries)) {
    AError = Format("%s ist kein lesbares Zip", AZipFile);
    return false;
  }
  const TqxDiagFile* manifestEntry = nullptr;
  // If the zip holds manifest.json twice, the last entry is used.
  for (const auto& e : entries)
    if (e.Name == "manifest.json") manifestEntry = &e;
  if (!manifestEntry) {
    AError = "manifest.json fehlt";
    return false;
  }
  bool ok = false;
  PJSON manifest = ParseJSONText(std::string(manifestEntry->Data.begin(), manifestEntry->Data.end()), ok);
  PJSON files = ok && manifest && manifest->IsObject() ? manifest->GetN("files") : nullptr;
  PJSON collectors = ok && manifest && manifest->IsObject() ? manifest->GetN("collectors") : nullptr;
  if (!files || !files->IsArray() || !collectors || !collectors->IsArray()) {
    AError = "manifest.json ist unlesbar";
    return false;
  }
  std::set<std::string> listed;
  std::string problem;
  files->ForEachInArray([&](const PJSON& F) {
    // Only the first problem is kept, and later manifest items are skipped once one is found. A
    // name listed twice is matched against the first zip entry of that name.
    if (!problem.empty()) return;
    const std::string name = F ? F->GetSDefault("name", "") : "";
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const TqxDiagFile& e) { return e.Name == name; });
    if (it == entries.end()) {
      problem = Format("%s steht im Manifest, fehlt aber im Zip", name);
      return;
    }
    if (F->GetIDefault("size", -1) != static_cast<int64_t>(it->Data.size()))
      problem = Format("%s: Größe %d im Manifest, %d im Zip", name, F->GetIDefault("size", -1), it->Data.size());
    else if (F->GetSDefault("sha256", "") != Hex(Sha256(it->Data)))
      problem = Format("%s: SHA-256 stimmt nicht mit dem Manifest überein", name);
    listed.insert(name);
  });
  // The manifest lists the collectors' files; the package's own three files describe them.
  for (const auto& e : entries)
    if (problem.empty() && e.Name != "manifest.json" && e.Name != "summary.json" && e.Name != "summary.txt" &&
        !listed.count(e.Name))
      problem = Format("%s steht nicht im Manifest", e.Name);
  if (!problem.empty()) {
    AError = problem;
    return false;
  }
  std::vector<std::string> ids;
  collectors->ForEachInArray([&](const PJSON& C) { ids.push_back(C ? C->GetSDefault("id", "") : ""); });
  // Both lists are sorted and compared whole, so order does not matter but duplicates do: areas
  // a,a against a package whose only collector is a fails.
  if (!AAreas.empty()) {
    std::vector<std::string> want = AAreas, got = ids;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    if (want != got) {
      AError = Format("Bereiche im Paket: %s, erwartet: %s", Joined(ids), Joined(AAreas));
      return false;
    }
  }
  ASummary = Format("%d Einträge, Bereiche %s, Hashes stimmen", entries.size(), Joined(ids));
  return true;
}

// Walks the table from the start state "". States without a row of their own (sent, declined,
// failed) are final, so anything after them fails. Example: pending, collecting, progress, review,
// summary, sent passes with AFinal "sent", while pending followed by progress fails. An empty
// sequence passes only for an empty AFinal.
bool TryCheckDiagStates(const std::vector<std::string>& AStates, const std::string& AFinal, std::string& AError) {
  // Which state may follow which; "" is the start.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> next = {
      {"", {"pending", "declined", "failed"}},
      {"pending", {"collecting", "declined"}},
      {"collecting", {"progress", "failed", "declined"}},
      {"progress", {"progress", "review", "failed", "declined"}},
      {"review", {"summary", "declined"}},
      {"summary", {"sent", "failed"}},
  };
  std::string previous;
  for (const std::string& s : AStates) {
    const auto it = std::find_if(next.begin(), next.end(), [&](const auto& p) { return p.first == previous; });
    if (it == next.end() || std::find(it->second.begin(), it->second.end(), s) == it->second.end()) {
      AError = Format("Zustand \"%s\" nach \"%s\" (Folge: %s)", s, previous, Joined(AStates));
      return false;
    }
    previous = s;
  }
  if (previous != AFinal) {
    AError = Format("Die Folge %s endet nicht mit \"%s\"", Joined(AStates), AFinal);
    return false;
  }
  return true;
}

}  // namespace qx
