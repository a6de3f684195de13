/*
 * Scans a format one placeholder at a time, so that Format can append an argument between calls.
 */
#include "common/format.hpp"

namespace quorl::format_detail {

std::string_view AppendUntilPlaceholder(std::string& out, std::string_view fmt, bool& found) {
  found = false;
  std::size_t i = 0;
  while (i < fmt.size()) {
    const std::size_t pct = fmt.find('%', i);
    // A lone "%" at the end is plain text.
    if (pct == std::string_view::npos || pct + 1 >= fmt.size()) {
      out.append(fmt.substr(i));
      return {};
    }
    out.append(fmt.substr(i, pct - i));
    const char verb = fmt[pct + 1];
    if (verb == 'v') {
      found = true;
      return fmt.substr(pct + 2);
    }
    if (verb == '%') {
      out.push_back('%');
    } else {
      // Other verbs stay as written: "%d" remains "%d".
      out.append(fmt.substr(pct, 2));
    }
    i = pct + 2;
  }
  return {};
}

}  // namespace quorl::format_detail
