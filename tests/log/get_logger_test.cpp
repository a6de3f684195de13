// Back-end selection over paths of the test's own, and the log-file candidate
// handling behind it.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "log/child_process.hpp"
#include "log/logger.hpp"
#include "support/test_support.hpp"

namespace quorl::log {
namespace {

using test::BindUnix;
using test::ReadFile;
using test::ScopedTempDir;
using test::WriteFile;

// Paths that lead nowhere, so that the host's own journal and syslog daemon are
// never chosen by these tests.
LoggerPaths Nowhere(const ScopedTempDir& dir) {
  LoggerPaths p;
  p.journalSocket = dir.File("no-journal");
  p.devLog = dir.File("no-devlog");
  // The same path as devLog, so one socket bound there by a test both offers syslog and gives it
  // somewhere to deliver.
  p.syslogSockets = {dir.File("no-devlog")};
  p.logFiles = {dir.File("quorl_agent.log")};
  return p;
}

TEST(GetLogger, LogFileCandidateGetsItsDirectoriesMadeAndNeverReplacesAFile) {
  ScopedTempDir dir;
  LoggerPaths paths = Nowhere(dir);
  // Neither a nor a/b exists yet, so both levels have to be made before the file can be opened.
  paths.logFiles = {dir.File("a/b/quorl_agent.log")};
  // The mask is process-wide, so it is put back before the first ASSERT, which on failure would
  // leave the test with the mask still changed. Under 027 a directory asked for with 0777 or 0755
  // ends up as 0750, while a file asked for with 0600 keeps that mode.
  const mode_t old_mask = ::umask(027);
  auto made = getLogger(DebugSwitch::Off, paths);
  ::umask(old_mask);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ((*made)->TypeName(), "file");
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750U);
  ASSERT_EQ(::stat(dir.File("a/b/quorl_agent.log").c_str(), &st), 0);
  // With debug off no record follows the open, so the file exists but is empty.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // A file standing where a directory should be, and a directory standing where
  // the file should be, make a candidate unusable: standard output is taken.
  WriteFile(dir.File("plain"), "x");
  ASSERT_EQ(::mkdir(dir.File("isdir").c_str(), 0700), 0);
  // The first candidate has a regular file as its parent, the second would need a directory made
  // beneath that file, and the third is itself a directory.
  for (const char* candidate : {"plain/quorl_agent.log", "plain/sub/quorl_agent.log", "isdir"}) {
    paths.logFiles = {dir.File(candidate)};
    auto fallback = getLogger(DebugSwitch::Off, paths);
    ASSERT_TRUE(fallback.ok()) << fallback.error().Text();
    EXPECT_EQ((*fallback)->TypeName(), "stdout") << candidate;
  }
  EXPECT_EQ(ReadFile(dir.File("plain")), "x");
}

TEST(GetLogger, ChoosesTheFirstDestinationOffered) {
  struct Case {
    std::string name;
    std::function<void(const ScopedTempDir&, LoggerPaths&)> arrange;
    std::string type;
  };
  // Keeps the bound descriptors open until the case's logger has been chosen: once its owner
  // closes it, a Unix socket refuses connections although its file remains.
  std::vector<int> sockets;
  const auto bind_dgram = [&sockets](const std::string& path) { sockets.push_back(BindUnix(SOCK_DGRAM, path)); };
  const Case cases[] = {
      {"journal over syslog and file",
       [&](const ScopedTempDir&, LoggerPaths& p) {
         // Both sockets are bound, so the expected journald shows the order of preference and not
         // just that a journal was found.
         bind_dgram(p.journalSocket);
         bind_dgram(p.devLog);
       },
       "journald"},
      {"syslog over file", [&](const ScopedTempDir&, LoggerPaths& p) { bind_dgram(p.devLog); }, "syslog"},
      {"regular file at /dev/log", [](const ScopedTempDir&, LoggerPaths& p) { WriteFile(p.devLog, ""); }, "file"},
      {"no /dev/log", [](const ScopedTempDir&, LoggerPaths&) {}, "file"},
      {"no usable candidate",
       [](const ScopedTempDir& d, LoggerPaths& p) {
         WriteFile(d.File("plain"), "");
         p.logFiles = {d.File("plain/quorl_agent.log")};
       },
       "stdout"},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    LoggerPaths paths = Nowhere(dir);
    // Has to come before getLogger, since the sockets, files and changed paths it sets up are what
    // the selection looks at.
    c.arrange(dir, paths);
    // Debug off: nothing is written, not even to a journal socket.
    auto logger = getLogger(DebugSwitch::Off, paths);
    ASSERT_TRUE(logger.ok()) << c.name << ": " << logger.error().Text();
    EXPECT_EQ((*logger)->TypeName(), c.type) << c.name;
    // Clearing goes with closing: otherwise the next case would close the same descriptor numbers
    // again, which may by then belong to something else.
    for (int fd : sockets) ::close(fd);
    sockets.clear();
  }
}

TEST(GetLogger, FirstUsableCandidateIsTheLogFile) {
  ScopedTempDir dir;
  LoggerPaths paths = Nowhere(dir);
  WriteFile(dir.File("plain"), "");
  // The first candidate fails because its parent is a regular file, the second works once logs is
  // made, and the third would work too but must stay untouched.
  paths.logFiles = {dir.File("plain/first.log"), dir.File("logs/second.log"), dir.File("third.log")};
  auto logger = getLogger(DebugSwitch::On, paths);
  ASSERT_TRUE(logger.ok());
  EXPECT_EQ((*logger)->TypeName(), "file");
  (*logger)->Err("x");
  // The three \S+ stand for date, time and source location, the last present because debug is on.
  // The blank before the first newline is the one that ends the file logger's prefix.
  EXPECT_TRUE(std::regex_match(
      ReadFile(dir.File("logs/second.log")),
      std::regex(R"(QUORL Agent \S+ \S+ \S+ \[DEBUG\] logger initialized of type file with prefix QUORL Agent \n)"
                 R"(QUORL Agent \S+ \S+ \S+ \[ERROR\] x\n)")))
      << ReadFile(dir.File("logs/second.log"));
  EXPECT_NE(::access(dir.File("third.log").c_str(), F_OK), 0);
}

// A log file candidate that another user could have placed in the agent's
// working directory (a link to some other file, a FIFO, a file of theirs) is an
// impossible destination: the records go to standard output, nothing blocks,
// and the file the link leads to is left as it was.
TEST(GetLogger, PlantedLogFileGivesStandardOutput) {
  ScopedTempDir dir;
  WriteFile(dir.File("target"), "root's own file\n");
  const struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"symbolic link", [&](const std::string& p) { ASSERT_EQ(::symlink(dir.File("target").c_str(), p.c_str()), 0); }},
      {"dangling link", [&](const std::string& p) { ASSERT_EQ(::symlink(dir.File("new").c_str(), p.c_str()), 0); }},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"another user's file",
       [](const std::string& p) {
         WriteFile(p, "theirs\n");
         const passwd* nobody = ::getpwnam("nobody");
         ASSERT_NE(nobody, nullptr);
         // Giving a file to another user needs root or CAP_CHOWN, so this case cannot pass in an
         // unprivileged run.
         ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
       }},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case leaves the candidate path free for plant, while the link
    // targets stay in dir, to be checked after the loop.
    ScopedTempDir run;
    LoggerPaths paths = Nowhere(run);
    c.plant(paths.logFiles[0]);
    // A blocking open of the FIFO for writing would wait for a reader that does not exist, so that
    // mistake would show as a hang here.
    auto logger = getLogger(DebugSwitch::Off, paths);
    ASSERT_TRUE(logger.ok()) << c.name << ": " << logger.error().Text();
    EXPECT_EQ((*logger)->TypeName(), "stdout") << c.name;
  }
  EXPECT_EQ(ReadFile(dir.File("target")), "root's own file\n");
  // An open with O_CREAT that followed the dangling link would have created this file.
  EXPECT_NE(::access(dir.File("new").c_str(), F_OK), 0);
}

TEST(GetLogger, DebugOffWritesNoInitializationMessage) {
  ScopedTempDir dir;
  auto logger = getLogger(DebugSwitch::Off, Nowhere(dir));
  ASSERT_TRUE(logger.ok());
  EXPECT_EQ(ReadFile(dir.File("quorl_agent.log")), "");
}

TEST(GetLogger, SyslogInitializationMessageCarriesTheTagUnchanged) {
  ScopedTempDir dir;
  LoggerPaths paths = Nowhere(dir);
  // Bound before getLogger, because the initialization message is sent during that call and waits
  // in this socket's queue.
  const int server = BindUnix(SOCK_DGRAM, paths.devLog);
  auto logger = getLogger(DebugSwitch::On, paths);
  ASSERT_TRUE(logger.ok());
  char buf[512];
  // MSG_DONTWAIT turns a message that was not sent into a failed check instead of an endless wait.
  const ssize_t n = ::recv(server, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  // 15 is facility 1 (user) times 8 plus severity 7 (debug), and the 15 characters after it are a
  // time such as "Feb  3 04:05:06". Unlike the file logger's prefix, the tag gets no blank at its
  // end.
  EXPECT_TRUE(std::regex_match(std::string(buf, static_cast<std::size_t>(n)),
                               std::regex(R"(<15>.{15} QUORL Agent\[\d+\]: )"
                                          R"(logger initialized of type syslog with prefix QUORL Agent\n)")));
  ::close(server);
}

TEST(GetLogger, FailsWhenDevLogCannotBeRead) {
  ScopedTempDir dir;
  LoggerPaths paths = Nowhere(dir);
  // A symbolic link loop exists but its status cannot be read.
  ASSERT_EQ(::symlink(paths.devLog.c_str(), paths.devLog.c_str()), 0);
  auto logger = getLogger(DebugSwitch::Off, paths);
  ASSERT_FALSE(logger.ok());
  // A missing /dev/log passes the choice on to the log file, but any other stat failure, here
  // ELOOP, is returned to the caller.
  EXPECT_EQ(logger.error().Text(), "stat " + paths.devLog + ": Too many levels of symbolic links");
}

TEST(GetLogger, SyslogThatAcceptsNothingFails) {
  ScopedTempDir dir;
  LoggerPaths paths = Nowhere(dir);
  // Bound but not listening, so the path is a socket and syslog is chosen, yet each connection to
  // it fails.
  const int refusing = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, paths.devLog.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(refusing, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  auto logger = getLogger(DebugSwitch::On, paths);
  // The log file candidate in dir would be usable, but a syslog that was chosen and then fails
  // gives an error, not a fallback.
  ASSERT_FALSE(logger.ok());
  EXPECT_EQ(logger.error().Text(),
            "Unix syslog delivery error\nUnix syslog delivery error\nUnix syslog delivery error\n"
            "Unix syslog delivery error\nUnix syslog delivery error\nUnix syslog delivery error\n"
            "Unix syslog delivery error\nUnix syslog delivery error");
  ::close(refusing);
}

}  // namespace
}  // namespace quorl::log
