/*
 * Implements TDateTime, a day count with the time of day as the fraction. All calendar work is
 * done on whole milliseconds since the type's base date, never on the double. DaysFromCivil and
 * CivilFromDays convert proleptic Gregorian dates to and from days since the Unix epoch using
 * 400-year eras; adding kUnixEpochDays moves between that count and the type's base. The local
 * offset comes from the C runtime, by comparing the local and UTC broken-down times of the same
 * instant. ParseISODateTime tries a plain date first, then ISO 8601, then ISO 8601 with a blank in
 * place of 'T'.
 */
#include "utils/datetime.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "utils/format.h"

namespace qx {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day is the last day of the year. For the Unix epoch:
  // y = 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 = 719468, and
  // subtracting 719468 gives day 0.
  y -= m <= 2;
  // Floor division for negative years keeps yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& AYear, int& AMonth, int& ADay) {
  // The shift makes day 0 the first of March of year 0, the start of era 0.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months are still counted from March here, so January and February belong to the next calendar
  // year.
  AYear = static_cast<int>(y + (m <= 2));
  AMonth = static_cast<int>(m);
  ADay = static_cast<int>(d);
}

// Rounds toward negative infinity: FloorDiv(-1, 86400000) is -1, where plain division gives 0.
// Instants before the base date therefore fall on the earlier day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Requires exactly count digits; on failure pos is left unchanged.
bool ReadDigits(std::string_view s, size_t& pos, size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

}  // namespace

// Rounding to the nearest millisecond hides the double's error in the fraction; equality and
// ordering rely on this value.
int64_t TDateTime::TotalMs() const { return static_cast<int64_t>(std::llround(Value * kMsPerDay)); }

TDateTime TDateTime::FromTotalMs(int64_t AMs) {
  return TDateTime(static_cast<double>(AMs) / static_cast<double>(kMsPerDay));
}

TDateTime TDateTime::FromUnixMs(int64_t AMs) { return FromTotalMs(AMs + kUnixEpochDays * kMsPerDay); }

int64_t TDateTime::ToUnixMs() const { return TotalMs() - kUnixEpochDays * kMsPerDay; }

// There is a time of day when the total is not a whole multiple of a day; FloorDiv keeps this
// right for negative values.
bool TDateTime::HasTime() const { return FloorDiv(TotalMs(), kMsPerDay) * kMsPerDay != TotalMs(); }

TDateTime TDateTime::DateOnly() const { return FromTotalMs(FloorDiv(TotalMs(), kMsPerDay) * kMsPerDay); }

int DaysInMonth(int AYear, int AMonth) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (AMonth < 1 || AMonth > 12) return 0;
  // Gregorian rule: every fourth year is a leap year, except centuries not divisible by 400.
  bool leap = (AYear % 4 == 0 && AYear % 100 != 0) || AYear % 400 == 0;
  return AMonth == 2 && leap ? 29 : kDays[AMonth - 1];
}

// Rejects any part out of range, including a leap day in a non-leap year. For example, noon on the
// Unix epoch is 25569 days plus 43200000 ms, giving Value 25569.5.
bool TryEncodeDateTime(const TDateParts& P, TDateTime& AResult) {
  if (P.Year < 1 || P.Year > 9999 || P.Month < 1 || P.Month > 12) return false;
  if (P.Day < 1 || P.Day > DaysInMonth(P.Year, P.Month)) return false;
  if (P.Hour < 0 || P.Hour > 23 || P.Minute < 0 || P.Minute > 59 || P.Second < 0 || P.Second > 59 ||
      P.Millisecond < 0 || P.Millisecond > 999)
    return false;
  int64_t days = DaysFromCivil(P.Year, static_cast<unsigned>(P.Month), static_cast<unsigned>(P.Day)) +
                 TDateTime::kUnixEpochDays;
  int64_t ms = days * TDateTime::kMsPerDay + ((P.Hour * 60LL + P.Minute) * 60 + P.Second) * 1000 + P.Millisecond;
  AResult = TDateTime::FromTotalMs(ms);
  return true;
}

TDateParts DecodeDateTime(TDateTime AValue) {
  TDateParts p;
  int64_t ms = AValue.TotalMs();
  // The floor keeps rest within 0..kMsPerDay-1 even before the base date, so the hour never goes
  // negative.
  int64_t days = FloorDiv(ms, TDateTime::kMsPerDay);
  int64_t rest = ms - days * TDateTime::kMsPerDay;
  CivilFromDays(days - TDateTime::kUnixEpochDays, p.Year, p.Month, p.Day);
  p.Millisecond = static_cast<int>(rest % 1000);
  rest /= 1000;
  p.Second = static_cast<int>(rest % 60);
  rest /= 60;
  p.Minute = static_cast<int>(rest % 60);
  p.Hour = static_cast<int>(rest / 60);
  return p;
}

TDateTime NowUtcDateTime() {
  using namespace std::chrono;
  return TDateTime::FromUnixMs(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

int64_t LocalUtcOffsetMs(TDateTime AUtc) {
  // Floored to whole seconds; if either conversion fails, the offset is 0 and local time equals
  // UTC.
  std::time_t t = static_cast<std::time_t>(FloorDiv(AUtc.ToUnixMs(), 1000));
  std::tm local{}, utc{};
#ifdef _WIN32
  if (localtime_s(&local, &t) != 0 || gmtime_s(&utc, &t) != 0) return 0;
#else
  if (!localtime_r(&t, &local) || !gmtime_r(&t, &utc)) return 0;
#endif
  // Both broken-down times are put on the same seconds scale. Their difference is the offset the
  // runtime applies at that instant, daylight saving included: local 01:00 against UTC 00:00 gives
  // 3600000.
  int64_t l = DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                            static_cast<unsigned>(local.tm_mday)) * 86400 +
              local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  int64_t u = DaysFromCivil(utc.tm_year + 1900, static_cast<unsigned>(utc.tm_mon + 1),
                            static_cast<unsigned>(utc.tm_mday)) * 86400 +
              utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
  return (l - u) * 1000;
}

TDateTime UtcToLocal(TDateTime AUtc) { return AUtc.AddMs(LocalUtcOffsetMs(AUtc)); }

TDateTime NowLocalDateTime() { return UtcToLocal(NowUtcDateTime()); }

std::string FormatIsoUtc(TDateTime AUtc) {
  TDateParts p = DecodeDateTime(AUtc);
  return Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second,
                p.Millisecond);
}

std::string DateTimeJsonText(TDateTime AUtc) {
  // Zero means "no date", so it gives an empty text rather than the base date.
  if (AUtc.IsZero()) return std::string();
  if (!AUtc.HasTime()) {
    TDateParts p = DecodeDateTime(AUtc);
    return Format("%.4d-%.2d-%.2d", p.Year, p.Month, p.Day);
  }
  return FormatIsoUtc(AUtc);
}

std::string FormatLogStamp(TDateTime AValue) {
  TDateParts p = DecodeDateTime(AValue);
  return Format("%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second,
                p.Millisecond);
}

namespace {

bool TryDateOnly(std::string_view s, TDateTime& AResult) {
  // Only 10 characters are accepted, or 24 when the rest is exactly midnight UTC with
  // milliseconds. Positions 4 and 7 must hold the same separator, '-' or '/'.
  if (s.size() == 24) {
    if (s.substr(10) != "T00:00:00.000Z") return false;
  } else if (s.size() != 10) {
    return false;
  }
  char sep = s[4];
  if ((sep != '-' && sep != '/') || s[7] != sep) return false;
  TDateParts p;
  size_t pos = 0;
  if (!ReadDigits(s, pos, 4, p.Year)) return false;
  pos = 5;
  if (!ReadDigits(s, pos, 2, p.Month)) return false;
  pos = 8;
  if (!ReadDigits(s, pos, 2, p.Day)) return false;
  return TryEncodeDateTime(p, AResult);
}

// The time, the seconds and the fraction are optional. The fraction may have any length, but only
// its first three digits count: ".5" gives 500 and ".12345" gives 123. The zone may be Z, +hh,
// +hhmm or +hh:mm.
bool TryIso(std::string_view s, bool AAsUtc, TDateTime& AResult) {
  TDateParts p;
  size_t pos = 0;
  if (!ReadDigits(s, pos, 4, p.Year) || pos >= s.size() || s[pos++] != '-') return false;
  if (!ReadDigits(s, pos, 2, p.Month) || pos >= s.size() || s[pos++] != '-') return false;
  if (!ReadDigits(s, pos, 2, p.Day)) return false;
  int64_t offsetMs = 0;
  if (pos < s.size()) {
    if (s[pos++] != 'T') return false;
    if (!ReadDigits(s, pos, 2, p.Hour) || pos >= s.size() || s[pos++] != ':') return false;
    if (!ReadDigits(s, pos, 2, p.Minute)) return false;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!ReadDigits(s, pos, 2, p.Second)) return false;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        size_t digits = 0;
        int ms = 0;
        while (pos < s.size() && IsDigit(s[pos])) {
          if (digits < 3) ms = ms * 10 + (s[pos] - '0');
          ++digits;
          ++pos;
        }
        if (digits == 0) return false;
        for (size_t i = digits; i < 3; ++i) ms *= 10;
        p.Millisecond = ms;
      }
    }
    if (pos < s.size()) {
      char z = s[pos++];
      if (z == 'Z' || z == 'z') {
        if (pos != s.size()) return false;
      } else if (z == '+' || z == '-') {
        int oh = 0, om = 0;
        if (!ReadDigits(s, pos, 2, oh)) return false;
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (pos < s.size() && !ReadDigits(s, pos, 2, om)) return false;
        if (pos != s.size() || oh > 23 || om > 59) return false;
        offsetMs = (oh * 60LL + om) * 60000 * (z == '-' ? -1 : 1);
      } else {
        return false;
      }
    }
  }
  TDateTime local;
  if (!TryEncodeDateTime(p, local)) return false;
  // Subtracting the offset gives UTC: 10:00+02:00 becomes 08:00.
  TDateTime utc = local.AddMs(-offsetMs);
  // Without AAsUtc, the UTC instant is converted to the local zone at that instant.
  AResult = AAsUtc ? utc : UtcToLocal(utc);
  return true;
}

}  // namespace

TDateTime ParseISODateTime(std::string_view AText, bool AAsUtc) {
  TDateTime r;
  if (TryDateOnly(AText, r)) return r;
  if (TryIso(AText, AAsUtc, r)) return r;
  // Accepts the common form with a blank at index 10 instead of 'T' by patching a copy.
  if (AText.size() > 10 && AText[10] == ' ') {
    std::string fixed(AText);
    fixed[10] = 'T';
    if (TryIso(fixed, AAsUtc, r)) return r;
  }
  // An unreadable text gives 0, the "no date" value.
  return TDateTime();
}

}  // namespace qx
