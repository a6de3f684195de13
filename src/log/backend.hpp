#pragma once

// What every concrete back end adds to the Logger interface: a prefix that
// getLogger sets before the first Setup, and the names of the levels.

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

// "DEBUG", "ERROR" or "WARNING".
[[nodiscard]] std::string_view LevelName(Level level);

}  // namespace quorl::log
