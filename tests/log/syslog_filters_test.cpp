// The rsyslog and syslog-ng filters that quorl_agent(8) gives for the agent's
// records, as written there, in the real daemons: each serves /dev/log in a
// private mount namespace, the agent's logger writes through it, and the
// filter's file must hold the agent's records and no other program's.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "log/child_process.hpp"
#include "log/logger.hpp"
#include "support/test_support.hpp"

namespace quorl::log {
namespace {

using test::ReadFile;
using test::ScopedTempDir;

// The example after the comment `.\" quorl-test: NAME` in the man page, with
// the roff escapes it uses turned back into text.
std::string ManPageExample(const std::string& name) {
  const std::string page = ReadFile(std::string(QUORL_SOURCE_DIR) + "/packaging/man/quorl_agent.8");
  const std::string mark = ".\\\" quorl-test: " + name + "\n.EX\n";
  const auto at = page.find(mark);
  if (at == std::string::npos) return {};
  const auto begin = at + mark.size();
  const auto end = page.find(".EE\n", begin);
  if (end == std::string::npos) return {};
  std::string text = page.substr(begin, end - begin);
  for (const auto& [from, to] : {std::pair{"\\(aq", "'"}, {"\\(dq", "\""}, {"\\-", "-"}, {"\\e", "\\"}}) {
    for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + 1))
      text.replace(p, std::strlen(from), to);
  }
  return text;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
    text.replace(p, from.size(), to);
  return text;
}

bool Holds(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {}).find(text) != std::string::npos;
}

// Sends one record in the traditional local form, as another program would.
bool SendRaw(const std::string& record) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, "/dev/log", sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool sent = fd >= 0 && ::sendto(fd, record.data(), record.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                                        sizeof addr) == static_cast<ssize_t>(record.size());
  if (fd >= 0) ::close(fd);
  return sent;
}

// syslog-ng cannot be installed beside rsyslog, so scripts/setup unpacks it
// into a directory of its own; an installed one is taken first.
std::vector<std::string> SyslogNg() {
  if (::access("/usr/sbin/syslog-ng", X_OK) == 0) return {"/usr/sbin/syslog-ng"};
  const std::string root = "/var/cache/quorl-agent/syslog-ng";
  if (::access((root + "/usr/sbin/syslog-ng").c_str(), X_OK) != 0) return {};
  std::string modules;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root + "/usr/lib/syslog-ng", ec)) {
    if (e.is_directory()) modules = e.path();
  }
  return {"/usr/bin/env", "LD_LIBRARY_PATH=" + root + "/usr/lib/x86_64-linux-gnu:" + root + "/usr/lib/syslog-ng",
          root + "/usr/sbin/syslog-ng", "--module-path=" + modules};
}

class SyslogFiltersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  }

  // Starts the daemon `argv` in a private mount namespace with its own /dev
  // and /run, sends another program's record and then the agent's, and waits
  // until `rest` holds the other program's record and `filtered` the agent's.
  void Deliver(const std::vector<std::string>& argv, const std::string& filtered, const std::string& rest) {
    const auto child = test::RunWithPrivateRunAndDev(dir_.Path(), [&]() -> int {
      const pid_t daemon = test::StartServing(argv, "/dev/log");
      if (daemon < 0) return test::Fail("the daemon did not create /dev/log");
      const bool other = SendRaw("<14>Jan  4 11:00:00 otherprog[42]: another program's record");
      auto logger = test::LoggerOfType("syslog", DebugSwitch::Off, daemon);
      if (!logger) return test::Fail(logger.error().Text());
      if (!other) {
        test::StopDaemon(daemon);
        return test::Fail("another program's record was not sent");
      }
      (*logger)->Warning("the agent's marker");
      const bool seen = test::WaitFor(
          [&] { return Holds(filtered, "the agent's marker") && Holds(rest, "another program's record"); },
          std::chrono::seconds(15));
      static_cast<void>((*logger)->Shutdown());
      test::StopDaemon(daemon);
      return seen ? 0 : test::Fail("the records did not arrive where they belong");
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_FALSE(Holds(filtered, "another program's record")) << ReadFile(filtered);
  }

  ScopedTempDir dir_;
};

TEST_F(SyslogFiltersTest, RsyslogFilterOfTheManPageKeepsTheAgentsRecordsApart) {
  const std::string example = ManPageExample("rsyslog");
  ASSERT_NE(example.find("QUORL"), std::string::npos) << "no rsyslog example in the man page";
  const std::string filtered = dir_.File("quorl-agent.log");
  const std::string rest = dir_.File("rest");
  const std::string conf = dir_.File("rsyslog.conf");
  std::ofstream(conf) << "global(workDirectory=\"" << dir_.Path() << "\")\n"
                      << "module(load=\"imuxsock\" SysSock.Use=\"on\" SysSock.Name=\"/dev/log\")\n"
                      << Replace(example, "/var/log/quorl-agent.log", filtered) << "*.* action(type=\"omfile\" file=\""
                      << rest << "\")\n";
  Deliver({"/usr/sbin/rsyslogd", "-n", "-f", conf, "-i", dir_.File("pid")}, filtered, rest);
  // The filter's `stop` keeps the agent's records out of the rules after it.
  EXPECT_FALSE(Holds(rest, "the agent's marker")) << ReadFile(rest);
  EXPECT_TRUE(std::regex_search(ReadFile(filtered), std::regex(R"(QUORL Agent\[\d+\]: the agent's marker)")))
      << ReadFile(filtered);
}

TEST_F(SyslogFiltersTest, SyslogNgFilterOfTheManPageKeepsTheAgentsRecordsApart) {
  std::vector<std::string> argv = SyslogNg();
  if (argv.empty()) GTEST_SKIP() << "syslog-ng is neither installed nor unpacked by scripts/setup";
  const std::string example = ManPageExample("syslog-ng");
  ASSERT_NE(example.find("QUORL"), std::string::npos) << "no syslog-ng example in the man page";
  const std::string filtered = dir_.File("quorl-agent.log");
  const std::string rest = dir_.File("rest");
  const std::string conf = dir_.File("syslog-ng.conf");
  // The source that Debian's syslog-ng.conf names s_src, reduced to /dev/log.
  std::ofstream(conf) << "@version: current\n"
                      << "source s_src { unix-dgram(\"/dev/log\"); };\n"
                      << "destination d_rest { file(\"" << rest << "\"); };\n"
                      << "log { source(s_src); destination(d_rest); };\n"
                      << Replace(example, "/var/log/quorl-agent.log", filtered);
  argv.insert(argv.end(), {"-F", "-f", conf, "--persist-file=" + dir_.File("persist"), "--pidfile=" + dir_.File("pid"),
                           "--control=" + dir_.File("ctl")});
  Deliver(argv, filtered, rest);
  EXPECT_TRUE(Holds(filtered, "the agent's marker")) << ReadFile(filtered);
}

}  // namespace
}  // namespace quorl::log
