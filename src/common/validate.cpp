/*
 * Gathers failed field rules into one Status, so that a single error reports them all, and holds
 * the rule predicates.
 */
#include "common/validate.hpp"

#include <sys/stat.h>

namespace quorl {

void Validator::Fail(std::string path, std::string field, std::string tag) {
  failures_.push_back({std::move(path), std::move(field), std::move(tag)});
}

Status Validator::Finish() const {
  if (failures_.empty()) return OkStatus();
  std::string text;
  for (const auto& f : failures_) {
    // The separator precedes each line but the first, so the text ends without a newline.
    if (!text.empty()) text += '\n';
    text += "Key: '" + f.path + "' Error:Field validation for '" + f.field + "' failed on the '" + f.tag + "' tag";
  }
  return Error(std::move(text));
}

bool RuleRequired(std::string_view value) { return !value.empty(); }

bool RuleNoNul(std::string_view value) { return value.find('\0') == std::string_view::npos; }

bool RuleFile(const std::string& path) {
  struct stat st {};
  // The NUL test must precede stat, which would judge "a\0b" as "a".
  if (path.empty() || !RuleNoNul(path) || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

}  // namespace quorl
