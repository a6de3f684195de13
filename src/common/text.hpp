#pragma once

// Small text helpers shared by the modules: hexadecimal digits, ASCII control
// characters and case, the boolean words, blanks at the ends and the Base64
// alphabet. Each works on bytes and ignores the locale.

#include <cstddef>
#include <optional>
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

// Whether `c` is an ASCII control character: below 0x20, or 0x7f.
[[nodiscard]] constexpr bool IsAsciiControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// `c` in lower case when it is an ASCII capital letter, else unchanged: bytes
// of other scripts keep their case.
[[nodiscard]] constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `c` in upper case when it is an ASCII small letter, else unchanged.
[[nodiscard]] constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `text` with every ASCII capital letter in lower case.
[[nodiscard]] inline std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// `text` with every ASCII small letter in upper case.
[[nodiscard]] inline std::string AsciiUppered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

// Whether `a` and `b` are the same but for the case of ASCII letters.
[[nodiscard]] constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The words of the usual text-to-boolean conversion: "1", "t", "T", "true",
// "TRUE" and "True" for true, the same forms of "0" and "false" for false;
// nothing for any other text.
[[nodiscard]] constexpr std::optional<bool> ParseBoolText(std::string_view word) {
  for (const std::string_view w : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (word == w) return true;
  }
  for (const std::string_view w : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (word == w) return false;
  }
  return std::nullopt;
}

// Appends `text` to `out` with each control character written as \xHH, but
// for those in `kept`, so that a text read from a file cannot break a line or
// steer a terminal.
inline void AppendEscapingControls(std::string& out, std::string_view text, std::string_view kept = {}) {
  for (const char c : text) {
    if (IsAsciiControl(c) && kept.find(c) == std::string_view::npos) {
      const auto byte = static_cast<unsigned char>(c);
      out += "\\x";
      out += kLowerHexDigits[byte >> 4];
      out += kLowerHexDigits[byte & 0xf];
    } else {
      out += c;
    }
  }
}

// `s` without the blanks (" ") at either end.
[[nodiscard]] constexpr std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// `s` without the blanks and tabs at either end.
[[nodiscard]] constexpr std::string_view TrimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The standard Base64 alphabet, indexed by the value of each character.
inline constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace quorl
