#pragma once

// A parser for the generic URI syntax, with the behaviour the server URI and the
// "uri" validation rule need.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorl {

struct Uri {
  std::string scheme;    // lower case; empty when the text had none
  std::string opaque;    // the rest after "scheme:" when no "/" follows it ("h:1234" gives "1234")
  bool hasUserinfo = false;
  std::string userinfo;  // without the "@"
  bool hasAuthority = false;  // "//" followed the scheme (or started the text)
  std::string host;      // the host and optional ":port" as written, IPv6 literals with brackets
  std::string path;
  std::string rawQuery;
  bool hasFragment = false;
  std::string fragment;

  // The host without port and without IPv6 brackets: a trailing ":digits" (or a
  // bare ":") is cut off, then one pair of enclosing brackets is removed.
  [[nodiscard]] std::string Hostname() const;
  // The digits after the host's last ":" when they are all digits; empty otherwise.
  [[nodiscard]] std::string Port() const;
  // The URI written back as text.
  [[nodiscard]] std::string String() const;
};

// Parses `text` as a URI reference. Fails on control characters, a port that is
// not all digits, a scheme-less text whose first path segment holds ":", a host
// that is neither a registered name nor an IPv6 literal in brackets, and
// malformed percent-escapes in the authority, path or fragment. The error text
// names the text: parse "10.0.0.1:44333": first path segment in URI cannot contain colon.
[[nodiscard]] Result<Uri> ParseUri(std::string_view text);

// The "uri" validation rule: the text before its first "#" is non-empty and parses
// as a request target (a scheme, or a path starting with "/").
[[nodiscard]] bool IsValidUri(std::string_view text);

}  // namespace quorl
