/*
 * Copies warnings to a terminal in a short form. TerminalWarningEcho decides once whether the echo
 * is on, and the WarningEcho it returns keeps that choice as its descriptor, with -1 for off.
 */
#include "log/warning_echo.hpp"

#include <sys/stat.h>

#include "common/io.hpp"
#include "common/text.hpp"
#include "log/logger.hpp"

namespace quorl::log {
namespace {

// Whether `a` and `b` are open on the same terminal device.
bool SameTerminal(int a, int b) {
  if (a < 0 || b < 0 || ::isatty(a) != 1 || ::isatty(b) != 1) return false;
  struct stat sa {};
  struct stat sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  // Compares the device that each descriptor refers to, so separately opened descriptors of one
  // terminal still match.
  return S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

}  // namespace

WarningEcho::WarningEcho(int fd, std::string_view program) : fd_(fd), prefix_(program) { prefix_ += ": warning: "; }

void WarningEcho::Echo(std::string_view message) const {
  if (fd_ < 0) return;
  std::string line = prefix_;
  line.reserve(line.size() + message.size() + 1);
  AppendEscapingControls(line, message, "\n\t");
  // The prefix is never empty here, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  (void)WriteAll(fd_, line);
}

WarningEcho TerminalWarningEcho(const Logger& logger, std::string_view program, int fd) {
  if (::isatty(fd) != 1) return WarningEcho();
  if (SameTerminal(logger.RecordFd(), fd)) return WarningEcho();
  return WarningEcho(fd, program);
}

}  // namespace quorl::log
