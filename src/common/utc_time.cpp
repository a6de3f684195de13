#include "common/utc_time.hpp"

#include <cstdint>
#include <cstdio>

namespace quorl {
namespace {

// A proleptic Gregorian date.
struct Date {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Splits a count of days since 1970-01-01 into a date. The arithmetic works in
// 400-year eras so that it is exact for every day that a 64-bit count of seconds
// can reach, before the epoch as well as after it.
Date CivilFromDays(std::int64_t z) {
  z += 719468;  // days from 0000-03-01 to 1970-01-01
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string FormatUtcTime(std::chrono::sys_seconds t, std::chrono::nanoseconds fraction) {
  const std::int64_t secs = t.time_since_epoch().count();
  // Floor division, so that a time before the epoch belongs to the earlier day.
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Date d = CivilFromDays(days);
  const auto absYear = static_cast<unsigned long long>(d.year < 0 ? -d.year : d.year);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%s%04llu-%02u-%02u %02d:%02d:%02d", d.year < 0 ? "-" : "", absYear, d.month, d.day,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out = buf;
  if (fraction.count() != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(fraction.count()));
    std::string digits = buf;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  out += " +0000 UTC";
  return out;
}

std::string FormatUtcTime(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return FormatUtcTime(secs, std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs));
}

}  // namespace quorl
