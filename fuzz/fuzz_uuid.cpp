// UUID parsing and formatting. A text that parses is the canonical form in
// either letter case, and formatting its bytes gives that text in lower case;
// any 16 bytes formatted parse back to themselves.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "inventory/uuid.hpp"

using quorl::fuzz::check;
using quorl::inventory::FormatUuid;
using quorl::inventory::kUuidTextLength;
using quorl::inventory::ParseUuid;
using quorl::inventory::UuidBytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  char out[kUuidTextLength];

  if (auto parsed = ParseUuid(text); parsed.ok()) {
    check(text.size() == kUuidTextLength, "a parsed UUID has 36 characters");
    FormatUuid(*parsed, out);
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    check(std::string_view(out, kUuidTextLength) == lower, "formatting gives the parsed text in lower case");
  } else {
    check(parsed.error().Text() == "invalid UUID format", "one error text");
  }

  if (size >= 16) {
    UuidBytes bytes{};
    std::memcpy(bytes.data(), data, bytes.size());
    FormatUuid(bytes, out);
    auto back = ParseUuid(std::string_view(out, kUuidTextLength));
    check(back.ok() && *back == bytes, "formatted bytes parse back to themselves");
  }
  return 0;
}
