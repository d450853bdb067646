/*
 * Parses private-profile text once into a list of section names and a flat list of entries, each
 * tagged with its section's index, and answers ReadString from those lists. The free helpers work
 * on any IqxIniFile. ReadIniText trims the value. The integer and bool readers go through
 * TryParseIniInt64 and fall back to the default on any text it rejects.
 */
#include "host/ini_file.h"

#include <limits>

#include "host/config_text.h"
#include "utils/unicode.h"

namespace qx {

namespace {

// One pair is removed only when both ends hold the same quote character, so 'a" stays as it is.
std::string Unquote(std::string AValue) {
  if (AValue.size() >= 2 && (AValue.front() == '"' || AValue.front() == '\'') && AValue.back() == AValue.front())
    return AValue.substr(1, AValue.size() - 2);
  return AValue;
}

}  // namespace

TqxMemIniFile::TqxMemIniFile(std::string_view AText) {
  // A fixed three-byte prefix is dropped before the lines are split.
  if (AText.substr(0, 3) == "\xEF\xBB\xBF") AText.remove_prefix(3);
  size_t pos = 0;
  while (pos < AText.size()) {
    size_t end = AText.find('\n', pos);
    if (end == std::string_view::npos) end = AText.size();
    std::string line = TrimConfigText(AText.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // A header without ']' takes the rest of the line as its name.
      FSections.push_back(TrimConfigText(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
      continue;
    }
    // Key lines before the first header and lines without '=' are dropped.
    if (FSections.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    FEntries.push_back(
        {FSections.size() - 1, TrimConfigText(line.substr(0, eq)), Unquote(TrimConfigText(line.substr(eq + 1)))});
  }
}

std::string TqxMemIniFile::ReadString(const std::string& ASection, const std::string& AKey,
                                      const std::string& ADefault) {
  // Only the first section of a name counts, as with the Windows reader.
  size_t section = 0;
  while (section < FSections.size() && !SameTextAscii(FSections[section], ASection)) ++section;
  for (const auto& e : FEntries)
    if (e.SectionIndex == section && SameTextAscii(e.Key, AKey)) return e.Value;
  return ADefault;
}

std::string ReadIniText(IqxIniFile& AIni, const std::string& ASection, const std::string& AKey,
                        const std::string& ADefault) {
  std::string v = TrimConfigText(AIni.ReadString(ASection, AKey, std::string()));
  return v.empty() ? ADefault : v;
}

bool TryParseIniInt64(std::string_view AText, int64_t& AValue) {
  std::string t = TrimConfigText(AText);
  std::string_view s = t;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The prefix needs at least one character after it; a bare "0x" stays decimal and then fails on
  // the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  const uint64_t limit =
      negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    // The digit is rejected when v * base + d would exceed the limit. The negative limit is one
    // larger, so "-9223372036854775808" parses and 0 - v wraps to the smallest int64_t.
    if (v > (limit - d) / base) return false;
    v = v * base + d;
  }
  AValue = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

int64_t ReadIniInt64(IqxIniFile& AIni, const std::string& ASection, const std::string& AKey, int64_t ADefault) {
  int64_t v;
  return TryParseIniInt64(AIni.ReadString(ASection, AKey, std::string()), v) ? v : ADefault;
}

int ReadIniInteger(IqxIniFile& AIni, const std::string& ASection, const std::string& AKey, int ADefault) {
  int64_t v;
  if (!TryParseIniInt64(AIni.ReadString(ASection, AKey, std::string()), v)) return ADefault;
  // Values that parse but do not fit an int give the default instead of being cut.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return ADefault;
  return static_cast<int>(v);
}

bool ReadIniBool(IqxIniFile& AIni, const std::string& ASection, const std::string& AKey, bool ADefault) {
  // Lowercasing first makes the words match in any letter case, such as "Ja" or "OFF".
  std::string t = AsciiLower(TrimConfigText(AIni.ReadString(ASection, AKey, std::string())));
  int64_t v;
  if (TryParseIniInt64(t, v)) return v != 0;
  if (t == "true" || t == "yes" || t == "ja" || t == "on") return true;
  if (t == "false" || t == "no" || t == "nein" || t == "off") return false;
  return ADefault;
}

}  // namespace qx
