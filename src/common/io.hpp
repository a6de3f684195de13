#pragma once

// Unbuffered writes to file descriptors. The agent's own outputs on standard
// output (help, version texts, the dumped document) and the standard-output log
// records all go straight to the descriptor, so they appear in the order written
// and nothing is left in a user-space buffer when the process exits.

#include <string_view>

#include "common/error.hpp"

namespace quorl {

// Writes all of `data` to `fd`, retrying on EINTR and short writes.
[[nodiscard]] Status WriteAll(int fd, std::string_view data);

}  // namespace quorl
