#pragma once

// The field validator shared by the option record and the TLS configuration.
// A record's own Validate function visits its fields in declaration order and
// reports each failing field once, with its first failing rule.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorl {

class Validator {
 public:
  // Records that the field at `path` (for example "Args.LvUri"), whose own name is
  // `field`, failed the rule `tag`.
  void Fail(std::string path, std::string field, std::string tag);

  // Success when nothing failed; otherwise one line per failure, in the order
  // recorded: "Key: '%s' Error:Field validation for '%s' failed on the '%s' tag".
  [[nodiscard]] Status Finish() const;

 private:
  struct Failure {
    std::string path;
    std::string field;
    std::string tag;
  };
  std::vector<Failure> failures_;
};

// The rule "required" for a text: non-empty.
[[nodiscard]] bool RuleRequired(std::string_view value);

// The rule "nonul": the text holds no NUL character. The system calls and the
// TLS library that take paths and host names read them only up to the first NUL,
// so a text holding one would be used as a different, shorter text.
[[nodiscard]] bool RuleNoNul(std::string_view value);

// The rule "file": the path, taken as written, names something that exists
// (symbolic links followed) and is not a directory. A path holding a NUL names
// nothing, whatever its first part names.
[[nodiscard]] bool RuleFile(const std::string& path);

}  // namespace quorl
