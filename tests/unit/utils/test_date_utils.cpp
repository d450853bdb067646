/*
 * Tests the texts and values behind signed requests and clock checks: the request hash, parsing of
 * HTTP Date headers, skew durations, UTC offsets and request timestamps. It ends with a fuzz run
 * over the date parser.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "test_support.h"
#include "utils/date_utils.h"
#include "utils/request_signing.h"

using namespace qx;

namespace {

// A date that fails to encode marks the test as failed and returns the default TDateTime.
TDateTime Utc(int Y, int M, int D, int h, int n, int s, int ms = 0) {
  TDateTime r;
  EXPECT_TRUE(TryEncodeDateTime({Y, M, D, h, n, s, ms}, r));
  return r;
}

TEST(RequestHash, MatchesSha256OfPathSecretAndTimestamp) {
  // Expected values from sha256sum over the concatenated UTF-8 texts.
  EXPECT_EQ(RequestHash("/poll", "S3cr3t", "2024-05-01T14:03:07.250+02:00"),
            "a251c19aa6cbd9fbeffd2a308f590ac0ac7933ba36c63c6a44a0dc80e6d878fe");
  EXPECT_EQ(RequestHash("/gatewaykey", "\xC3\xA4\xC3\xB6\xC3\xBC-Geheimnis", "2024-05-01T12:00:00.000Z"),
            "beedf1cd1c9c0c9882bab529b63e4235f037881fee161a3fd265a5664ab958f3");
  // A one-millisecond change in the timestamp changes the digest.
  EXPECT_NE(RequestHash("/poll", "S3cr3t", "2024-05-01T14:03:07.251+02:00"),
            "a251c19aa6cbd9fbeffd2a308f590ac0ac7933ba36c63c6a44a0dc80e6d878fe");
  // No separator is added, so moving a character between fields keeps the digest.
  EXPECT_EQ(RequestHash("/pollS", "3cr3t", "x"), RequestHash("/poll", "S3cr3t", "x"));
}

// Accepted: an optional weekday with or without a space after its comma, any letter case, extra
// spaces, and no GMT. Refused: a misspelled month, missing seconds, a day the month lacks, hour
// 24, a fourth time field, a non-numeric day, no time, or nothing at all.
TEST(HttpDate, ParsesTheRfc1123FormAndRejectsTheRest) {
  const TDateTime expected = Utc(1994, 11, 15, 8, 12, 31);
  const char* good[] = {"Tue, 15 Nov 1994 08:12:31 GMT", "15 Nov 1994 08:12:31 GMT",
                        "  tue,   15  NOV 1994 08:12:31 GMT ", "15 nov 1994 08:12:31", "Tue,15 Nov 1994 08:12:31 GMT"};
  for (const char* t : good) {
    TDateTime d;
    EXPECT_TRUE(TryParseHttpDate(t, d)) << t;
    EXPECT_EQ(d, expected) << t;
  }
  const char* bad[] = {"Tue, 15 Nvo 1994 08:12:31 GMT",
                       "Tue, 15 Nov 1994 08:12 GMT",
                       "Tue, 31 Feb 1994 08:12:31 GMT",
                       "Tue, 15 Nov 1994 24:00:00 GMT",
                       "Tue, 15 Nov 1994 08:12:31:00 GMT",
                       "Tue, xx Nov 1994 08:12:31",
                       "15 Nov 1994",
                       "Tue,",
                       ""};
  for (const char* t : bad) {
    TDateTime d;
    EXPECT_FALSE(TryParseHttpDate(t, d)) << t;
  }
}

// The borders fit rounding seconds to whole minutes first: 29 s gives 0 and 30 s gives 1 minute.
// 7170 s is 119.5 minutes, rounded to 120, the first value shown in hours. 172770 s rounds to 2880
// minutes, or 48 hours, the first value shown in days.
TEST(SkewDuration, MinutesHoursAndDaysAtTheirBorders) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 Minuten"},        {29, "0 Minuten"},        {30, "1 Minuten"},         {420, "7 Minuten"},
      {7169, "119 Minuten"},   {7170, "etwa 2 Stunden"}, {10800, "etwa 3 Stunden"}, {172769, "etwa 48 Stunden"},
      {172770, "etwa 2 Tage"}, {259199, "etwa 3 Tage"},  {8640000, "etwa 100 Tage"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(FormatSkewDuration(seconds), text) << seconds;
}

// -19800000 ms is -5.5 hours, written UTC-05:30. -1 ms is less than a minute and reads UTC+00:00,
// with a plus sign.
TEST(UtcOffset, SignHoursAndMinutes) {
  const std::pair<int64_t, const char*> cases[] = {{0, "UTC+00:00"},         {3600000, "UTC+01:00"},
                                                   {-19800000, "UTC-05:30"}, {20700000, "UTC+05:45"},
                                                   {-1, "UTC+00:00"},        {-36000000, "UTC-10:00"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(UtcOffsetText(ms), text) << ms;
}

// The UTC time is shifted by the offset and the offset is appended, with Z for zero. 03:00 at
// -05:30 falls back to 21:30 on the day and year before.
TEST(RequestTimestamp, LocalTimeWithItsOffset) {
  EXPECT_EQ(FormatRequestTimestamp(Utc(2024, 5, 1, 12, 3, 7, 250), 7200000), "2024-05-01T14:03:07.250+02:00");
  EXPECT_EQ(FormatRequestTimestamp(Utc(2024, 5, 1, 12, 3, 7, 250), 0), "2024-05-01T12:03:07.250Z");
  EXPECT_EQ(FormatRequestTimestamp(Utc(2024, 1, 1, 3, 0, 0, 5), -19800000), "2023-12-31T21:30:00.005-05:30");

  // On the live clock, the text must match the pattern, parse back to within 5 seconds of now, and
  // end in Z exactly when the local offset reads UTC+00:00.
  const std::string now = RequestTimestamp();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))"))) << now;
  const TDateTime parsed = ParseISODateTime(now, true);
  EXPECT_LE(std::llabs(MillisecondsBetween(parsed, NowUtcDateTime())), 5000) << now;
  EXPECT_EQ(now.back() == 'Z', LocalUtcOffsetText() == "UTC+00:00") << now << " " << LocalUtcOffsetText();
}

}  // namespace

namespace {

// Seeded for repeatable runs, the loop alternates mutations of a valid header with random bytes.
// Whatever the parser accepts must decode to a year from 1 to 9999.
TEST(HttpDate, RandomAndMutatedHeadersAreParsedOrRefused) {
  std::mt19937 rng(11);
  const TBytes seed = BytesOf("Tue, 15 Nov 1994 08:12:31 GMT");
  for (int i = 0; i < 5000; ++i) {
    TBytes input = i % 2 ? test::Mutate(rng, seed) : test::RandomTestBytes(rng, 40);
    TDateTime d;
    if (TryParseHttpDate(TextOf(input), d)) {
      TDateParts p = DecodeDateTime(d);
      EXPECT_TRUE(p.Year >= 1 && p.Year <= 9999) << TextOf(input);
    }
  }
}

}  // namespace
