#pragma once

// Unbuffered writes to file descriptors, and waits bounded by a deadline. The
// agent's own outputs on standard output (help, version texts, the dumped
// document) and the standard-output log records all go straight to the
// descriptor, so they appear in the order written and nothing is left in a
// user-space buffer when the process exits.

#include <chrono>
#include <string_view>

#include "common/error.hpp"

namespace quorl {

// Writes all of `data` to `fd`, retrying on EINTR and short writes.
[[nodiscard]] Status WriteAll(int fd, std::string_view data);

// Milliseconds left until `deadline` for poll(): 0 when it has passed, capped so
// the value fits an int, -1 when there is none (time_point::max()).
[[nodiscard]] int PollTimeout(std::chrono::steady_clock::time_point deadline);

}  // namespace quorl
