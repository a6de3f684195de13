#include "agent/server_uri.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "agent/args.hpp"

namespace quorl::agent {
namespace {

// The parser accepts any run of digits as a port, and the resolver would take
// the number modulo 65536, so "109869" would reach port 44333 and "65536" port
// 0. Only a port a connection can use is let through.
Status CheckPort(const std::string& text, const std::string& port) {
  std::uint16_t value = 0;
  const char* const end = port.data() + port.size();
  const auto [stop, error] = std::from_chars(port.data(), end, value);
  if (error == std::errc() && stop == end && value != 0) return OkStatus();
  return Error("parse \"" + text + "\": port " + port + " is outside the range 1-65535");
}

}  // namespace

Result<Uri> NormaliseServerUri(std::string_view srvUri) {
  // An empty server URI means the option was given empty on purpose; it must
  // reach the default collector, as the option's default does, and not the
  // local host that an empty host part would dial.
  const std::string text = srvUri.empty() ? DefaultServerUri() : std::string(srvUri);
  auto parsed = ParseUri(text);
  if (!parsed.ok()) return parsed;
  Uri uri = std::move(parsed).value();
  if (uri.scheme.empty()) uri.scheme = "tcp";
  if (!uri.Port().empty()) {
    if (const Status st = CheckPort(text, uri.Port()); !st.ok()) return st.error();
    return uri;
  }

  // An IPv6 address needs its brackets back, or its last group would read as
  // the port.
  std::string host = uri.Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return ParseUri(uri.scheme + "://" + host + ":" + std::to_string(kDefaultServerPort));
}

}  // namespace quorl::agent
