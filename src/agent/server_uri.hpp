#pragma once

// The collector's address as the connection needs it: a parsed URI that always
// has a scheme (the network type) and a host part with a port.

#include <string_view>

#include "common/error.hpp"
#include "common/uri.hpp"

namespace quorl::agent {

// Parses `srvUri` and completes it: an empty scheme becomes "tcp", and a host
// part without a port is rebuilt as "scheme://host:44333" (user information,
// path, query and fragment are then dropped). An IPv6 literal keeps its square
// brackets in the rebuilt text, and an empty text stands for DefaultServerUri().
// A URI that already has a port keeps all of its parts. A port outside
// 1-65535 is refused. The error names the text it could not take.
[[nodiscard]] Result<Uri> NormaliseServerUri(std::string_view srvUri);

}  // namespace quorl::agent
