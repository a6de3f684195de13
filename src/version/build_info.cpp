#include "version/build_info.hpp"

#include <cstdio>

namespace quorl::version {

namespace {

// Splits a count of days since 1970-01-01 into a proleptic Gregorian date. The
// arithmetic works in 400-year eras so that it is exact for every day that a
// 64-bit count of seconds can reach, before the epoch as well as after it.
struct Date {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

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

std::string ToolchainName() {
#if defined(__clang__)
  return "Clang";
#elif defined(__GNUC__)
  return "GCC";
#else
  return "C++";
#endif
}

std::string CompilerVersion() {
#if defined(__clang__)
  return std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." + std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "(unknown)";
#endif
}

std::string FormatBuildTime(std::chrono::sys_seconds t) {
  const std::int64_t secs = t.time_since_epoch().count();
  // Floor division, so that a time before the epoch belongs to the earlier day.
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Date d = CivilFromDays(days);
  const auto abs_year = static_cast<unsigned long long>(d.year < 0 ? -d.year : d.year);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%s%04llu-%02u-%02u %02d:%02d:%02d +0000 UTC", d.year < 0 ? "-" : "", abs_year,
                d.month, d.day, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                static_cast<int>(rem % 60));
  return buf;
}

std::string BuildInfo::Detail() const {
  const bool tagged = !TagVersion.empty();
  std::string out;
  out += short_ + "\n\n";
  out += "====\nSource Control: " + SourceControl + "\nRepo URI: " + RepoURI + "\n";
  if (!tagged) {
    out += "Version: (Unversioned)\nCommit Hash: " + CommitHash + "\n";
  } else if (PostTagCommits > 0) {
    out += "Version Base: " + TagVersion + "\nCommit Hash: " + CommitHash + "\n";
  } else {
    out += "Version: " + TagVersion + "\n";
  }
  out += "# of Commits Since " + (tagged ? TagVersion : CommitId) + ": " + std::to_string(PostTagCommits) + "\n";
  out += "Uncommitted/Unstaged Changes: ";
  out += Dirty ? "yes (dirty/monkeypatched build)\n" : "no (clean build)\n";
  if (tagged) {
    out += "====\nMajor: " + std::to_string(Major) + "\nMinor: " + std::to_string(Minor) +
           "\nPatch: " + std::to_string(Patch) + "\n";
  }
  out += "====\n";
  out += Meta();
  return out;
}

std::string BuildInfo::Meta() const {
  std::string out;
  if (!RealBuildUser.empty() && RealBuildUser != BuildUser) {
    out += "Real Build User: " + RealBuildUser + "\nSudo Build User: " + BuildUser + "\n";
  } else {
    out += "Build User: " + BuildUser + "\n";
  }
  out += "Build Time: " + FormatBuildTime(BuildTime) + "\nBuild Host: " + BuildHost + "\n";
  out += ToolchainName() + " Version: " + ToolchainVersion + "\n";
  return out;
}

}  // namespace quorl::version
