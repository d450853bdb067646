/*
 * Splits an HTTP request target into a decoded path and an ordered list of decoded query pairs,
 * with PercentDecoded unescaping both.
 */
#include "gateway_target.h"

namespace qx {

namespace {
int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecoded(std::string_view AText, bool APlusIsSpace) {
  std::string r;
  r.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    // Both hex digits must exist and be valid, else the "%" is copied as it is: "%4" at the end or
    // "%zz" stays literal.
    if (c == '%' && i + 2 < AText.size() && HexValue(AText[i + 1]) >= 0 && HexValue(AText[i + 2]) >= 0) {
      r.push_back(static_cast<char>(HexValue(AText[i + 1]) * 16 + HexValue(AText[i + 2])));
      i += 2;
    } else {
      r.push_back(APlusIsSpace && c == '+' ? ' ' : c);
    }
  }
  return r;
}

void ParseRequestTarget(std::string_view ATarget, std::string& APath,
                        std::vector<std::pair<std::string, std::string>>& AQuery) {
  const size_t mark = ATarget.find('?');
  APath = PercentDecoded(ATarget.substr(0, mark), false);
  if (mark == std::string_view::npos) return;
  // Pairs are split on "&" and "=" before decoding, so an encoded "%26" or "%3D" stays inside its
  // name or value.
  std::string_view query = ATarget.substr(mark + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    // Empty pairs as in "a&&b" are skipped, and a name with no "=" gets an empty value; AQuery is
    // appended to, never cleared.
    if (!pair.empty())
      AQuery.emplace_back(PercentDecoded(pair.substr(0, eq), true),
                          eq == std::string_view::npos ? std::string() : PercentDecoded(pair.substr(eq + 1), true));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace qx
