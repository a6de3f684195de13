#include "version/semver.hpp"

#include <cstddef>
#include <optional>

namespace quorl::version {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// The pieces of a valid version, as views into the text it was read from.
struct Parsed {
  std::string_view major, minor, patch;
  std::string_view pre;    // with its "-", or empty
  std::string_view build;  // with its "+", or empty
  std::string_view fill;   // ".0.0" or ".0" for a shorthand, otherwise empty
};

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

std::optional<Parsed> Parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  std::string_view rest = v.substr(1);
  Parsed p;

  auto major = TakeNumber(rest);
  if (!major) return std::nullopt;
  p.major = *major;
  if (rest.empty()) {
    p.fill = ".0.0";
    return p;
  }
  if (rest[0] != '.') return std::nullopt;
  rest.remove_prefix(1);

  auto minor = TakeNumber(rest);
  if (!minor) return std::nullopt;
  p.minor = *minor;
  if (rest.empty()) {
    p.fill = ".0";
    return p;
  }
  if (rest[0] != '.') return std::nullopt;
  rest.remove_prefix(1);

  auto patch = TakeNumber(rest);
  if (!patch) return std::nullopt;
  p.patch = *patch;

  if (!rest.empty() && rest[0] == '-') {
    std::size_t plus = rest.find('+');
    p.pre = rest.substr(0, plus);
    if (!ValidIdentifiers(p.pre.substr(1), Numeric::NoLeadingZero)) return std::nullopt;
    rest.remove_prefix(p.pre.size());
  }
  if (!rest.empty() && rest[0] == '+') {
    // Build metadata runs to the end, so a second "+" fails as an identifier character.
    p.build = rest;
    if (!ValidIdentifiers(p.build.substr(1), Numeric::Any)) return std::nullopt;
    rest = {};
  }
  if (!rest.empty()) return std::nullopt;
  return p;
}

}  // namespace

bool IsValidSemver(std::string_view v) { return Parse(v).has_value(); }

std::string CanonicalSemver(std::string_view v) {
  auto p = Parse(v);
  if (!p) return {};
  if (!p->fill.empty()) return std::string(v) + std::string(p->fill);
  return std::string(v.substr(0, v.size() - p->build.size()));
}

}  // namespace quorl::version
