/*
 * Cuts address text into host and port, and turns socket addresses back into text. SplitHostPort
 * works on the string alone: it resolves nothing and asks of the port only that it is not empty.
 * LocalAddressText and RemoteAddressText both go through EndText, which queries the descriptor and
 * hands the result to SocketAddressText.
 */
#include "common/socket_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace quorl {

Result<HostPort> SplitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("address " + std::string(address) + ": missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  // The split at the last colon is ambiguous for a bare IPv6 address, so a colon left in an
  // unbracketed host is refused: "::1" leaves ":" and fails, while "[::1]:443" gives "::1" and
  // "443".
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Error("address " + std::string(address) + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error("address " + std::string(address) + ": too many colons in address");
  }
  if (port.empty()) return Error("address " + std::string(address) + ": missing port in address");
  return HostPort{std::string(host), std::string(port)};
}

std::string SocketAddressText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return std::string("[") + host + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

namespace {

std::string EndText(int fd, int (*get)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // A failed query, such as getpeername on an unconnected socket, becomes "?" instead of an error.
  if (get(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  return SocketAddressText(addr);
}

}  // namespace

std::string LocalAddressText(int fd) { return EndText(fd, ::getsockname); }

std::string RemoteAddressText(int fd) { return EndText(fd, ::getpeername); }

void AddrInfoFree::operator()(addrinfo* list) const { ::freeaddrinfo(list); }

}  // namespace quorl
