/*
 * Converts system_clock times to and from RFC 3339 text and builds the log's clock strings. format
 * splits a time into whole seconds and a nanosecond fraction, asks sys::localTime only for the
 * zone offset, and computes the civil date with std::chrono calendar types. parseRfc3339 checks
 * the fixed-width fields by position, then reads the optional fraction and the zone. logClockTexts
 * takes all of its fields from sys::localTime.
 */
#include "core/timefmt.h"

#include <fmt/format.h>

#include "platform/sys.h"

namespace drovelin {

namespace {

std::string format(SysTime t, bool utc) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Floor division keeps the fraction non-negative: -1 ns gives secs = -1 and frac = 999999999.
  int64_t secs = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  int64_t frac = ns - secs * 1000000000;
  long offset = utc ? 0 : sys::localTime(static_cast<std::time_t>(secs)).offsetSeconds;
  // Civil date of the local seconds, without the C library's time zone rules.
  auto day = floor<std::chrono::days>(sys_seconds(seconds(secs + offset)));
  year_month_day ymd(day);
  // Seconds since local midnight, from 0 to 86399, because day is the floor of the local seconds.
  int64_t sod = secs + offset - int64_t(day.time_since_epoch().count()) * 86400;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), sod / 3600, (sod / 60) % 60, sod % 60);
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    long a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

}  // namespace

std::string rfc3339(SysTime t) { return format(t, false); }
std::string rfc3339Utc(SysTime t) { return format(t, true); }

std::optional<SysTime> parseRfc3339(std::string_view s) {
  using namespace std::chrono;
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The fixed part YYYY-MM-DDTHH:MM:SS takes 19 bytes and the shortest zone "Z" takes one more,
  // hence the minimum of 20.
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec))
    return std::nullopt;
  year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
  // sec may be 60 for a leap second. The sum below then carries it into the next minute.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return std::nullopt;
  // SysTime counts nanoseconds in 64 bits (years 1678 to 2262); a time outside cannot be held,
  // and converting it would overflow.
  if (Y < 1678 || Y > 2261) return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits beyond nanoseconds are read but dropped, and shorter fractions are scaled up: ".5"
      // becomes 500000000.
      if (digits < 9) { frac = frac * 10 + (s[i] - '0'); ++digits; }
      ++i;
    }
    if (i == start) return std::nullopt;
    while (digits++ < 9) frac *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00+01:00 becomes 11:00Z.
  auto t = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  return SysTime(duration_cast<SysTime::duration>(t.time_since_epoch() + nanoseconds(frac)));
}

LogClockTexts logClockTexts(SysTime t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // The same floor division as in format, so millis stays in 0..999 for times before the epoch.
  int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  int millis = int(ms - secs * 1000);
  sys::LocalTime lt = sys::localTime(static_cast<std::time_t>(secs));
  LogClockTexts out;
  out.timeOfDay = fmt::format("{:02}:{:02}:{:02}", lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  out.fileStamp = fmt::format("{:04}-{:02}-{:02} {}.{:03}", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday,
                              out.timeOfDay, millis);
  return out;
}

}  // namespace drovelin
