#include "common/uri.hpp"

#include <string>
#include <string_view>

#include "common/text.hpp"
#include "common/quote.hpp"

namespace quorl {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return HexValue(c) >= 0; }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool IsSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool HasControlCharacter(std::string_view text) {
  for (const char c : text) {
    if (IsAsciiControl(c)) return true;
  }
  return false;
}

bool AllDigits(std::string_view text) {
  for (const char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Finds the first "%" not followed by two hex digits and returns the escape as
// written (at most three characters); empty when every escape is well formed.
std::string_view BadEscape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return text.substr(i, 3);
    i += 2;
  }
  return {};
}

// The reason a parse failed; the caller adds the text that was parsed.
struct Failure {
  std::string reason;
};

// Checks the escapes of `text`, giving the failure for the first malformed one.
bool CheckEscapes(std::string_view text, Failure& failure) {
  const std::string_view bad = BadEscape(text);
  if (bad.empty()) return true;
  failure.reason = "invalid URI escape " + QuoteText(bad);
  return false;
}

bool InvalidHostCharacter(char c, Failure& failure) {
  failure.reason = "invalid character " + QuoteText(std::string_view(&c, 1)) + " in host name";
  return false;
}

// ":" followed by digits only, or nothing at all.
bool CheckOptionalPort(std::string_view colonPort, Failure& failure) {
  if (colonPort.empty() || (colonPort[0] == ':' && AllDigits(colonPort.substr(1)))) return true;
  failure.reason = "invalid port " + QuoteText(colonPort) + " after host";
  return false;
}

// A registered name: unreserved characters, sub-delimiters and escapes. Bytes of
// multi-byte UTF-8 sequences pass, so that internationalised names reach the
// resolver as given.
bool CheckRegName(std::string_view name, Failure& failure) {
  for (const char c : name) {
    if (IsUnreserved(c) || IsSubDelim(c) || c == '%' || static_cast<unsigned char>(c) >= 0x80) continue;
    return InvalidHostCharacter(c, failure);
  }
  return CheckEscapes(name, failure);
}

// The inside of "[...]": an IPv6 address, optionally followed by a zone that is
// introduced by an escaped "%" ("%25").
bool CheckIpLiteral(std::string_view literal, Failure& failure) {
  const std::size_t zone = literal.find("%25");
  const std::string_view address = literal.substr(0, zone);
  if (address.empty()) {
    failure.reason = "empty IP literal in host";
    return false;
  }
  for (const char c : address) {
    if (!IsHex(c) && c != ':' && c != '.') return InvalidHostCharacter(c, failure);
  }
  if (zone == std::string_view::npos) return true;
  const std::string_view zoneId = literal.substr(zone + 3);
  for (const char c : zoneId) {
    if (!IsUnreserved(c) && c != '%') return InvalidHostCharacter(c, failure);
  }
  return CheckEscapes(zoneId, failure);
}

bool CheckHost(std::string_view host, Failure& failure) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      failure.reason = "missing ']' in host";
      return false;
    }
    return CheckOptionalPort(host.substr(close + 1), failure) && CheckIpLiteral(host.substr(1, close - 1), failure);
  }
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return CheckRegName(host, failure);
  return CheckOptionalPort(host.substr(colon), failure) && CheckRegName(host.substr(0, colon), failure);
}

bool CheckUserinfo(std::string_view userinfo, Failure& failure) {
  for (const char c : userinfo) {
    if (IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '%' || c == '@') continue;
    failure.reason = "invalid userinfo";
    return false;
  }
  return CheckEscapes(userinfo, failure);
}

bool ParseAuthority(std::string_view authority, Uri& uri, Failure& failure) {
  uri.hasAuthority = true;
  // The last "@" ends the user information: an "@" cannot appear in a host.
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!CheckHost(host, failure)) return false;
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!CheckUserinfo(userinfo, failure)) return false;
    uri.hasUserinfo = true;
    uri.userinfo = std::string(userinfo);
  }
  uri.host = std::string(host);
  return true;
}

// Whether the parse accepts any reference (relative paths, "//host" without a
// scheme) or only what a request may name (a scheme, or an absolute path).
enum class Target { Reference, Request };

// Takes the fragment, after the first "#", off `rest`.
bool TakeFragment(std::string_view& rest, Uri& uri, Failure& failure) {
  const std::size_t hash = rest.find('#');
  if (hash == std::string_view::npos) return true;
  const std::string_view fragment = rest.substr(hash + 1);
  if (!CheckEscapes(fragment, failure)) return false;
  uri.hasFragment = true;
  uri.fragment = std::string(fragment);
  rest = rest.substr(0, hash);
  return true;
}

// Takes the scheme off the front of `rest`, in lower case. A scheme is a
// letter followed by letters, digits, "+", "-" or ".", ended by ":". Any other
// character before the first ":" means there is no scheme.
bool TakeScheme(std::string_view& rest, Uri& uri, Failure& failure) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if ((IsDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) {
        failure.reason = "missing protocol scheme";
        return false;
      }
      uri.scheme = AsciiLowered(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  return true;
}

// Takes the query, after the first "?", off `rest`.
void TakeQuery(std::string_view& rest, Uri& uri) {
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return;
  uri.rawQuery = std::string(rest.substr(question + 1));
  rest = rest.substr(0, question);
}

// Checks a reference without a scheme that does not start with "/": a request
// may not be one, and in any other a ":" in the first segment would read as a
// scheme ("10.0.0.1:44333"), so it is refused rather than guessed at.
bool CheckRelativePath(std::string_view rest, Target target, Failure& failure) {
  if (target == Target::Request) {
    failure.reason = "invalid URI for request: neither a scheme nor an absolute path";
    return false;
  }
  const std::string_view segment = rest.substr(0, rest.find('/'));
  if (segment.find(':') != std::string_view::npos) {
    failure.reason = "first path segment in URI cannot contain colon";
    return false;
  }
  return true;
}

// Takes "//authority" off the front of `rest` where one may stand: after a
// scheme, or in a reference that does not start with "///".
bool TakeAuthority(std::string_view& rest, Target target, Uri& uri, Failure& failure) {
  const bool startsAuthority = rest.substr(0, 2) == "//";
  const bool mayHaveAuthority =
      !uri.scheme.empty() || (target == Target::Reference && rest.substr(0, 3) != "///");
  if (!startsAuthority || !mayHaveAuthority) return true;
  std::string_view authority = rest.substr(2);
  const std::size_t slash = authority.find('/');
  rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
  authority = authority.substr(0, slash);
  return ParseAuthority(authority, uri, failure);
}

bool Parse(std::string_view text, Target target, Uri& uri, Failure& failure) {
  if (HasControlCharacter(text)) {
    failure.reason = "invalid control character in URI";
    return false;
  }
  std::string_view rest = text;
  if (!TakeFragment(rest, uri, failure) || !TakeScheme(rest, uri, failure)) return false;
  TakeQuery(rest, uri);
  if (rest.empty() || rest[0] != '/') {
    if (!uri.scheme.empty()) {
      // "scheme:rest" without a "/" is opaque: nothing in it is a host or a path.
      uri.opaque = std::string(rest);
      return true;
    }
    if (!CheckRelativePath(rest, target, failure)) return false;
  }
  if (!TakeAuthority(rest, target, uri, failure)) return false;
  if (!CheckEscapes(rest, failure)) return false;
  uri.path = std::string(rest);
  return true;
}

}  // namespace

std::string Uri::Hostname() const {
  std::string name = host;
  const std::size_t colon = name.rfind(':');
  if (colon != std::string::npos && AllDigits(std::string_view(name).substr(colon + 1))) name.resize(colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return name;
}

std::string Uri::Port() const {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string::npos) return {};
  std::string port = host.substr(colon + 1);
  return AllDigits(port) ? port : std::string();
}

std::string Uri::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (hasAuthority) {
      out += "//";
      if (hasUserinfo) out += userinfo + "@";
      out += host;
    }
    out += path;
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

Result<Uri> ParseUri(std::string_view text) {
  Uri uri;
  Failure failure;
  if (!Parse(text, Target::Reference, uri, failure)) return Error("parse " + QuoteText(text) + ": " + failure.reason);
  return uri;
}

bool IsValidUri(std::string_view text) {
  if (HasControlCharacter(text)) return false;
  const std::string_view target = text.substr(0, text.find('#'));
  if (target.empty()) return false;
  Uri uri;
  Failure failure;
  return Parse(target, Target::Request, uri, failure);
}

}  // namespace quorl
