#pragma once

// The text of an IP socket address, as messages and logs show it.

#include <sys/socket.h>

#include <string>

namespace quorl {

// "192.0.2.1:443" for IPv4, "[2001:db8::1]:443" for IPv6, "?" for anything else.
[[nodiscard]] std::string SocketAddressText(const sockaddr_storage& addr);

}  // namespace quorl
