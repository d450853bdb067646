#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/datetime.h"

namespace qx {

// Reads the RFC 1123 form "Sun, 06 Nov 1994 08:49:37 GMT" (weekday optional); the zone
// name is ignored and the value taken as UTC.
bool TryParseHttpDate(std::string_view AText, TDateTime& AResult);

// "7 Minuten", "etwa 3 Stunden", "etwa 2 Tage" for a number of seconds.
std::string FormatSkewDuration(int64_t ASeconds);

// "UTC+01:00" for the local zone now, or for a given offset (local - UTC).
std::string LocalUtcOffsetText();
std::string UtcOffsetText(int64_t AOffsetMs);

// The local time now as "yyyy-mm-ddThh:nn:ss.zzz" followed by "Z" or "+hh:mm"/"-hh:mm".
std::string RequestTimestamp();
std::string FormatRequestTimestamp(TDateTime AUtc, int64_t AOffsetMs);

}  // namespace qx
