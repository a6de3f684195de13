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

// Writes `in` as a JSON string, quotes included, at the end of `out`.
void AppendJsonString(std::string& out, std::string_view in);

// The length of padded standard Base64 for `n` input bytes.
[[nodiscard]] constexpr std::size_t Base64Length(std::size_t n) { return (n + 2) / 3 * 4; }

// Standard padded Base64 of `in`, on one line.
[[nodiscard]] std::string Base64Encode(std::string_view in);

}  // namespace quorl::inventory
