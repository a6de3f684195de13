#pragma once

// Socket addresses: splitting "host:port" texts, the text of an IP socket
// address as messages and logs show it, and the owner of a resolver's answer.

#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

struct addrinfo;

namespace quorl {

struct HostPort {
  std::string host;  // without IPv6 brackets; empty means the local host
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" at the last colon.
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view address);

// "192.0.2.1:443" for IPv4, "[2001:db8::1]:443" for IPv6, "?" for anything else.
[[nodiscard]] std::string SocketAddressText(const sockaddr_storage& addr);

// The text of either end of a socket; "?" when unknown.
[[nodiscard]] std::string LocalAddressText(int fd);
[[nodiscard]] std::string RemoteAddressText(int fd);

// The list getaddrinfo() returns, freed with freeaddrinfo().
struct AddrInfoFree {
  void operator()(addrinfo* list) const;
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

}  // namespace quorl
