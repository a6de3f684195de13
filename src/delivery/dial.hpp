#pragma once

// The transport half of connecting: resolving "host:port" for a network type
// and opening a non-blocking TCP socket to it before a fixed instant.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace quorl::delivery {

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host;  // without IPv6 brackets; empty means the local host
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" at the last colon.
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view address);

// Opens a TCP connection for `network` ("tcp", "tcp4" or "tcp6") to `address`,
// trying each resolved address in turn until one answers or `deadline` passes.
// The returned socket is non-blocking.
[[nodiscard]] Result<UniqueFd> DialTcp(std::string_view network, std::string_view address,
                                       Clock::time_point deadline);

// "ip:port" of either end of a connected socket, IPv6 in brackets; "?" when unknown.
[[nodiscard]] std::string LocalAddress(int fd);
[[nodiscard]] std::string RemoteAddress(int fd);

// Milliseconds left until `deadline` for poll(): 0 when it has passed, capped so
// the value fits an int, -1 when there is no deadline.
[[nodiscard]] int PollTimeout(Clock::time_point deadline);

}  // namespace quorl::delivery
