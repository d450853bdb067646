/*
 * Wraps PCRE2 for matching and replacing in UTF-8 text. TryCompile hands the compiled code to a
 * shared_ptr whose deleter frees it, so copies of a TqxRegex share one pattern. IsMatch and
 * Replace each create their own match data from that pattern. A TqxRegexMatch only views the
 * subject and that data's ovector, so it is usable only while AChoose runs.
 */
#include "utils/regex.h"

#include <pcre2.h>

#include <new>

namespace qx {

namespace {

pcre2_code* CodeOf(const std::shared_ptr<void>& ACode) { return static_cast<pcre2_code*>(ACode.get()); }

// Owns one match-data block sized for the pattern's groups. Copying is deleted so the block is
// freed exactly once.
struct TMatchData {
  explicit TMatchData(pcre2_code* ACode) : Data(pcre2_match_data_create_from_pattern(ACode, nullptr)) {}
  ~TMatchData() { pcre2_match_data_free(Data); }
  TMatchData(const TMatchData&) = delete;
  TMatchData& operator=(const TMatchData&) = delete;
  pcre2_match_data* Data;
};

}  // namespace

std::string_view TqxRegexMatch::Group(int AIndex) const {
  if (AIndex < 0 || AIndex >= FCount) return {};
  const size_t b = FOffsets[2 * AIndex], e = FOffsets[2 * AIndex + 1];
  // An unset group has PCRE2_UNSET offsets. Offsets that run backwards or past the subject also
  // give an empty view rather than an out-of-range substr.
  if (b == PCRE2_UNSET || e == PCRE2_UNSET || e < b || e > FSubject.size()) return {};
  return FSubject.substr(b, e - b);
}

bool TqxRegex::TryCompile(std::string_view APattern, bool ACaseless, TqxRegex& ARegex, std::string& AError) {
  // Invalid UTF-8 in a subject never matches instead of failing the whole call, and no
  // call pays for a validity check of the whole subject.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (ACaseless) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(APattern.data()), APattern.size(), options, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(error, buf, sizeof buf) < 0) buf[0] = 0;
    AError = reinterpret_cast<const char*>(buf);
    AError += " (Position " + std::to_string(offset) + ")";
    return false;
  }
  // Without JIT support (or memory for it) the interpreter serves.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  // ARegex is changed only here, on success. The deleter frees the code when the last copy that
  // shares it is gone.
  ARegex.FCode = std::shared_ptr<void>(code, [](void* p) { pcre2_code_free(static_cast<pcre2_code*>(p)); });
  return true;
}

bool TqxRegex::IsMatch(std::string_view AText) const {
  if (!FCode) return false;
  // Match data is made per call, so concurrent calls on the shared code share no mutable state.
  TMatchData md(CodeOf(FCode));
  if (!md.Data) return false;
  return pcre2_match(CodeOf(FCode), reinterpret_cast<PCRE2_SPTR>(AText.data()), AText.size(), 0, PCRE2_NOTEMPTY,
                     md.Data, nullptr) >= 0;
}

std::string TqxRegex::ReplaceAll(std::string_view AText, std::string_view AReplacement, int& ACount) const {
  return Replace(
      AText,
      [&](const TqxRegexMatch&, std::string& AOut) {
        AOut.append(AReplacement);
        return true;
      },
      ACount);
}

std::string TqxRegex::Replace(std::string_view AText,
                              const std::function<bool(const TqxRegexMatch&, std::string&)>& AChoose,
                              int& ACount) const {
  ACount = 0;
  if (!FCode) return std::string(AText);
  pcre2_code* code = CodeOf(FCode);
  TMatchData md(code);
  if (!md.Data) throw std::bad_alloc();
  std::string out;
  size_t copied = 0, from = 0;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(AText.data());
  while (from <= AText.size()) {
    const int rc = pcre2_match(code, subject, AText.size(), from, PCRE2_NOTEMPTY, md.Data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    const size_t* ov = pcre2_get_ovector_pointer(md.Data);
    // Besides engine errors, a match that ends before its start or starts inside text already
    // copied ends the loop. Text after from is then not copied; only what AChoose appends for the
    // empty match takes its place.
    if (rc < 0 || ov[0] > ov[1] || ov[0] < copied) {
      // A pattern that exhausts the match limit (or an odd \K) leaves the rest unexamined:
      // what cannot be checked does not go out as it is.
      out.append(AText.substr(copied, from - copied));
      std::string rest;
      if (AChoose(TqxRegexMatch(AText, ov, 0), rest)) out += rest;
      ++ACount;
      return out;
    }
    if (out.empty()) out.reserve(AText.size());
    const size_t before = out.size();
    out.append(AText.substr(copied, ov[0] - copied));
    // rc 0 means the ovector was too small for every group, so only the whole match is exposed.
    if (AChoose(TqxRegexMatch(AText, ov, rc == 0 ? 1 : rc), out)) {
      ++ACount;
      copied = ov[1];
    } else {
      // Dropping the gap text appended above is safe because copied stays put: the next accepted
      // match copies that gap again.
      out.resize(before);
    }
    // Steps past the match, or one byte when the match ends at or before from, so the loop always
    // advances. For example, a match over bytes 3 to 5, searched from 0, sets from to 5.
    from = ov[1] > from ? ov[1] : from + 1;
  }
  // Any partial output built before declined matches is discarded, and the input comes back as it
  // was.
  if (ACount == 0) return std::string(AText);
  out.append(AText.substr(copied));
  return out;
}

}  // namespace qx
