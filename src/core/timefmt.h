// Wall-clock texts: RFC 3339 with fractional seconds and the local zone offset (as written in
// files and API answers), and the log's local date and time of day.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace drovelin {

using SysTime = std::chrono::system_clock::time_point;

// "2026-12-14T06:01:02.123456789+01:00" in local time; trailing zeros of the fraction are
// dropped (no point when nothing is left); a zero offset is written "Z".
std::string rfc3339(SysTime t);
// The same in UTC ("...Z").
std::string rfc3339Utc(SysTime t);
// Reads any RFC 3339 date-time (fraction optional, "Z" or an offset); nullopt when malformed.
std::optional<SysTime> parseRfc3339(std::string_view s);

// "15:04:05" and "2006-01-02 15:04:05.000" in local time (milliseconds truncated).
struct LogClockTexts {
  std::string timeOfDay;
  std::string fileStamp;
};
LogClockTexts logClockTexts(SysTime t);

}  // namespace drovelin
