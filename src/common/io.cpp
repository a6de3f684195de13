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
    if (n == 0) return Error("write: wrote 0 bytes");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return OkStatus();
}

}  // namespace quorl
