#pragma once

// Where one UTF-8 character ends. The JSON writer and the option parser both
// walk text byte by byte and must know how many bytes form the next character.

#include <cstddef>
#include <string_view>

namespace quorl {

// Which multi-byte sequences count as one character.
enum class Utf8Rule {
  // Well-formed UTF-8 only: overlong forms, surrogates (U+D800 to U+DFFF) and
  // values above U+10FFFF start no character.
  WellFormed,
  // Any lead byte of a two-, three- or four-byte form (0xC2 to 0xF4) followed by
  // its number of continuation bytes, whatever value they encode. Overlong
  // three- and four-byte forms, surrogates and values up to 0x13FFFF pass.
  BytePattern,
};

// The number of bytes of the character at the start of `s` under `rule`: 1 for
// an ASCII byte, 2 to 4 for a multi-byte sequence, or 0 when the first byte
// starts no character (a continuation byte, 0xC0, 0xC1, 0xF5 to 0xFF, or a
// sequence cut short or broken). `s` must not be empty.
[[nodiscard]] constexpr std::size_t Utf8SequenceLength(std::string_view s, Utf8Rule rule) {
  const auto at = [s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The range the second byte must fall in; only well-formed UTF-8 narrows it,
  // after the four lead bytes that begin overlong, surrogate or too large values.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  const bool wellFormed = rule == Utf8Rule::WellFormed;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (wellFormed && lead == 0xE0) low = 0xA0;
    if (wellFormed && lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (wellFormed && lead == 0xF0) low = 0x90;
    if (wellFormed && lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace quorl
