// The nesting guard run before a reader sees the text. The readers build their
// trees recursively and overflow the stack on deep input, so each syntax gets a
// cheap linear scan that estimates the nesting depth. The estimate never counts
// brackets inside strings or comments (valid files are not refused), and where
// the syntax is ambiguous it counts too much rather than too little: a scan that
// skipped text the reader treats as structure would let deep input through.

#include <algorithm>
#include <vector>

#include "tls/config_readers.hpp"

namespace quorl::tls {
namespace {

Error TooDeep(std::string_view text, std::size_t pos) {
  const auto end = text.begin() + static_cast<std::ptrdiff_t>(std::min(pos, text.size()));
  const auto line = static_cast<std::size_t>(std::count(text.begin(), end, '\n')) + 1;
  return Error("configuration nests deeper than " + std::to_string(kMaxConfigDepth) + " levels at line " +
               std::to_string(line));
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

Status ScanJson(std::string_view t) {
  int depth = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i) {
        if (t[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxConfigDepth) return TooDeep(t, i);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return OkStatus();
}

// Returns the position just past the end of `close` at or after `from`, or the
// end of the text.
std::size_t SkipPast(std::string_view t, std::size_t from, std::string_view close) {
  const auto at = t.find(close, from);
  return at == std::string_view::npos ? t.size() : at + close.size();
}

Status ScanXml(std::string_view t) {
  int depth = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '<') {
      ++i;
      continue;
    }
    const std::string_view rest = t.substr(i);
    if (rest.starts_with("<!--")) {
      i = SkipPast(t, i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = SkipPast(t, i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = SkipPast(t, i + 2, "?>");
    } else if (rest.starts_with("<!")) {
      // A declaration such as DOCTYPE may hold an internal subset with its own
      // markup; it ends at the ">" that balances its "<".
      int open = 0;
      char quote = 0;
      for (; i < t.size(); ++i) {
        const char c = t[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '<') {
          ++open;
        } else if (c == '>' && --open == 0) {
          ++i;
          break;
        }
      }
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      i = SkipPast(t, i + 2, ">");
    } else {
      // A start tag: attribute values may hold ">" and "/".
      const std::size_t start = i;
      char quote = 0;
      char last = 0;
      for (++i; i < t.size(); ++i) {
        const char c = t[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        } else if (!IsBlank(c) && c != '\n') {
          last = c;
        }
      }
      ++i;
      if (last != '/' && ++depth > kMaxConfigDepth) return TooDeep(t, start);
    }
  }
  return OkStatus();
}

// Skips a TOML string starting at t[i] (a quote) and returns the position after
// it. Single-line strings also end at a line break, where the reader fails.
std::size_t SkipTomlString(std::string_view t, std::size_t i) {
  const char q = t[i];
  if (t.substr(i, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''")) {
    const std::string_view close = q == '"' ? "\"\"\"" : "'''";
    for (std::size_t j = i + 3; j < t.size(); ++j) {
      if (q == '"' && t[j] == '\\') {
        ++j;
      } else if (t.substr(j, 3) == close) {
        j += 3;
        // Up to two more quotes belong to the content before the delimiter.
        while (j < t.size() && t[j] == q) ++j;
        return j;
      }
    }
    return t.size();
  }
  for (std::size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] == '\n') return j;
    if (q == '"' && t[j] == '\\') {
      ++j;
    } else if (t[j] == q) {
      return j + 1;
    }
  }
  return t.size();
}

Status ScanToml(std::string_view t) {
  // Each open array or inline table remembers the depth of the values inside it.
  struct Frame {
    char kind;
    int depth;
  };
  std::vector<Frame> frames;
  bool keyMode = true;    // reading a key (before "="), else a value
  bool lineStart = true;  // nothing but blanks seen on this top-level line
  int header = 0;         // depth of the current [table] or [[array]]
  int dots = 0;           // dots in the key being read
  int value = 0;          // depth of a value starting here

  auto containerDepth = [&] { return frames.empty() ? header : frames.back().depth; };

  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"' || c == '\'') {
      i = SkipTomlString(t, i);
      lineStart = false;
      continue;
    }
    if (c == '#') {
      i = std::min(t.find('\n', i), t.size());
      continue;
    }
    if (c == '\n') {
      if (frames.empty()) {
        keyMode = true;
        lineStart = true;
        dots = 0;
      }
      ++i;
      continue;
    }
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    if (keyMode && lineStart && frames.empty() && c == '[') {
      // A table header: every bracket and dot in it is a level. The reader
      // refuses anything after the closing bracket but a comment.
      const std::size_t start = i;
      int levels = 0;
      while (i < t.size() && t[i] != '\n' && t[i] != ']') {
        if (t[i] == '"' || t[i] == '\'') {
          i = SkipTomlString(t, i);
          continue;
        }
        if (t[i] == '[' || t[i] == '.') ++levels;
        ++i;
      }
      if (levels > kMaxConfigDepth) return TooDeep(t, start);
      header = levels;
      i = std::min(t.find('\n', i), t.size());
      continue;
    }
    lineStart = false;
    if (keyMode) {
      if (c == '.') {
        if (containerDepth() + ++dots + 1 > kMaxConfigDepth) return TooDeep(t, i);
      } else if (c == '=') {
        value = containerDepth() + dots + 1;
        dots = 0;
        keyMode = false;
      } else if (c == '}' && !frames.empty() && frames.back().kind == '{') {
        frames.pop_back();
        keyMode = false;
        value = containerDepth();
      }
      ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      if (value + 1 > kMaxConfigDepth) return TooDeep(t, i);
      frames.push_back({c, value + 1});
      value = value + 1;
      if (c == '{') {
        keyMode = true;
        dots = 0;
      }
    } else if ((c == ']' || c == '}') && !frames.empty()) {
      frames.pop_back();
      value = containerDepth();
    } else if (c == ',' && !frames.empty()) {
      if (frames.back().kind == '{') {
        keyMode = true;
        dots = 0;
      }
      value = frames.back().depth;
    }
    ++i;
  }
  return OkStatus();
}

// The YAML scan works line by line. Block nesting is the number of distinct
// indentation columns open, plus each compact "- ", "? " or ": " indicator on a
// line; flow nesting is counted by brackets on top of the line's block depth.
class YamlScanner {
 public:
  explicit YamlScanner(std::string_view t) : t_(t) {}

  Status Run() {
    std::size_t pos = 0;
    while (pos < t_.size()) {
      std::size_t end = t_.find('\n', pos);
      if (end == std::string_view::npos) end = t_.size();
      if (Status s = Line(pos, end); !s) return s;
      pos = end + 1;
    }
    return OkStatus();
  }

 private:
  Status Line(std::size_t b, std::size_t e) {
    std::size_t p = b;
    while (p < e && t_[p] == ' ') ++p;
    const std::size_t indent = p - b;
    std::size_t q = p;
    while (q < e && IsBlank(t_[q])) ++q;
    const bool blank = q == e;

    if (blockParent_ >= 0) {
      if (blank || static_cast<long>(indent) > blockParent_) return OkStatus();
      blockParent_ = -1;
    }
    if (quote_ != 0) {
      p = SkipQuoted(b, e);
      if (quote_ != 0) return OkStatus();
      afterScalar_ = true;
      return flow_ > 0 ? Flow(p, b, e) : Block(p, b, e);
    }
    if (flow_ > 0) return Flow(b, b, e);
    if (blank || t_[q] == '#') return OkStatus();

    if (indent == 0) {
      const std::string_view rest = t_.substr(b, e - b);
      if (rest.starts_with('%')) return OkStatus();
      if ((rest.starts_with("---") || rest.starts_with("...")) && (rest.size() == 3 || IsBlank(rest[3]))) {
        indents_.clear();
        p = b + 3;
      }
    }
    while (!indents_.empty() && indents_.back() > indent) indents_.pop_back();
    if (indents_.empty() || indents_.back() < indent) indents_.push_back(indent);
    depth_ = static_cast<int>(indents_.size());
    nodeCol_ = static_cast<long>(indent);
    nodeStart_ = true;
    afterScalar_ = false;
    if (depth_ > kMaxConfigDepth) return TooDeep(t_, b);
    return Block(p, b, e);
  }

  // Scans block-context tokens from p to the end of the line.
  Status Block(std::size_t p, std::size_t b, std::size_t e) {
    while (p < e) {
      const char c = t_[p];
      if (IsBlank(c)) {
        ++p;
        continue;
      }
      if (c == '#') return OkStatus();
      const bool indicator = (c == '-' || c == '?' || c == ':') && (p + 1 == e || IsBlank(t_[p + 1]));
      if (indicator) {
        // The ":" after a key ends the key; only an explicit indicator nests.
        if (!(c == ':' && afterScalar_)) {
          if (++depth_ > kMaxConfigDepth) return TooDeep(t_, p);
          nodeCol_ = static_cast<long>(p - b);
          nodeStart_ = true;
        }
        afterScalar_ = false;
        ++p;
        continue;
      }
      if (c == '|' || c == '>') {
        // Lines indented beyond the node that holds the scalar are its content:
        // beyond the key for "key: |", beyond the indicator for "- |".
        blockParent_ = nodeCol_;
        return OkStatus();
      }
      if (nodeStart_) {
        nodeCol_ = static_cast<long>(p - b);
        nodeStart_ = false;
      }
      if (c == '[' || c == '{') {
        flowBase_ = depth_;
        flow_ = 0;
        return Flow(p, b, e);
      }
      if (c == '\'' || c == '"') {
        quote_ = c;
        p = SkipQuoted(p + 1, e);
        if (quote_ != 0) return OkStatus();
        afterScalar_ = true;
        continue;
      }
      if (c == '&' || c == '!' || c == '*') {
        while (p < e && !IsBlank(t_[p]) && std::string_view(",[]{}").find(t_[p]) == std::string_view::npos) ++p;
        if (c == '*') afterScalar_ = true;
        continue;
      }
      // A plain scalar runs to ": ", " #" or the end of the line.
      for (; p < e; ++p) {
        if (t_[p] == ':' && (p + 1 == e || IsBlank(t_[p + 1]))) break;
        if (t_[p] == '#' && IsBlank(t_[p - 1])) return OkStatus();
      }
      afterScalar_ = true;
    }
    return OkStatus();
  }

  // Scans flow-context text from p; returns to block context when the outermost
  // collection closes.
  Status Flow(std::size_t p, std::size_t b, std::size_t e) {
    for (; p < e; ++p) {
      const char c = t_[p];
      if (c == '#' && (p == b || IsBlank(t_[p - 1]))) return OkStatus();
      if (c == '[' || c == '{') {
        if (flowBase_ + ++flow_ > kMaxConfigDepth) return TooDeep(t_, p);
        tokenStart_ = true;
      } else if (c == ']' || c == '}') {
        tokenStart_ = false;
        if (flow_ > 0 && --flow_ == 0) {
          afterScalar_ = true;
          return Block(p + 1, b, e);
        }
      } else if (c == ',' || (c == ':' && (p + 1 == e || IsBlank(t_[p + 1])))) {
        tokenStart_ = true;
      } else if ((c == '\'' || c == '"') && tokenStart_) {
        quote_ = c;
        p = SkipQuoted(p + 1, e);
        if (quote_ != 0) return OkStatus();
        --p;
        tokenStart_ = false;
      } else if (!IsBlank(c)) {
        tokenStart_ = false;
      }
    }
    return OkStatus();
  }

  // Skips quoted text from p up to the closing quote_ on this line. Clears quote_
  // and returns the position after it when found; otherwise returns e and the
  // quote continues on the next line.
  std::size_t SkipQuoted(std::size_t p, std::size_t e) {
    for (; p < e; ++p) {
      if (quote_ == '"' && t_[p] == '\\') {
        ++p;
      } else if (t_[p] == quote_) {
        if (quote_ == '\'' && p + 1 < e && t_[p + 1] == '\'') {
          ++p;
          continue;
        }
        quote_ = 0;
        return p + 1;
      }
    }
    return e;
  }

  std::string_view t_;
  std::vector<std::size_t> indents_;
  int depth_ = 0;
  int flow_ = 0;
  int flowBase_ = 0;
  char quote_ = 0;
  long blockParent_ = -1;
  long nodeCol_ = 0;
  bool nodeStart_ = true;
  bool afterScalar_ = false;
  bool tokenStart_ = true;
};

}  // namespace

Status CheckNesting(ConfSyntax syntax, std::string_view text) {
  switch (syntax) {
    case ConfSyntax::Json:
      return ScanJson(text);
    case ConfSyntax::Yaml:
      return YamlScanner(text).Run();
    case ConfSyntax::Toml:
      return ScanToml(text);
    case ConfSyntax::Xml:
      return ScanXml(text);
  }
  return OkStatus();
}

}  // namespace quorl::tls
