#include "version/semver.hpp"

#include <cstddef>
#include <iterator>

namespace quorl::version {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Reads a number at the front of `s`, advancing `s` past it. A number is one or
// more digits without a leading zero.
std::optional<std::string_view> TakeNumber(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  if (n == 0 || (n > 1 && s[0] == '0')) return std::nullopt;
  std::string_view num = s.substr(0, n);
  s.remove_prefix(n);
  return num;
}

// Whether `body` is one or more "."-separated identifiers of letters, digits
// and "-", none empty. With `Numeric::NoLeadingZero`, an identifier made only of
// digits may not start with "0" unless it is "0" (the pre-release rule).
enum class Numeric { Any, NoLeadingZero };

bool ValidIdentifiers(std::string_view body, Numeric numeric) {
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = body.find('.', start);
    std::string_view ident = body.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (ident.empty()) return false;
    bool all_digits = true;
    for (char c : ident) {
      if (!IsIdentChar(c)) return false;
      all_digits = all_digits && IsDigit(c);
    }
    if (numeric == Numeric::NoLeadingZero && all_digits && ident.size() > 1 && ident[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<Semver> ParseSemver(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  std::string_view rest = v.substr(1);
  Semver p{"0", "0", "0", {}};
  // The numbers, each after a ".", up to the first that the text leaves out.
  std::string_view* const numbers[] = {&p.major, &p.minor, &p.patch};
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    if (i > 0) {
      if (rest.empty()) return p;  // a shorthand, which carries nothing more
      if (rest[0] != '.') return std::nullopt;
      rest.remove_prefix(1);
    }
    const auto number = TakeNumber(rest);
    if (!number) return std::nullopt;
    *numbers[i] = *number;
  }

  if (!rest.empty() && rest[0] == '-') {
    const std::size_t plus = rest.find('+');
    p.pre = rest.substr(1, plus == std::string_view::npos ? plus : plus - 1);
    if (!ValidIdentifiers(p.pre, Numeric::NoLeadingZero)) return std::nullopt;
    rest.remove_prefix(1 + p.pre.size());
  }
  if (!rest.empty() && rest[0] == '+') {
    // Build metadata runs to the end, so a second "+" fails as an identifier character.
    if (!ValidIdentifiers(rest.substr(1), Numeric::Any)) return std::nullopt;
    rest = {};
  }
  if (!rest.empty()) return std::nullopt;
  return p;
}

}  // namespace quorl::version
