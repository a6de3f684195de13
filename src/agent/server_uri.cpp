#include "agent/server_uri.hpp"

#include <string>

#include "agent/args.hpp"

namespace quorl::agent {

Result<Uri> NormaliseServerUri(std::string_view srvUri) {
  // An empty server URI means the option was given empty on purpose; it must
  // reach the default collector, as the option's default does, and not the
  // local host that an empty host part would dial.
  const std::string text = srvUri.empty() ? DefaultServerUri() : std::string(srvUri);
  auto parsed = ParseUri(text);
  if (!parsed.ok()) return parsed;
  Uri uri = std::move(parsed).value();
  if (uri.scheme.empty()) uri.scheme = "tcp";
  if (!uri.Port().empty()) return uri;

  // An IPv6 address needs its brackets back, or its last group would read as
  // the port.
  std::string host = uri.Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return ParseUri(uri.scheme + "://" + host + ":" + std::to_string(kDefaultServerPort));
}

}  // namespace quorl::agent
