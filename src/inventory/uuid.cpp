#include "inventory/uuid.hpp"

#include "common/text.hpp"

namespace quorl::inventory {
namespace {

constexpr bool IsHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Result<UuidBytes> ParseUuid(std::string_view text) {
  const Error invalid("invalid UUID format");
  if (text.size() != kUuidTextLength) return invalid;
  UuidBytes out{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (IsHyphenPosition(i)) {
      if (text[i] != '-') return invalid;
      ++i;
      continue;
    }
    const int hi = HexValue(text[i]);
    // The length check keeps i + 1 in range, as the last pair starts at 34.
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return invalid;
    // For example, "a7" gives 10 << 4 | 7, which is 0xa7.
    out[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

void FormatUuid(const UuidBytes& uuid, char* out) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = kLowerHexDigits[uuid[i] >> 4];
    out[pos++] = kLowerHexDigits[uuid[i] & 0x0f];
  }
}

}  // namespace quorl::inventory
