// The journal back end against the real systemd-journald, started by the test
// in a private mount namespace with a tmpfs on /run, and against sockets of the
// test's own for the exact bytes of an entry.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/fatal.hpp"
#include "common/unique_fd.hpp"
#include "log/child_process.hpp"
#include "log/journal_logger.hpp"
#include "log/logger.hpp"
#include "support/test_support.hpp"

namespace quorl::log {
namespace {

using test::MountTmpfs;
using test::ReadFile;
using test::ScopedTempDir;

constexpr const char* kJournald = "/lib/systemd/systemd-journald";

class JournaldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  }
  ScopedTempDir dir_;
};

// A tmpfs on /run, with the directory the journal's sockets live in. A host
// journal directory under /var is covered too, so that nothing reaches disk.
int PrivateRun() {
  if (!MountTmpfs("/run")) return test::Fail("tmpfs on /run");
  if (::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/journal", 0755) != 0) {
    return test::Fail("mkdir /run/systemd/journal");
  }
  struct stat st {};
  if (::stat("/var/log/journal", &st) == 0 && S_ISDIR(st.st_mode) && !MountTmpfs("/var/log/journal")) {
    return test::Fail("tmpfs on /var/log/journal");
  }
  return 0;
}

std::string OurEntries() {
  return test::RunProcess({"/usr/bin/journalctl", "-D", "/run/log/journal", "-o", "json", "--all", "--no-pager",
                           "SYSLOG_IDENTIFIER=QUORL Agent"})
      .out;
}

TEST_F(JournaldTest, EntriesReachTheRealJournal) {
  const std::string big = std::string(300 * 1024, 'x') + "end";
  const std::string out_file = dir_.File("journal.json");
  const auto child = test::RunInChild(
      [&]() -> int {
        if (int rc = PrivateRun(); rc != 0) return rc;
        const pid_t journald = test::StartDaemon({kJournald});
        if (!test::WaitFor([] { return test::IsSocket(LoggerPaths{}.journalSocket); }, std::chrono::seconds(15))) {
          test::StopDaemon(journald);
          return test::Fail("journald did not create its socket");
        }
        {
          auto quiet = getLogger(DebugSwitch::Off);
          if (!quiet || (*quiet)->TypeName() != "journald") return test::Fail("journal not chosen");
          (*quiet)->Debug("debug while off");
          (*quiet)->Err("error while off");
        }
        auto logger = getLogger(DebugSwitch::On);
        if (!logger) return test::Fail(logger.error().Text());
        (*logger)->Debug("debug %v", 7);
        (*logger)->Err("failed: %v", Error("boom"));
        (*logger)->Warning("warning");
        (*logger)->Err("two\nlines");
        (*logger)->Err(big);
        (*logger)->Err("marker");
        const bool seen = test::WaitFor([] { return OurEntries().find("\"marker\"") != std::string::npos; },
                                        std::chrono::seconds(15));
        std::ofstream(out_file) << OurEntries();
        test::StopDaemon(journald);
        return seen ? 0 : test::Fail("entries did not show up");
      },
      test::MountNs::Private);
  ASSERT_EQ(child.status, 0) << child.err;

  struct Want {
    std::string message;
    std::string priority;
  };
  const std::vector<Want> want = {
      {"error while off", "3"},
      {"logger initialized of type journald with prefix QUORL Agent", "7"},
      {"debug 7", "7"},
      {"failed: boom", "3"},
      {"warning", "4"},
      {"two\nlines", "3"},
      {big, "3"},
      {"marker", "3"},
  };
  std::istringstream lines(ReadFile(out_file));
  std::vector<nlohmann::json> entries;
  for (std::string line; std::getline(lines, line);) entries.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& e = entries[i];
    ASSERT_TRUE(e["MESSAGE"].is_string()) << i;
    EXPECT_EQ(e["MESSAGE"].get<std::string>(), want[i].message) << i;
    EXPECT_EQ(e["PRIORITY"], want[i].priority) << i;
    EXPECT_EQ(e["SYSLOG_FACILITY"], "1") << i;
    EXPECT_EQ(e["SYSLOG_IDENTIFIER"], "QUORL Agent") << i;
    EXPECT_EQ(e["DOCUMENTATION"], "man:quorl_agent(8)") << i;
    EXPECT_EQ(e["_TRANSPORT"], "journal") << i;
    EXPECT_EQ(e["_PID"], std::to_string(child.pid)) << i;
  }
}

// A journal logger, debug off, whose entries go to a socket of the test's own.
class JournalLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Valid());
    ASSERT_TRUE(logger_.SetPrefix("QUORL Agent").ok());
  }

  ScopedTempDir dir_;
  UniqueFd server_{test::BindUnix(SOCK_DGRAM, dir_.File("socket"))};
  JournalLogger logger_{DebugSwitch::Off, dir_.File("socket")};
};

// The entry itself: the priority first, the message second, a value with a line
// feed in the length-prefixed form.
TEST_F(JournalLoggerTest, DatagramLayout) {
  logger_.Err("one\ntwo");
  logger_.Warning("plain");
  logger_.Debug("not while off");
  std::string want = "PRIORITY=3\nMESSAGE\n";
  for (int i = 0; i < 8; ++i) want.push_back(i == 0 ? '\x07' : '\0');
  want += "one\ntwo\nSYSLOG_FACILITY=1\nSYSLOG_IDENTIFIER=QUORL Agent\nDOCUMENTATION=man:quorl_agent(8)\n";
  std::string buf(4096, '\0');
  ssize_t n = ::recv(server_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(buf.substr(0, static_cast<std::size_t>(n)), want);
  n = ::recv(server_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(buf.substr(0, static_cast<std::size_t>(n)),
            "PRIORITY=4\nMESSAGE=plain\nSYSLOG_FACILITY=1\nSYSLOG_IDENTIFIER=QUORL Agent\n"
            "DOCUMENTATION=man:quorl_agent(8)\n");
  EXPECT_LT(::recv(server_.get(), buf.data(), buf.size(), MSG_DONTWAIT), 0);
}

// An entry too large for one datagram arrives as a sealed memory file holding
// exactly the entry.
TEST_F(JournalLoggerTest, LargeEntryIsPassedAsASealedFile) {
  const std::string big(300 * 1024, 'y');
  logger_.Err(big);

  char data[16];
  iovec iov{data, sizeof data};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ASSERT_EQ(::recvmsg(server_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC), 0);
  const cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  ASSERT_NE(cmsg, nullptr);
  ASSERT_EQ(cmsg->cmsg_type, SCM_RIGHTS);
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  const int seals = ::fcntl(fd, F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);
  EXPECT_EQ(test::ReadWholeFd(fd), "PRIORITY=3\nMESSAGE=" + big +
                                       "\nSYSLOG_FACILITY=1\nSYSLOG_IDENTIFIER=QUORL Agent\n"
                                       "DOCUMENTATION=man:quorl_agent(8)\n");
  ::close(fd);
}

// A journal that has gone away (no socket at all, or nobody behind it) is the
// fatal stop, not a silently lost entry.
TEST(JournalLogger, UnsendableEntryIsFatal) {
  ScopedTempDir dir;
  const int refusing = test::BindUnix(SOCK_DGRAM, dir.File("closed"));
  ::close(refusing);
  for (const std::string name : {"absent", "closed"}) {
    const auto child = test::RunInChild([&]() -> int {
      JournalLogger logger(DebugSwitch::Off, dir.File(name));
      static_cast<void>(logger.SetPrefix("QUORL Agent"));
      logger.Err("nobody listens");
      return 0;
    });
    EXPECT_EQ(child.status, kExitFatal) << name << child.err;
    EXPECT_NE(child.err.find(" could not send to Journald\n"), std::string::npos) << child.err;
  }
}

}  // namespace
}  // namespace quorl::log
