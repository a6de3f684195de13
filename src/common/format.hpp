#pragma once

// Message formatting with the "%v" placeholder: texts unchanged, numbers in decimal,
// an error as its text. "%%" writes one "%". A format given without arguments is the
// message unchanged, placeholders included.

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"

namespace quorl {

namespace format_detail {

inline void Append(std::string& out, std::string_view s) { out.append(s); }
inline void Append(std::string& out, const char* s) { out.append(s); }
inline void Append(std::string& out, const std::string& s) { out.append(s); }
inline void Append(std::string& out, const Error& e) { out.append(e.Text()); }
inline void Append(std::string& out, const CombinedError& e) { out.append(e.Text()); }
inline void Append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void Append(std::string& out, T v) {
  out.append(std::to_string(v));
}

// Appends the text of `fmt` up to the next "%v" ("%%" as one "%") and returns
// the rest after the placeholder, with `found` true. When no placeholder is left
// it appends all of `fmt` and returns an empty view, with `found` false.
std::string_view AppendUntilPlaceholder(std::string& out, std::string_view fmt, bool& found);

}  // namespace format_detail

template <class... Args>
[[nodiscard]] std::string Format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(fmt);
  } else {
    std::string out;
    out.reserve(fmt.size() + 32 * sizeof...(Args));
    auto one = [&](const auto& arg) {
      bool found = false;
      fmt = format_detail::AppendUntilPlaceholder(out, fmt, found);
      if (found) {
        format_detail::Append(out, arg);
      } else {
        out.append("%!(EXTRA ");
        format_detail::Append(out, arg);
        out.append(")");
      }
    };
    (one(args), ...);
    bool found = false;
    for (;;) {
      fmt = format_detail::AppendUntilPlaceholder(out, fmt, found);
      if (!found) break;
      out.append("%!v(MISSING)");
    }
    return out;
  }
}

}  // namespace quorl
