#pragma once

#include <string>

#include "common/error.hpp"

namespace quorl::inventory {

// The kernel's node name in lower case. No name resolution takes place.
[[nodiscard]] Result<std::string> GetFqdn();

}  // namespace quorl::inventory
