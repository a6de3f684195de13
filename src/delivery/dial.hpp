#pragma once

// The transport half of connecting: resolving a host and port for a network
// type and opening a non-blocking TCP socket to it before a fixed instant.

#include <chrono>
#include <string_view>

#include "common/error.hpp"
#include "common/socket_address.hpp"
#include "common/unique_fd.hpp"

namespace quorl::delivery {

using Clock = std::chrono::steady_clock;

// Opens a TCP connection for `network` ("tcp", "tcp4" or "tcp6") to `target`,
// the host and port of `address`, which names it in messages. Each resolved
// address is tried in turn until one answers or `deadline` passes. The
// returned socket is non-blocking.
[[nodiscard]] Result<UniqueFd> DialTcp(std::string_view network, std::string_view address, const HostPort& target,
                                       Clock::time_point deadline);

}  // namespace quorl::delivery
