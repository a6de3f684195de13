#pragma once

// Text conversions for option values: unquoting a double-quoted value given on
// the command line, and reading the boolean word of an environment variable.
// Quoting a text for a message is QuoteText (common/quote.hpp).

#include <optional>
#include <string>
#include <string_view>

namespace quorl::agent::text {

// Unquotes `quoted`, which must be one whole double-quoted string literal with
// backslash escapes (\a \b \f \n \r \t \v \\ \" \' \xHH \ooo \uHHHH
// \UHHHHHHHH). Nothing when it is not one: a missing closing quote, an
// unescaped quote or line feed inside, or an unknown or incomplete escape.
[[nodiscard]] std::optional<std::string> Unquote(std::string_view quoted);

// Reads a boolean word: "1", "t", "T", "TRUE", "true", "True" and the empty text
// are true; "0", "f", "F", "FALSE", "false", "False" are false.
[[nodiscard]] std::optional<bool> ParseBoolWord(std::string_view word);

}  // namespace quorl::agent::text
