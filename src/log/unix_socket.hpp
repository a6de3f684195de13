#pragma once

// Addresses of and connections to the local Unix sockets that the journal and
// syslog back ends write to.

#include <sys/un.h>

#include <optional>
#include <string_view>

#include "common/unique_fd.hpp"

namespace quorl::log {

// The address of the socket at `path`, or nothing when the path is too long for
// one.
[[nodiscard]] std::optional<sockaddr_un> UnixAddress(std::string_view path);

// A socket of `type` (SOCK_DGRAM or SOCK_STREAM) connected to the socket at
// `path`; an invalid descriptor when it cannot be made or connected.
[[nodiscard]] UniqueFd ConnectUnix(int type, std::string_view path);

}  // namespace quorl::log
