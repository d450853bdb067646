#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qx {

// One match of a TqxRegex: the whole match and its numbered groups (empty when a group
// did not take part).
class TqxRegexMatch {
 public:
  TqxRegexMatch(std::string_view ASubject, const size_t* AOffsets, int ACount)
      : FSubject(ASubject), FOffsets(AOffsets), FCount(ACount) {}
  std::string_view Group(int AIndex) const;
  std::string_view Value() const { return Group(0); }

 private:
  std::string_view FSubject;
  const size_t* FOffsets;
  int FCount;
};

// A compiled Perl-compatible regular expression over UTF-8 text (PCRE2, JIT where the
// platform has it). Empty matches are never reported. Copies share the compiled pattern;
// matching from several threads at once is safe.
class TqxRegex {
 public:
  TqxRegex() = default;
  // False with PCRE2's error text (and the offset) for a pattern that does not compile.
  static bool TryCompile(std::string_view APattern, bool ACaseless, TqxRegex& ARegex, std::string& AError);

  bool Valid() const { return FCode != nullptr; }
  bool IsMatch(std::string_view AText) const;
  // Every match replaced by the literal AReplacement; ACount = number of replacements.
  std::string ReplaceAll(std::string_view AText, std::string_view AReplacement, int& ACount) const;
  // Every match passed to AChoose; it returns true and appends to AOut to replace the
  // match, false to keep it. ACount = number of replaced matches. When the engine gives up
  // (match limit), AChoose gets an empty match that stands for the unexamined rest.
  std::string Replace(std::string_view AText, const std::function<bool(const TqxRegexMatch&, std::string&)>& AChoose,
                      int& ACount) const;

 private:
  std::shared_ptr<void> FCode;  // pcre2_code_8
};

}  // namespace qx
