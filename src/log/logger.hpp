#pragma once

// The agent's one logger. Debug, Err and Warning may be called from several
// threads at once; each message is delivered whole. A message that cannot be
// delivered to the journal or to syslog ends the run through the fatal stop.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/format.hpp"

namespace quorl::log {

enum class Level { Debug, Error, Warning };

enum class DebugSwitch { Off, On };

class Logger {
 public:
  virtual ~Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens the destinations; calling it again reopens them.
  virtual Status Setup() = 0;
  // Closes the destinations.
  virtual Status Shutdown() = 0;
  // The type name of the back end, as the initialization message shows it.
  [[nodiscard]] virtual std::string TypeName() const = 0;

  [[nodiscard]] bool DebugEnabled() const { return debug_ == DebugSwitch::On; }

  template <class... Args>
  void Debug(std::string_view fmt, const Args&... args) {
    if (!DebugEnabled()) return;
    Write(Level::Debug, Format(fmt, args...));
  }
  template <class... Args>
  void Err(std::string_view fmt, const Args&... args) {
    Write(Level::Error, Format(fmt, args...));
  }
  template <class... Args>
  void Warning(std::string_view fmt, const Args&... args) {
    Write(Level::Warning, Format(fmt, args...));
  }

 protected:
  explicit Logger(DebugSwitch debug) : debug_(debug) {}
  // Delivers one finished message at `level`.
  virtual void Write(Level level, std::string_view message) = 0;

 private:
  DebugSwitch debug_;
};

// Builds the logger on the first destination the host offers (journal, syslog,
// log file, standard output), sets its prefix and sets it up.
[[nodiscard]] Result<std::unique_ptr<Logger>> getLogger(DebugSwitch debug);

}  // namespace quorl::log
