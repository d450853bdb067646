#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "utils/regex.h"

namespace qx {

// Masks personal data in everything that goes into a diagnostics package: e-mail
// addresses, insurance and account numbers, the catalog's own patterns, and dates older
// than last year. Thread-safe; the counter is shared by all callers.
class TqxDiagMasker {
 public:
  // APatterns must compile (the catalog checked them); ACurrentYear 0 = this year (local).
  TqxDiagMasker(const std::vector<std::string>& APatterns, const std::string& AReplace, int ACurrentYear = 0);

  std::string Mask(const std::string& AText);
  int MaskedCount() const { return FCount.load(); }
  int OldestPlainYear() const { return FOldestPlainYear; }
  const std::string& Replacement() const { return FReplace; }

 private:
  std::vector<TqxRegex> FPatterns;
  TqxRegex FDate;
  std::string FReplace;
  std::atomic<int> FCount{0};
  int FOldestPlainYear;
};

}  // namespace qx
