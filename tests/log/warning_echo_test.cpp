// The short echo of warnings: its form, and when a run gets it.

#include "log/warning_echo.hpp"

#include <fcntl.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "log/child_process.hpp"
#include "log/stream_logger.hpp"

namespace quorl::log {
namespace {

// A pseudo-terminal's master and slave.
struct Terminal {
  Terminal() {
    int m = -1;
    int s = -1;
    // cfmakeraw turns off echo, line editing and output translation, so the slave starts as a
    // plain byte channel.
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&m, &s, nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty");
    master = UniqueFd(m);
    slave = UniqueFd(s);
  }
  UniqueFd master;
  UniqueFd slave;
};

TEST(WarningEcho, ShortFormOneLineControlCharactersEscaped) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const UniqueFd readEnd(p[0]);
  {
    // A pipe gives end of file only when its last write end is closed, so this one must go out of
    // scope before the pipe is read to its end below.
    const UniqueFd writeEnd(p[1]);
    const WarningEcho echo(writeEnd.get(), "quorl_agent");
    EXPECT_TRUE(echo.On());
    echo.Echo("main: plain");
    // The final line feed is not doubled, and the inner one stays as it is.
    echo.Echo("two\nlines\n");
    // ESC and DEL come out as four visible characters each, a backslash, an x and two hex digits,
    // while the tab passes through.
    echo.Echo("esc\x1b[2Jtab\tdel\x7f");
    WarningEcho().Echo("nowhere");
  }
  EXPECT_EQ(test::ReadWholeFd(readEnd.get()),
            "quorl_agent: warning: main: plain\n"
            "quorl_agent: warning: two\nlines\n"
            "quorl_agent: warning: esc\\x1b[2Jtab\tdel\\x7f\n");
}

TEST(WarningEcho, OnlyForATerminalTheRecordsDoNotAlreadyGoTo) {
  Terminal stderrTerminal;
  Terminal otherTerminal;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const UniqueFd readEnd(p[0]);
  const UniqueFd writeEnd(p[1]);
  // Takes the descriptor the records go to, then the one playing stderr, and tells whether the
  // echo comes on.
  const auto echoFor = [&](int recordFd, int stderrFd) {
    StreamLogger logger(DebugSwitch::Off, recordFd);
    EXPECT_TRUE(logger.Setup().ok());
    return TerminalWarningEcho(logger, "p", stderrFd).On();
  };
  // A second descriptor of the same terminal is the same terminal.
  const UniqueFd sameAgain(::open(::ttyname(stderrTerminal.slave.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(sameAgain.Valid());
  EXPECT_TRUE(echoFor(writeEnd.get(), stderrTerminal.slave.get()));
  EXPECT_TRUE(echoFor(otherTerminal.slave.get(), stderrTerminal.slave.get()));
  EXPECT_FALSE(echoFor(stderrTerminal.slave.get(), stderrTerminal.slave.get()));
  EXPECT_FALSE(echoFor(sameAgain.get(), stderrTerminal.slave.get()));
  // With a pipe as stderr there is no echo, wherever the records go.
  EXPECT_FALSE(echoFor(stderrTerminal.slave.get(), writeEnd.get()));
  EXPECT_FALSE(echoFor(writeEnd.get(), writeEnd.get()));
}

}  // namespace
}  // namespace quorl::log
