#include "delivery/dial.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/io.hpp"

namespace quorl::delivery {
namespace {

Result<int> FamilyOf(std::string_view network) {
  if (network == "tcp") return AF_UNSPEC;
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return Error("dial " + std::string(network) + ": unknown network " + std::string(network) +
               " (want tcp, tcp4 or tcp6)");
}

// Waits for a non-blocking connect() to finish; returns 0 or the errno value.
int FinishConnect(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int wait = PollTimeout(deadline);
    if (wait == 0) return ETIMEDOUT;
    const int rc = ::poll(&p, 1, wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (rc == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

}  // namespace

Result<UniqueFd> DialTcp(std::string_view network, std::string_view address, const HostPort& target,
                         Clock::time_point deadline) {
  auto family = FamilyOf(network);
  if (!family) return family.error();
  const std::string prefix = "dial " + std::string(network) + " " + std::string(address) + ": ";
  addrinfo hints{};
  hints.ai_family = *family;
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: it counts only non-loopback addresses, so on a host whose
  // only IPv6 address is ::1, or that has loopback addresses only, it refuses
  // the very literals (::1, 127.0.0.1) that name a collector on this host.
  // A family the host cannot reach fails at connect, and the next address is tried.
  addrinfo* raw = nullptr;
  const char* node = target.host.empty() ? nullptr : target.host.c_str();
  if (const int rc = ::getaddrinfo(node, target.port.c_str(), &hints, &raw); rc != 0) {
    return Error(prefix + "lookup " + target.host + ": " + ::gai_strerror(rc));
  }
  const AddrInfoPtr list(raw);
  Error last(prefix + "no address found");
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) {
      last = Error(prefix + "socket: " + ErrnoText(errno), errno);
      continue;
    }
    int err = 0;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno == EINPROGRESS ? FinishConnect(fd.get(), deadline) : errno;
    }
    if (err == 0) {
      // The frame goes out as two writes; do not let the length wait for the body.
      const int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    sockaddr_storage tried{};
    std::memcpy(&tried, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof tried));
    const std::string what = err == ETIMEDOUT ? std::string("i/o timeout") : ErrnoText(err);
    last = Error("dial " + std::string(network) + " " + SocketAddressText(tried) + ": connect: " + what, err);
    if (PollTimeout(deadline) == 0) break;
  }
  return last;
}

}  // namespace quorl::delivery
