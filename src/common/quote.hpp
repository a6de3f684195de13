#pragma once

#include <string>
#include <string_view>

namespace quorl {

// `text` between double quotes for a message, with quotes, backslashes and
// control characters escaped, so that the operator sees exactly what was given
// and a stray line feed cannot split a log line.
[[nodiscard]] std::string QuoteText(std::string_view text);

}  // namespace quorl
