#pragma once

// The canonical UUID text form: 32 hexadecimal digits in groups of 8, 4, 4, 4 and
// 12, separated by hyphens.

#include <array>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace quorl::inventory {

using UuidBytes = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kUuidTextLength = 36;

// Parses the canonical 36-character form, in either letter case. Any other text
// gives the error "invalid UUID format".
[[nodiscard]] Result<UuidBytes> ParseUuid(std::string_view text);

// Writes the 36 lower-case characters of `uuid` to `out`, which must have room.
void FormatUuid(const UuidBytes& uuid, char* out);

}  // namespace quorl::inventory
