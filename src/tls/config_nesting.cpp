// The nesting guard run before toml++ sees the text. toml++ limits the nesting
// of arrays and inline tables itself, but not the tables made by dotted keys and
// table headers, and it walks and frees its tree recursively: a header such as
// "[a.a.a...]" of some 30,000 keys overflows an 8 MiB stack. The JSON, YAML and
// XML libraries need no guard: nlohmann/json and pugixml build their trees
// without recursing, and yaml-cpp refuses deep input with an exception of its
// own long before its stack runs out.
//
// The scan bounds the depth of every node the parser can create, from above.
// It follows TOML's strings and comments exactly as far as the text is valid
// TOML; where the text is not, the parser stops at that point and builds
// nothing after it, so what the scan makes of the rest does not matter. Each key
// of a header or a dotted key counts two levels, because a key that names an
// array of tables leads into its last element, one level further down.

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

// The position just past the TOML string that starts with the quote at t[i]. A
// single-line string that meets a line break ends there (the parser fails on
// it); an unterminated multi-line string runs to the end of the text.
std::size_t SkipString(std::string_view t, std::size_t i) {
  const char q = t[i];
  const bool escapes = q == '"';
  const std::string_view triple = escapes ? "\"\"\"" : "'''";
  if (t.substr(i, 3) == triple) {
    for (std::size_t j = i + 3; j < t.size(); ++j) {
      if (escapes && t[j] == '\\') {
        ++j;
      } else if (t.substr(j, 3) == triple) {
        j += 3;
        // One or two quotes right before the delimiter belong to the content.
        for (int extra = 0; extra < 2 && j < t.size() && t[j] == q; ++extra) ++j;
        return j;
      }
    }
    return t.size();
  }
  for (std::size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] == '\n') return j;
    if (escapes && t[j] == '\\') {
      ++j;
    } else if (t[j] == q) {
      return j + 1;
    }
  }
  return t.size();
}

class TomlScan {
 public:
  explicit TomlScan(std::string_view t) : t_(t) {}

  Status Run() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '#') {
        i_ = std::min(t_.find('\n', i_), t_.size());
        continue;
      }
      if (IsBlank(c)) {
        ++i_;
        continue;
      }
      Status s = OkStatus();
      switch (mode_) {
        case Mode::Key:
          s = Key(c);
          break;
        case Mode::Value:
          s = Value(c);
          break;
        case Mode::AfterValue:
          AfterValue(c);
          break;
      }
      if (!s) return s;
    }
    return OkStatus();
  }

 private:
  enum class Mode { Key, Value, AfterValue };

  // An open array or inline table and the depth of the node it is.
  struct Frame {
    char kind;
    int depth;
  };

  // The depth of the table that keys are read into: the innermost inline table,
  // or the table that the last header opened.
  int KeyBase() const { return frames_.empty() ? header_ : frames_.back().depth; }

  Status Check(int depth) const {
    if (depth > kMaxConfigDepth) return TooDeep(t_, i_);
    return OkStatus();
  }

  // A key of n parts puts its value n tables below the one it is read into.
  int ValueDepth() const { return KeyBase() + 2 * (dots_ + 1); }

  Status Key(char c) {
    if (c == '[' && frames_.empty()) return Header();
    if (c == '"' || c == '\'') {
      i_ = SkipString(t_, i_);
      return OkStatus();
    }
    if (c == '}' && !frames_.empty() && frames_.back().kind == '{') {
      // An empty inline table.
      Close();
      return OkStatus();
    }
    ++i_;
    if (c == '\n') {
      dots_ = 0;
    } else if (c == '.') {
      ++dots_;
      return Check(ValueDepth());
    } else if (c == '=') {
      value_ = ValueDepth();
      dots_ = 0;
      mode_ = Mode::Value;
      return Check(value_);
    }
    return OkStatus();
  }

  // "[a.b]" or "[[a.b]]": the line sets the depth of the keys that follow.
  Status Header() {
    int parts = 1;
    while (i_ < t_.size() && t_[i_] != '\n' && t_[i_] != '#') {
      const char c = t_[i_];
      if (c == '"' || c == '\'') {
        i_ = SkipString(t_, i_);
        continue;
      }
      ++i_;
      if (c == '.') {
        ++parts;
        if (Status s = Check(2 * parts); !s) return s;
      }
    }
    header_ = 2 * parts;
    dots_ = 0;
    return OkStatus();
  }

  Status Value(char c) {
    if (c == '\n') {
      // A line break is allowed between the values of an array only.
      if (frames_.empty()) mode_ = Mode::Key;
      ++i_;
      return OkStatus();
    }
    if (c == ']' && !frames_.empty() && frames_.back().kind == '[') {
      // An empty array, or a comma before the closing bracket.
      Close();
      return OkStatus();
    }
    if (Status s = Check(value_); !s) return s;
    if (c == '[' || c == '{') {
      frames_.push_back({c, value_});
      ++i_;
      if (c == '[') {
        value_ = frames_.back().depth + 1;
      } else {
        dots_ = 0;
        mode_ = Mode::Key;
      }
      return OkStatus();
    }
    if (c == '"' || c == '\'') {
      i_ = SkipString(t_, i_);
    } else {
      // A number, date, time or boolean: it ends where an array, inline table
      // or line would go on.
      while (i_ < t_.size() && !IsBlank(t_[i_]) && std::string_view(",]}#\n").find(t_[i_]) == std::string_view::npos) {
        ++i_;
      }
    }
    mode_ = Mode::AfterValue;
    return OkStatus();
  }

  void AfterValue(char c) {
    if (c == '\n' && frames_.empty()) {
      mode_ = Mode::Key;
      dots_ = 0;
    } else if (c == ',' && !frames_.empty()) {
      if (frames_.back().kind == '[') {
        value_ = frames_.back().depth + 1;
        mode_ = Mode::Value;
      } else {
        dots_ = 0;
        mode_ = Mode::Key;
      }
    } else if ((c == ']' || c == '}') && !frames_.empty() && frames_.back().kind == (c == ']' ? '[' : '{')) {
      Close();
      return;
    }
    ++i_;
  }

  // Closes the innermost array or inline table, which is then a finished value
  // of the container around it.
  void Close() {
    frames_.pop_back();
    mode_ = Mode::AfterValue;
    ++i_;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  Mode mode_ = Mode::Key;
  std::vector<Frame> frames_;
  int header_ = 0;  // depth of the table the last header opened; 0 for the root
  int dots_ = 0;    // dots so far in the key being read
  int value_ = 0;   // depth of the value that starts next
};

}  // namespace

Status CheckTomlNesting(std::string_view text) { return TomlScan(text).Run(); }

}  // namespace quorl::tls
