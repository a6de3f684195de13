// Back-end selection on the host's own paths, in a private mount namespace: the
// real rsyslogd serving /dev/log, a regular file at /dev/log, a socket there
// that accepts nothing, and a working directory where no file can be created.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "common/fatal.hpp"
#include "log/child_process.hpp"
#include "log/logger.hpp"
#include "support/test_support.hpp"

namespace quorl::log {
namespace {

using test::Lines;
using test::ReadFile;
using test::ScopedTempDir;

// The tests run getLogger in a child process, through RunWithPrivateRunAndDev, and the parent
// judges it by exit status, output and the files left in dir_. Inside the child a failure is
// reported by returning test::Fail, since a gtest assertion there would not reach the parent's
// results.
class HostDestinationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no mount is tried without root.
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  }

  ScopedTempDir dir_;
};

TEST_F(HostDestinationsTest, RealRsyslogdReceivesTheRecords) {
  const std::string out = dir_.File("records");
  const std::string conf = dir_.File("rsyslog.conf");
  // The temporary stream is closed at the end of this statement, so the configuration is complete
  // on disk before rsyslogd reads it. The template puts the numeric facility and severity before
  // the raw message, which lets the parent check the header as it was sent.
  std::ofstream(conf) << "global(workDirectory=\"" << dir_.Path() << "\")\n"
                      << "module(load=\"imuxsock\" SysSock.Use=\"on\" SysSock.Name=\"/dev/log\")\n"
                      << "template(name=\"raw\" type=\"string\" "
                         "string=\"%syslogfacility% %syslogseverity% %rawmsg%\\n\")\n"
                      << "user.* action(type=\"omfile\" file=\"" << out << "\" template=\"raw\")\n";
  const auto child = test::RunWithPrivateRunAndDev(dir_.Path(), [&]() -> int {
    // With -n rsyslogd stays in the foreground and does not fork away, so the pid returned here
    // remains the one to stop later.
    const pid_t rsyslogd =
        test::StartServing({"/usr/sbin/rsyslogd", "-n", "-f", conf, "-i", dir_.File("pid")}, "/dev/log");
    if (rsyslogd < 0) return test::Fail("rsyslogd did not create /dev/log");
    auto logger = test::LoggerOfType("syslog", DebugSwitch::On, rsyslogd);
    if (!logger) return test::Fail(logger.error().Text());
    (*logger)->Debug("debug %v", 7);
    (*logger)->Err("failed: %v", Error("boom"));
    (*logger)->Warning("marker");
    // rsyslogd writes its file in its own time, so the child polls for the last record sent, for
    // up to 15 seconds, before it stops the daemon.
    const bool seen = test::WaitFor(
        [&] {
          std::ifstream in(out);
          return std::string(std::istreambuf_iterator<char>(in), {}).find("marker") != std::string::npos;
        },
        std::chrono::seconds(15));
    static_cast<void>((*logger)->Shutdown());
    test::StopDaemon(rsyslogd);
    return seen ? 0 : test::Fail("records did not arrive");
  });
  ASSERT_EQ(child.status, 0) << child.err;

  // The tag holds the pid of the process that logged, which is the child, so the pattern can be
  // built only after the child has run. The day is padded with a blank, as in "Feb  3".
  const std::string head = R"([A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d QUORL Agent\[)" + std::to_string(child.pid) + R"(\]: )";
  // The number in angle brackets is facility times 8 plus severity. With facility 1, debug (7)
  // gives 15, error (3) gives 11 and warning (4) gives 12.
  const std::vector<std::string> want = {
      "1 7 <15>" + head + "logger initialized of type syslog with prefix QUORL Agent",
      "1 7 <15>" + head + "debug 7",
      "1 3 <11>" + head + "failed: boom",
      "1 4 <12>" + head + "marker",
  };
  const auto lines = Lines(ReadFile(out));
  ASSERT_EQ(lines.size(), want.size()) << ReadFile(out);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << lines[i] << "\n  vs " << want[i];
  }
}

// The file is found from the starting directory and stays there after a later
// change of directory.
TEST_F(HostDestinationsTest, RegularFileAtDevLogGoesOnToTheLogFile) {
  const std::string work = dir_.File("work");
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  const auto child = test::RunWithPrivateRunAndDev(dir_.Path(), [&]() -> int {
    std::ofstream("/dev/log") << "not a socket";
    if (::chdir(work.c_str()) != 0) return test::Fail("chdir");
    auto logger = getLogger(DebugSwitch::Off);
    if (!logger) return test::Fail(logger.error().Text());
    if ((*logger)->TypeName() != "file") return test::Fail("chose " + (*logger)->TypeName());
    // Moves away after the logger has opened its file, so a path resolved again at the time of
    // writing would miss the work directory.
    if (::chdir("/") != 0) return test::Fail("chdir /");
    (*logger)->Err("to the file");
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out, "");
  // Only date and time stand between prefix and level, because debug is off and the source
  // location is left out.
  EXPECT_TRUE(std::regex_match(ReadFile(work + "/quorl_agent.log"),
                               std::regex(R"(QUORL Agent \S+ \S+ \[ERROR\] to the file\n)")));
}

TEST_F(HostDestinationsTest, SocketThatAcceptsNothingStopsTheRun) {
  const auto child = test::RunWithPrivateRunAndDev(dir_.Path(), [&]() -> int {
    // Bound and closed: the socket file stays and refuses every connection.
    ::close(test::BindUnix(SOCK_DGRAM, "/dev/log"));
    // Makes sure the socket file outlived the close; without it the run would test a missing
    // /dev/log instead.
    if (!test::IsSocket("/dev/log")) return test::Fail("no socket at /dev/log");
    // A directory where a log file could be created, so its absence at the end shows that the
    // failure did not fall back to a file.
    if (::chdir(dir_.Path().c_str()) != 0) return test::Fail("chdir");
    auto logger = getLogger(DebugSwitch::On);
    // Ends the child with kExitFatal and the error text on standard error, both of which the
    // parent checks.
    if (!logger) FatalStop(logger.error());
    return test::Fail("getLogger succeeded with " + (*logger)->TypeName());
  });
  EXPECT_EQ(child.status, kExitFatal) << child.err;
  // One line plus seven more from the loop gives eight, joined by newlines as in the error's text.
  std::string eight = "Unix syslog delivery error";
  for (int i = 1; i < 8; ++i) eight += "\nUnix syslog delivery error";
  EXPECT_TRUE(std::regex_search(child.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + eight + "\n")))
      << child.err;
  EXPECT_NE(::access(dir_.File("quorl_agent.log").c_str(), F_OK), 0);
}

// Root ignores permission bits, so the directory is made read-only by a
// read-only bind mount of it onto itself.
TEST_F(HostDestinationsTest, ReadOnlyWorkingDirectoryGoesToStandardOutput) {
  const std::string ro = dir_.File("ro");
  ASSERT_EQ(::mkdir(ro.c_str(), 0755), 0);
  const auto child = test::RunWithPrivateRunAndDev(dir_.Path(), [&]() -> int {
    // Two calls are needed because Linux ignores MS_RDONLY on the first bind; the remount then
    // makes just this mount read-only. Both stay in the child's namespace.
    if (::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return test::Fail("read-only bind mount");
    }
    // Has to follow the mounts: a working directory entered earlier would still be the writable
    // one underneath.
    if (::chdir(ro.c_str()) != 0) return test::Fail("chdir");
    auto logger = getLogger(DebugSwitch::On);
    if (!logger) return test::Fail(logger.error().Text());
    (*logger)->Err("to standard output");
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.err;
  // The source location is absolute in a plain build and relative where the
  // build maps the source directory away (-ffile-prefix-map).
  const std::string head = R"(QUORL Agent \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \S*src/log/record_writer\.cpp:\d+: )";
  // regex_match covers the whole output, so anything besides these two records fails the test.
  EXPECT_TRUE(std::regex_match(child.out, std::regex(head + R"(\[DEBUG\] logger initialized of type stdout with prefix QUORL Agent \n)" +
                                                     head + R"(\[ERROR\] to standard output\n)")))
      << child.out;
  // The parent looks at the directory beneath the child's mount, where a file created before the
  // remount would show.
  EXPECT_NE(::access((ro + "/quorl_agent.log").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace quorl::log
