#pragma once

// The agent's one logger, which Main owns. The collection's workers log
// through it at the same time as each other, so every message is delivered
// whole, one at a time, and Setup and Shutdown wait for a message in progress.
// A message that cannot be delivered to the journal or to syslog ends the run
// through the fatal stop.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/format.hpp"
#include "log/warning_echo.hpp"

namespace quorl::log {

enum class Level { Debug, Error, Warning };

enum class DebugSwitch { Off, On };

class Logger {
 public:
  virtual ~Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens the destinations. Calling it again reopens syslog's connections,
  // while a log file stays open on the descriptor it has.
  Status Setup();
  // Closes the destinations.
  Status Shutdown();
  // The type name of the back end, as the initialization message shows it.
  [[nodiscard]] virtual std::string TypeName() const = 0;

  [[nodiscard]] bool DebugEnabled() const { return debug_ == DebugSwitch::On; }

  template <class... Args>
  void Debug(std::string_view fmt, const Args&... args) {
    if (!DebugEnabled()) return;
    Deliver(Level::Debug, Format(fmt, args...));
  }
  template <class... Args>
  void Err(std::string_view fmt, const Args&... args) {
    Deliver(Level::Error, Format(fmt, args...));
  }
  template <class... Args>
  void Warning(std::string_view fmt, const Args&... args) {
    const std::string message = Format(fmt, args...);
    echo_.Echo(message);
    Deliver(Level::Warning, message);
  }

  // Also writes every warning, in short form, where `echo` says (see
  // warning_echo.hpp); by default nowhere.
  void SetWarningEcho(WarningEcho echo) { echo_ = std::move(echo); }
  // The descriptor the back end writes its records to, or -1 when they go
  // elsewhere (the journal, syslog).
  [[nodiscard]] virtual int RecordFd() const { return -1; }

 protected:
  explicit Logger(DebugSwitch debug) : debug_(debug) {}

  // What a back end does; each is called with the logger's lock held, so a
  // back end is never entered by two threads at once.
  virtual Status DoSetup() = 0;
  virtual Status DoShutdown() = 0;
  // Delivers one finished message at `level`. A failure that must end the run
  // is returned, and the fatal stop is made with its text once the lock is
  // released: the stop's clean-up shuts this logger down, which takes the lock.
  virtual Status Write(Level level, std::string_view message) = 0;

 private:
  void Deliver(Level level, std::string_view message);

  DebugSwitch debug_;
  std::mutex mu_;
  WarningEcho echo_;
};

// The prefix of every record: the journal identifier, the syslog tag, and the
// start of each file and standard-output record.
inline constexpr std::string_view kLogPrefix = "QUORL Agent";

// Where getLogger looks for destinations. The defaults are the host's own; tests
// point them at sockets and files of their own.
struct LoggerPaths {
  // The journal is taken when a datagram socket can be connected here, and its
  // entries are sent here.
  std::string journalSocket = "/run/systemd/journal/socket";
  // Syslog is taken when this exists and is not a regular file.
  std::string devLog = "/dev/log";
  // The sockets each syslog connection tries, in order.
  std::vector<std::string> syslogSockets = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  // Log file candidates; a relative one is taken from the working directory.
  std::vector<std::string> logFiles = {"quorl_agent.log"};
};

// Builds the logger on the first destination the host offers (journal, syslog,
// log file, standard output), sets its prefix and sets it up. With debug on, its
// first message reports the back end's type and prefix.
[[nodiscard]] Result<std::unique_ptr<Logger>> getLogger(DebugSwitch debug);
[[nodiscard]] Result<std::unique_ptr<Logger>> getLogger(DebugSwitch debug, const LoggerPaths& paths);

}  // namespace quorl::log
