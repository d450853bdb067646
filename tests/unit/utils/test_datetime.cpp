/*
 * Tests TDateTime as a day count with the time of day as a fraction. It covers the base value,
 * decoding into parts, rejection of invalid dates, ISO, JSON and log texts, ISO parsing with
 * offsets, and millisecond arithmetic.
 */
#include <gtest/gtest.h>

#include "utils/datetime.h"

using namespace qx;

namespace {
// Hours, minutes, seconds and milliseconds default to zero, so Utc(y, m, d) is midnight.
TDateTime Utc(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
  TDateTime r;
  EXPECT_TRUE(TryEncodeDateTime({y, m, d, h, n, s, ms}, r));
  return r;
}
}  // namespace

// The base day is 0 and the Unix epoch is day 25569. Noon adds 0.5, so day 45413 at 12:00 is
// 45413.5. ToUnixMs counts from the epoch, so 1.5 s gives 1500.
TEST(DateTime, OleDateBase) {
  EXPECT_DOUBLE_EQ(Utc(1899, 12, 30).Value, 0.0);
  EXPECT_DOUBLE_EQ(Utc(1970, 1, 1).Value, 25569.0);
  EXPECT_DOUBLE_EQ(Utc(2024, 5, 1, 12).Value, 45413.5);
  EXPECT_EQ(Utc(1970, 1, 1, 0, 0, 1, 500).ToUnixMs(), 1500);
  TDateParts p = DecodeDateTime(Utc(2024, 2, 29, 23, 59, 58, 999));
  EXPECT_EQ(p.Year, 2024);
  EXPECT_EQ(p.Month, 2);
  EXPECT_EQ(p.Day, 29);
  EXPECT_EQ(p.Hour, 23);
  EXPECT_EQ(p.Second, 58);
  EXPECT_EQ(p.Millisecond, 999);
}

// February 29 exists only in leap years, and a year divisible by 400 is one. Hour 24 is refused.
TEST(DateTime, EncodeRejectsInvalidDates) {
  TDateTime r;
  EXPECT_FALSE(TryEncodeDateTime({2023, 2, 29}, r));
  EXPECT_FALSE(TryEncodeDateTime({2024, 13, 1}, r));
  EXPECT_FALSE(TryEncodeDateTime({2024, 4, 31}, r));
  EXPECT_FALSE(TryEncodeDateTime({2024, 1, 1, 24}, r));
  EXPECT_TRUE(TryEncodeDateTime({2000, 2, 29}, r));
}

// The JSON text drops the time at exact midnight, keeps it for even one millisecond past, and is
// empty for a default TDateTime.
TEST(DateTime, IsoAndJsonTexts) {
  EXPECT_EQ(FormatIsoUtc(Utc(2024, 5, 1, 14, 3, 7, 250)), "2024-05-01T14:03:07.250Z");
  EXPECT_EQ(DateTimeJsonText(Utc(2024, 5, 1)), "2024-05-01");
  EXPECT_EQ(DateTimeJsonText(Utc(2024, 5, 1, 0, 0, 0, 1)), "2024-05-01T00:00:00.001Z");
  EXPECT_EQ(DateTimeJsonText(TDateTime()), "");
  EXPECT_EQ(FormatLogStamp(Utc(2024, 5, 1, 14, 3, 7, 250)), "2024-05-01 14:03:07.250");
}

// Offsets are removed, so 14:00 at +02:00 and 07:00 at -05:00 both give 12:00 UTC. Seconds are
// optional, and a space may replace the T.
TEST(DateTime, ParseIsoSameInstant) {
  TDateTime expected = Utc(2024, 5, 1, 12);
  for (const char* text : {"2024-05-01T12:00:00Z", "2024-05-01T14:00:00.000+02:00", "2024-05-01 12:00:00Z",
                           "2024-05-01T07:00:00-05:00", "2024-05-01T12:00:00.000Z", "2024-05-01T12:00Z"})
    EXPECT_EQ(ParseISODateTime(text, true), expected) << text;
}

// ".5" reads as 500 ms. Failures return a zero value rather than an error flag, for a bad month or
// day, hour 25, mixed separators, text after Z, or a one-digit offset.
TEST(DateTime, ParseIsoDatesAndFailures) {
  EXPECT_EQ(ParseISODateTime("2024/05/01", true), Utc(2024, 5, 1));
  EXPECT_FALSE(ParseISODateTime("2024/05/01", true).HasTime());
  EXPECT_EQ(ParseISODateTime("2024-05-01T00:00:00.000Z", true), Utc(2024, 5, 1));
  EXPECT_EQ(ParseISODateTime("2024-05-01T10:20:30.5Z", true), Utc(2024, 5, 1, 10, 20, 30, 500));
  for (const char* bad : {"", "gestern", "2024-13-01", "2024-02-30", "2024-05-01T25:00:00Z", "2024-05/01",
                          "2024-05-01T12:00:00Zx", "2024-05-01T12:00:00+2"})
    EXPECT_TRUE(ParseISODateTime(bad, true).IsZero()) << bad;
}

// Adding 100 ms to 23:59:59.900 on the last day of a year carries into the next year.
// MillisecondsBetween is positive when its second argument is later.
TEST(DateTime, Arithmetic) {
  TDateTime a = Utc(2024, 12, 31, 23, 59, 59, 900);
  EXPECT_EQ(a.AddMs(100), Utc(2025, 1, 1));
  EXPECT_EQ(MillisecondsBetween(a, Utc(2025, 1, 1, 0, 0, 1)), 1100);
  EXPECT_EQ(a.DateOnly(), Utc(2024, 12, 31));
  EXPECT_EQ(a.AddDays(1).DateOnly(), Utc(2025, 1, 1));
}
