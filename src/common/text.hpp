#pragma once

// Small text helpers shared by the modules: hexadecimal digits, ASCII case and
// the Base64 alphabet. Each works on bytes and ignores the locale.

#include <string>
#include <string_view>

namespace quorl {

// The lower-case hexadecimal digits, indexed by their value.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The value of the hexadecimal digit `c`, in either case, or -1 when `c` is no
// hexadecimal digit.
[[nodiscard]] constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `c` in lower case when it is an ASCII capital letter, else unchanged: bytes
// of other scripts keep their case.
[[nodiscard]] constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with every ASCII capital letter in lower case.
[[nodiscard]] inline std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// The standard Base64 alphabet, indexed by the value of each character.
inline constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace quorl
