/*
 * Parses HTTP dates and formats skew durations, UTC offsets and request timestamps on top of the
 * TDateTime calendar. TryParseHttpDate drops any weekday prefix, splits on blanks and tabs, and
 * hands the day, month, year and time fields to TryEncodeDateTime. Range checks happen there:
 * FieldNumber turns malformed fields into 9999, which TryEncodeDateTime always rejects. Offsets
 * are rounded to whole minutes before display.
 */
#include "utils/date_utils.h"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "utils/format.h"
#include "utils/unicode.h"

namespace qx {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps empty parts unless ASkipEmpty is set: "a::b" on ':' gives "a", "", "b". A text without the
// separator gives one part.
std::vector<std::string_view> Split(std::string_view s, char ASeparator, bool ASkipEmpty) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(ASeparator);
    std::string_view part = s.substr(0, at);
    if (!ASkipEmpty || !part.empty()) parts.push_back(part);
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A decimal number limited to 0..9999; anything else counts as 9999 (an invalid field).
int FieldNumber(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 9999;
  return static_cast<int>(v < 0 ? 0 : v > 9999 ? 9999 : v);
}

int64_t RoundToMinutesMs(int64_t AMs) {
  // Rounds half away from zero: 90000 ms gives (90000 + 30000) / 60000 = 2 minutes, and -90000
  // gives -2.
  int64_t m = (std::llabs(AMs) + 30000) / 60000;
  return (AMs < 0 ? -m : m) * 60000;
}

}  // namespace

bool TryParseHttpDate(std::string_view AText, TDateTime& AResult) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string_view s = TrimBlanks(AText);
  // Whatever follows the weekday's comma; blanks after it are trimmed, not counted.
  if (size_t comma = s.find(','); comma != std::string_view::npos) s = TrimBlanks(s.substr(comma + 1));
  std::vector<std::string_view> parts;
  for (auto p : Split(s, ' ', true))
    for (auto q : Split(p, '\t', true)) parts.push_back(q);
  // Day, month, year and time are required; a trailing zone name is a fifth part that is never
  // read.
  if (parts.size() < 4) return false;
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (SameTextAscii(parts[1], kMonths[i])) month = i + 1;
  // Empty parts are kept here, so "08::37" still has three parts; its empty minute becomes 9999
  // and encoding fails.
  auto time = Split(parts[3], ':', false);
  if (month == 0 || time.size() != 3) return false;
  TDateParts p;
  p.Day = FieldNumber(parts[0]);
  p.Month = month;
  p.Year = FieldNumber(parts[2]);
  p.Hour = FieldNumber(time[0]);
  p.Minute = FieldNumber(time[1]);
  p.Second = FieldNumber(time[2]);
  return TryEncodeDateTime(p, AResult);
}

std::string FormatSkewDuration(int64_t ASeconds) {
  // Rounds to the nearest minute, then picks the unit: 7200 s is 120 minutes and gives (120 + 30)
  // / 60 = "etwa 2 Stunden". From 2880 minutes (two days) on, the text is in rounded days.
  const int64_t m = (ASeconds + 30) / 60;
  if (m < 120) return Format("%d Minuten", m);
  if (m >= 2880) return Format("etwa %d Tage", (m + 720) / 1440);
  return Format("etwa %d Stunden", (m + 30) / 60);
}

std::string UtcOffsetText(int64_t AOffsetMs) {
  const int64_t offset = RoundToMinutesMs(AOffsetMs);
  const int64_t minutes = std::llabs(offset) / 60000;
  // A zero offset shows as "UTC+00:00".
  return Format("UTC%s%.2d:%.2d", offset >= 0 ? "+" : "-", minutes / 60, minutes % 60);
}

std::string LocalUtcOffsetText() { return UtcOffsetText(LocalUtcOffsetMs(NowUtcDateTime())); }

std::string FormatRequestTimestamp(TDateTime AUtc, int64_t AOffsetMs) {
  const int64_t offset = RoundToMinutesMs(AOffsetMs);
  const TDateParts p = DecodeDateTime(AUtc.AddMs(offset));
  std::string r =
      Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3d", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.Millisecond);
  // After rounding, any offset under half a minute also gives "Z".
  if (offset == 0) return r + "Z";
  const int64_t minutes = std::llabs(offset) / 60000;
  return r + Format("%s%.2d:%.2d", offset > 0 ? "+" : "-", minutes / 60, minutes % 60);
}

std::string RequestTimestamp() {
  const TDateTime now = NowUtcDateTime();
  return FormatRequestTimestamp(now, LocalUtcOffsetMs(now));
}

}  // namespace qx
