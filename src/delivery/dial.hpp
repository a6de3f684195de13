#pragma once

// The transport half of connecting: resolving "host:port" for a network type
// and opening a non-blocking TCP socket to it before a fixed instant.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorl::delivery {

using Clock = std::chrono::steady_clock;

// Owns one socket descriptor and closes it exactly once.
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() { Reset(); }
  SocketFd(SocketFd&& other) noexcept : fd_(other.Release()) {}
  SocketFd& operator=(SocketFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;

  [[nodiscard]] int Get() const { return fd_; }
  [[nodiscard]] bool Valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor now; returns the close() result.
  int Reset();

 private:
  int fd_ = -1;
};

struct HostPort {
  std::string host;  // without IPv6 brackets; empty means the local host
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" at the last colon.
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view address);

// Opens a TCP connection for `network` ("tcp", "tcp4" or "tcp6") to `address`,
// trying each resolved address in turn until one answers or `deadline` passes.
// The returned socket is non-blocking.
[[nodiscard]] Result<SocketFd> DialTcp(std::string_view network, std::string_view address,
                                       Clock::time_point deadline);

// "ip:port" of either end of a connected socket, IPv6 in brackets; "?" when unknown.
[[nodiscard]] std::string LocalAddress(int fd);
[[nodiscard]] std::string RemoteAddress(int fd);

// Milliseconds left until `deadline` for poll(): 0 when it has passed, capped so
// the value fits an int, -1 when there is no deadline.
[[nodiscard]] int PollTimeout(Clock::time_point deadline);

}  // namespace quorl::delivery
