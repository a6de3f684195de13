#include "common/utc_time.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace quorl {
namespace {

using namespace std::chrono;

TEST(FormatUtcTime, WholeSecondsOverTheWholeRange) {
  const struct {
    std::int64_t secs;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00 +0000 UTC"},
      {-1, "1969-12-31 23:59:59 +0000 UTC"},
      {951782400, "2000-02-29 00:00:00 +0000 UTC"},
      {1700000000, "2023-11-14 22:13:20 +0000 UTC"},
      {253402300799, "9999-12-31 23:59:59 +0000 UTC"},
      {253402300800, "10000-01-01 00:00:00 +0000 UTC"},
      {-62135596800, "0001-01-01 00:00:00 +0000 UTC"},
      {-62135596801, "0000-12-31 23:59:59 +0000 UTC"},
      {-62167219201, "-0001-12-31 23:59:59 +0000 UTC"},
      {9223372036854775807, "292277026596-12-04 15:30:07 +0000 UTC"},
      {-9223372036854775807 - 1, "-292277022657-01-27 08:29:52 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(FormatUtcTime(sys_seconds{seconds{c.secs}}), c.text);
  }
}

// A clock reading keeps its fraction of a second, without trailing zeros.
TEST(FormatUtcTime, ClockReadingsWithAFraction) {
  const sys_seconds base = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{5} + seconds{9};
  const struct {
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "2024-02-29 23:05:09 +0000 UTC"},
      {nanoseconds{500'000'000}, "2024-02-29 23:05:09.5 +0000 UTC"},
      {nanoseconds{123'456'789}, "2024-02-29 23:05:09.123456789 +0000 UTC"},
      {nanoseconds{1'000}, "2024-02-29 23:05:09.000001 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatUtcTime(time_point_cast<system_clock::duration>(base + c.fraction)), c.text);
    EXPECT_EQ(FormatUtcTime(base, c.fraction), c.text);
  }
  // Before the epoch the fraction still counts forward from the earlier second.
  EXPECT_EQ(FormatUtcTime(time_point_cast<system_clock::duration>(sys_seconds{} - milliseconds{250})),
            "1969-12-31 23:59:59.75 +0000 UTC");
}

}  // namespace
}  // namespace quorl
