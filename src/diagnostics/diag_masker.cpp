/*
 * Runs every text through the fixed patterns, then a date check, replacing each hit with one
 * replacement text and adding the hits to a shared counter. The constructor compiles the built-in
 * patterns first, then the catalog's own patterns, then the date pattern, so Mask applies them in
 * that order. Dates are the only matches judged by content: their year decides whether they stay.
 */
#include "diagnostics/diag_masker.h"

#include "core/types.h"
#include "utils/datetime.h"

namespace qx {

namespace {

const char* const kBuiltInPatterns[] = {
    R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})",
    R"(\b\d{4} ?\d{6}\b)",
    R"(\b[A-Z]\d{9}\b)",
    R"(\b(?:AT|DE)\d{2}(?: ?\d{4}){3,4}(?: ?\d{1,4})?\b)",
};
const char* const kDatePattern = R"(\b(\d{1,2})\.(\d{1,2})\.((?:19|20)\d{2})\b)";

// Compiles case as the false flag sets it, and throws EqxRemote naming the pattern and the
// engine's message, so one bad catalog pattern fails the whole constructor.
TqxRegex CompileOrThrow(const std::string& APattern) {
  TqxRegex r;
  std::string error;
  if (!TqxRegex::TryCompile(APattern, false, r, error))
    throw EqxRemote("Ungültiges Maskierungsmuster \"" + APattern + "\": " + error);
  return r;
}

}  // namespace

TqxDiagMasker::TqxDiagMasker(const std::vector<std::string>& APatterns, const std::string& AReplace, int ACurrentYear)
    : FReplace(AReplace.empty() ? "***" : AReplace) {
  // With ACurrentYear Y, FOldestPlainYear is Y-1, so a date whose year is Y-2 is masked and one
  // whose year is Y-1 or Y stays.
  if (ACurrentYear <= 0) ACurrentYear = DecodeDateTime(NowLocalDateTime()).Year;
  FOldestPlainYear = ACurrentYear - 1;
  for (const char* p : kBuiltInPatterns) FPatterns.push_back(CompileOrThrow(p));
  for (const std::string& p : APatterns) FPatterns.push_back(CompileOrThrow(p));
  FDate = CompileOrThrow(kDatePattern);
}

std::string TqxDiagMasker::Mask(const std::string& AText) {
  std::string text = AText;
  for (const TqxRegex& r : FPatterns) {
    int n = 0;
    text = r.ReplaceAll(text, FReplace, n);
    FCount += n;
  }
  int n = 0;
  // The callback either appends FReplace and returns true for an old or unreadable year, or
  // returns false without output for a recent year.
  text = FDate.Replace(
      text,
      [this](const TqxRegexMatch& AMatch, std::string& AOut) {
        const std::string_view year = AMatch.Group(3);
        // An empty match stands for text the engine could not examine: mask it.
        if (!year.empty() && std::stoi(std::string(year)) >= FOldestPlainYear) return false;
        AOut += FReplace;
        return true;
      },
      n);
  FCount += n;
  return text;
}

}  // namespace qx
