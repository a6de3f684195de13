#include "common/quote.hpp"

#include "common/text.hpp"

namespace quorl {
namespace {

// The escapes made of a backslash and one letter: kEscapeLetters[i] stands for
// kEscapedBytes[i].
constexpr std::string_view kEscapedBytes = "\"\\\a\b\f\n\r\t\v";
// Length and order must match kEscapedBytes, as an index found in one is used in the other: a line
// feed is at 5, and so is 'n'.
constexpr std::string_view kEscapeLetters = "\"\\abfnrtv";

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    if (const std::size_t i = kEscapedBytes.find(ch); i != std::string_view::npos) {
      out += '\\';
      out += kEscapeLetters[i];
    } else {
      // The other control characters as \xHH, anything else as it is.
      AppendEscapingControls(out, std::string_view(&ch, 1));
    }
  }
  out += '"';
  return out;
}

std::optional<char> UnescapeLetter(char letter) {
  const std::size_t i = kEscapeLetters.find(letter);
  if (i == std::string_view::npos) return std::nullopt;
  return kEscapedBytes[i];
}

}  // namespace quorl
