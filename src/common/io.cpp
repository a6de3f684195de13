/*
 * Loops over write(2) until no data is left, and turns a steady-clock deadline into a poll()
 * timeout.
 */
#include "common/io.hpp"

#include <unistd.h>

#include <cerrno>

namespace quorl {

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return Error("write: " + ErrnoText(err), err);
    }
    // Nothing was consumed, so looping on could go on for ever.
    if (n == 0) return Error("write: wrote 0 bytes");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return OkStatus();
}

int PollTimeout(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return -1;
  // Rounded up: 0.3 ms left gives 1, not a 0 that would make poll() return at once.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 3'600'000 ? 3'600'000 : static_cast<int>(left);
}

}  // namespace quorl
