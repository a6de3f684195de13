#pragma once

// Warnings for the person at the terminal. A hand run on a host with a journal
// or syslog would show nothing but the fatal line, while the warnings that
// explain it sit in the journal; so when standard error is a terminal, each
// warning is also written there, once, in a short form:
//
//   quorl_agent: warning: main: AllowInvalid is set: ...
//
// When standard error is no terminal (the timer, scripts, tests) nothing more
// is written to it.

#include <string>
#include <string_view>
#include <unistd.h>

namespace quorl::log {

class Logger;

class WarningEcho {
 public:
  // Echoes nothing.
  WarningEcho() = default;
  // Echoes to `fd`, which it does not own, behind "PROGRAM: warning: ".
  WarningEcho(int fd, std::string_view program);

  [[nodiscard]] bool On() const { return fd_ >= 0; }
  // Writes the short form of `message` and a line feed with one write(2); a
  // failed write is ignored, as the record itself went to the log. Control
  // characters other than line feed and tab are written as \xHH, so that a
  // text from a file cannot steer the terminal.
  void Echo(std::string_view message) const;

 private:
  int fd_ = -1;
  std::string prefix_;
};

// The echo for a run whose logger is `logger`: to `fd` when it is a terminal,
// except when the logger's own records go to that same terminal (the
// standard-output back end with standard output and error on one terminal),
// where the person already sees each warning once, in full.
[[nodiscard]] WarningEcho TerminalWarningEcho(const Logger& logger, std::string_view program, int fd = STDERR_FILENO);

}  // namespace quorl::log
