#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

// The design's date-time: days since 1899-12-30 with the time of day as the fraction
// (the OLE Automation date, which some messages carry as a plain number). 0 means
// "no date". All arithmetic goes through this type.
struct TDateTime {
  double Value = 0;

  static constexpr int64_t kMsPerDay = 86400000;
  static constexpr int64_t kUnixEpochDays = 25569;  // 1970-01-01 as days since 1899-12-30

  constexpr TDateTime() = default;
  constexpr explicit TDateTime(double AValue) : Value(AValue) {}

  static TDateTime FromUnixMs(int64_t AMs);
  // Milliseconds since 1970-01-01, rounded to the nearest millisecond.
  int64_t ToUnixMs() const;
  // Whole milliseconds since 1899-12-30 (rounded), the base of every calendar read.
  int64_t TotalMs() const;
  static TDateTime FromTotalMs(int64_t AMs);

  bool IsZero() const { return Value == 0; }
  bool HasTime() const;
  TDateTime DateOnly() const;
  TDateTime AddMs(int64_t AMs) const { return FromTotalMs(TotalMs() + AMs); }
  TDateTime AddSeconds(int64_t ASeconds) const { return AddMs(ASeconds * 1000); }
  TDateTime AddDays(double ADays) const { return TDateTime(Value + ADays); }

  friend bool operator==(TDateTime A, TDateTime B) { return A.TotalMs() == B.TotalMs(); }
  friend bool operator!=(TDateTime A, TDateTime B) { return !(A == B); }
  friend bool operator<(TDateTime A, TDateTime B) { return A.TotalMs() < B.TotalMs(); }
  friend bool operator>(TDateTime A, TDateTime B) { return B < A; }
  friend bool operator<=(TDateTime A, TDateTime B) { return !(B < A); }
  friend bool operator>=(TDateTime A, TDateTime B) { return !(A < B); }
};

struct TDateParts {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

bool TryEncodeDateTime(const TDateParts& AParts, TDateTime& AResult);
TDateParts DecodeDateTime(TDateTime AValue);
int DaysInMonth(int AYear, int AMonth);

// Milliseconds between two instants (B - A).
inline int64_t MillisecondsBetween(TDateTime A, TDateTime B) { return B.TotalMs() - A.TotalMs(); }

// The current UTC time and the local zone's offset from UTC (local - UTC) at an instant.
TDateTime NowUtcDateTime();
TDateTime NowLocalDateTime();
int64_t LocalUtcOffsetMs(TDateTime AUtc);
TDateTime UtcToLocal(TDateTime AUtc);

// "yyyy-mm-ddThh:nn:ss.zzzZ"
std::string FormatIsoUtc(TDateTime AUtc);
// "yyyy-mm-dd" when there is no time of day, else FormatIsoUtc; "" for 0.
std::string DateTimeJsonText(TDateTime AUtc);
// "yyyy-mm-dd hh:nn:ss.zzz" (log lines)
std::string FormatLogStamp(TDateTime AValue);

// Reads dates ("yyyy-mm-dd", "yyyy/mm/dd") and ISO 8601 date-times with an optional
// fraction and zone; a text without zone is taken as UTC. 0 when unreadable.
TDateTime ParseISODateTime(std::string_view AText, bool AAsUtc);

}  // namespace qx
