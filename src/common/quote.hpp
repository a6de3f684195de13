#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorl {

// `text` between double quotes for a message, with quotes, backslashes and
// control characters escaped, so that the operator sees exactly what was given
// and a stray line feed cannot split a log line.
[[nodiscard]] std::string QuoteText(std::string_view text);

// The byte that a backslash and `letter` stand for in a double-quoted text: the
// escapes \" \\ \a \b \f \n \r \t \v, which QuoteText writes. Nothing for any
// other letter.
[[nodiscard]] std::optional<char> UnescapeLetter(char letter);

}  // namespace quorl
