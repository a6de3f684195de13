/*
 * Checks the text FormatUtcTime makes from whole seconds plus nanoseconds and from a system clock
 * reading. The first test covers both ends of the 64-bit second count, year zero and the trimming
 * of fractions; the second covers the split of a clock reading into second and fraction.
 */
#include "common/utc_time.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace quorl {
namespace {

using namespace std::chrono;

TEST(FormatUtcTime, SecondsAndFractionOverTheWholeRange) {
  const struct {
    std::int64_t secs;
    // Added to secs even before the epoch: -1 with 999'999'999 is one nanosecond before 1970.
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {0, 0, "1970-01-01 00:00:00 +0000 UTC"},
      {-1, 0, "1969-12-31 23:59:59 +0000 UTC"},
      {951782400, 0, "2000-02-29 00:00:00 +0000 UTC"},
      {1700000000, 0, "2023-11-14 22:13:20 +0000 UTC"},
      {253402300799, 0, "9999-12-31 23:59:59 +0000 UTC"},
      {253402300800, 0, "10000-01-01 00:00:00 +0000 UTC"},
      {-62135596800, 0, "0001-01-01 00:00:00 +0000 UTC"},
      {-62135596801, 0, "0000-12-31 23:59:59 +0000 UTC"},
      {-62167219201, 0, "-0001-12-31 23:59:59 +0000 UTC"},
      {9223372036854775807, 0, "292277026596-12-04 15:30:07 +0000 UTC"},
      {-9223372036854775807 - 1, 0, "-292277022657-01-27 08:29:52 +0000 UTC"},
      // A fraction is written without its trailing zeros.
      {1709247909, 500'000'000, "2024-02-29 23:05:09.5 +0000 UTC"},
      {1709247909, 123'456'789, "2024-02-29 23:05:09.123456789 +0000 UTC"},
      {1709247909, 1'000, "2024-02-29 23:05:09.000001 +0000 UTC"},
      {-1, 999'999'999, "1969-12-31 23:59:59.999999999 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatUtcTime(sys_seconds{seconds{c.secs}}, nanoseconds{c.nanos}), c.text);
  }
}

// A clock reading keeps its fraction of a second, which before the epoch still
// counts forward from the earlier second.
TEST(FormatUtcTime, ClockReadings) {
  const sys_seconds leapDay = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{5} + seconds{9};
  EXPECT_EQ(FormatUtcTime(system_clock::time_point(leapDay)), "2024-02-29 23:05:09 +0000 UTC");
  // The sum has nanosecond ticks, and a time_point does not convert to a coarser clock implicitly,
  // hence the cast.
  EXPECT_EQ(FormatUtcTime(time_point_cast<system_clock::duration>(leapDay + nanoseconds{123'456'789})),
            "2024-02-29 23:05:09.123456789 +0000 UTC");
  // A quarter second before the epoch lies in second -1, 750 ms in, so the fraction is .75 and not
  // .25.
  EXPECT_EQ(FormatUtcTime(time_point_cast<system_clock::duration>(sys_seconds{} - milliseconds{250})),
            "1969-12-31 23:59:59.75 +0000 UTC");
}

}  // namespace
}  // namespace quorl
