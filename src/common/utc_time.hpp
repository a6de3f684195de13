#pragma once

// Points in time as the agent prints them, in UTC with the zone written out:
// "2024-02-29 23:05:09.5 +0000 UTC". The build time in the version report and
// the finishing time of a delivery share this form.

#include <chrono>
#include <string>

namespace quorl {

// `t` plus `fraction` (0 to 999999999 ns) as "YYYY-MM-DD hh:mm:ss +0000 UTC".
// A non-zero fraction is written after the seconds as "." and its nine digits
// less their trailing zeros. Years outside 0000-9999 print with as many digits
// as they need, a year before 0 with a leading "-"; every second a 64-bit count
// reaches, before the epoch as well as after it, has its date.
[[nodiscard]] std::string FormatUtcTime(std::chrono::sys_seconds t,
                                        std::chrono::nanoseconds fraction = std::chrono::nanoseconds{0});

// A reading of the system clock, with its fraction of a second, as above.
[[nodiscard]] std::string FormatUtcTime(std::chrono::system_clock::time_point t);

}  // namespace quorl
