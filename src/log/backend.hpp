#pragma once

// What every concrete back end adds to the Logger interface: a prefix that
// getLogger sets before the first Setup, and the forms of the levels.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "log/logger.hpp"

namespace quorl::log {

class Backend : public Logger {
 public:
  // Records the prefix; what it becomes and when it takes effect depends on the
  // back end (the syslog back end reconnects under the new tag at once).
  virtual Status SetPrefix(std::string_view prefix) = 0;
  // The prefix as the back end keeps it.
  [[nodiscard]] virtual std::string Prefix() const = 0;

 protected:
  explicit Backend(DebugSwitch debug) : Logger(debug) {}
};

// How the back ends write a level: its name in file and standard-output
// records, and its syslog severity, which is the journal's priority too.
struct LevelForms {
  std::string_view name;          // "DEBUG", "ERROR", "WARNING"
  int severity;                   // 7, 3, 4
  std::string_view severityName;  // "DEBUG", "ERR", "WARNING", as syslog names them
};

[[nodiscard]] constexpr LevelForms FormsOf(Level level) {
  switch (level) {
    case Level::Error:
      return {"ERROR", 3, "ERR"};
    case Level::Warning:
      return {"WARNING", 4, "WARNING"};
    case Level::Debug:
      break;
  }
  return {"DEBUG", 7, "DEBUG"};
}

}  // namespace quorl::log
