/*
 * Builds Unix socket addresses and opens close-on-exec sockets connected to them, reporting
 * failure as an invalid descriptor.
 */
#include "log/unix_socket.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace quorl::log {

std::optional<sockaddr_un> UnixAddress(std::string_view path) {
  sockaddr_un addr{};
  // A path that exactly fills sun_path is refused too, because the zeroed address must keep a
  // terminating NUL after it.
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

UniqueFd ConnectUnix(int type, std::string_view path) {
  const auto addr = UnixAddress(path);
  if (!addr) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) fd.Reset();
  return fd;
}

}  // namespace quorl::log
