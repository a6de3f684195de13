#pragma once

// The inventory report as one exact JSON document: compact, members in a fixed
// order, absent values as null, HTML-safe string escapes, invalid UTF-8 replaced
// byte by byte, and the domain XML as padded standard Base64.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "inventory/types.hpp"

namespace quorl::inventory {

// Encodes `report`, or the literal null when there is none. Never fails: every
// byte sequence has a defined written form.
[[nodiscard]] std::string EncodeJson(const std::optional<VmList>& report);

// The length of padded standard Base64 for `n` input bytes.
[[nodiscard]] constexpr std::size_t Base64Length(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace quorl::inventory
