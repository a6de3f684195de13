// The syslog back end against sockets of the test's own: record form and
// priorities, the order of socket kinds and paths, the combined setup error,
// one reconnect per failed send, and the fatal stop after a second failure.

#include "log/syslog_logger.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>
#include <regex>

#include "common/fatal.hpp"
#include "log/child_process.hpp"
#include "support/test_support.hpp"

namespace quorl::log {
namespace {

using test::BindUnix;
using test::ScopedTempDir;

// Receives one datagram, or "" after two seconds.
std::string Receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) != 1) return {};
  std::string buf(1 << 16, '\0');
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

std::string EightDeliveryErrors() {
  std::string text;
  for (int i = 0; i < 8; ++i) text += (i == 0 ? "" : "\n") + std::string("Unix syslog delivery error");
  return text;
}

TEST(FormatSyslogRecord, TraditionalLocalForm) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2024-02-03 04:05:06 UTC: the day is padded with a blank.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1706933106));
  EXPECT_EQ(FormatSyslogRecord(11, when, "QUORL Agent", 42, "boom"), "<11>Feb  3 04:05:06 QUORL Agent[42]: boom\n");
  EXPECT_EQ(FormatSyslogRecord(15, when, "t", 1, "ends\n"), "<15>Feb  3 04:05:06 t[1]: ends\n");
  EXPECT_EQ(FormatSyslogRecord(12, when + std::chrono::hours(24 * 300), "t", 1, "a\nb"),
            "<12>Nov 29 04:05:06 t[1]: a\nb\n");
  ::unsetenv("TZ");
  ::tzset();
}

// A message of each level, with debug on and off: the debug record is sent only
// with debug on, and nothing else is sent.
TEST(SyslogLogger, SendsEachLevelWithItsPriority) {
  const std::string head = R"([A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d QUORL Agent\[)" + std::to_string(::getpid()) + R"(\]: )";
  struct Case {
    DebugSwitch debug;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {DebugSwitch::On, {"<15>" + head + "d 1\n", "<11>" + head + "e\n", "<12>" + head + "w\n"}},
      {DebugSwitch::Off, {"<11>" + head + "e\n", "<12>" + head + "w\n"}},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    const int server = BindUnix(SOCK_DGRAM, dir.File("log"));
    ASSERT_GE(server, 0);
    SyslogLogger logger(c.debug, {dir.File("absent"), dir.File("log")});
    ASSERT_TRUE(logger.SetPrefix("QUORL Agent").ok());
    EXPECT_EQ(logger.Prefix(), "QUORL Agent");
    logger.Debug("d %v", 1);
    logger.Err("e");
    logger.Warning("w\n");
    for (const auto& want : c.want) {
      const std::string got = Receive(server);
      EXPECT_TRUE(std::regex_match(got, std::regex(want))) << got << "\n  vs " << want;
    }
    char extra[16];
    EXPECT_LT(::recv(server, extra, sizeof extra, MSG_DONTWAIT), 0) << "a record too many";
    EXPECT_TRUE(logger.Shutdown().ok());
    EXPECT_TRUE(logger.Shutdown().ok());
    ::close(server);
  }
}

// Every path is tried as a datagram socket before any is tried as a stream.
TEST(SyslogLogger, DatagramBeforeStream) {
  ScopedTempDir dir;
  const int stream = BindUnix(SOCK_STREAM, dir.File("stream"));
  const int dgram = BindUnix(SOCK_DGRAM, dir.File("dgram"));
  ASSERT_GE(stream, 0);
  ASSERT_GE(dgram, 0);
  SyslogLogger logger(DebugSwitch::Off, {dir.File("stream"), dir.File("dgram")});
  ASSERT_TRUE(logger.SetPrefix("T").ok());
  logger.Err("to the datagram socket");
  EXPECT_NE(Receive(dgram).find("to the datagram socket"), std::string::npos);
  pollfd p{stream, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "no stream connection was made";
  ::close(stream);
  ::close(dgram);
}

TEST(SyslogLogger, FallsBackToAStreamSocket) {
  ScopedTempDir dir;
  const int listener = BindUnix(SOCK_STREAM, dir.File("stream"));
  SyslogLogger logger(DebugSwitch::Off, {dir.File("stream")});
  ASSERT_TRUE(logger.SetPrefix("T").ok());
  logger.Warning("over a stream");
  // Eight connections wait in the backlog; the record is on one of them.
  std::string got;
  for (int i = 0; i < 8; ++i) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(conn, 0);
    char buf[256];
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(conn);
  }
  EXPECT_TRUE(std::regex_search(got, std::regex(R"(^<12>.* T\[\d+\]: over a stream\n$)"))) << got;
  ::close(listener);
}

TEST(SyslogLogger, SetupWithNoSocketGivesEightDeliveryErrors) {
  ScopedTempDir dir;
  // A bound stream socket that never listens refuses every connection.
  const int refusing = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, dir.File("refusing").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(refusing, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  SyslogLogger logger(DebugSwitch::Off, {dir.File("refusing"), dir.File("absent")});
  const Status set = logger.SetPrefix("T");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().Text(), EightDeliveryErrors());
  const Status again = logger.Setup();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), EightDeliveryErrors());
  ::close(refusing);
}

TEST(SyslogLogger, ReconnectsOnceWhenTheDaemonRestarts) {
  ScopedTempDir dir;
  const std::string path = dir.File("log");
  int server = BindUnix(SOCK_DGRAM, path);
  SyslogLogger logger(DebugSwitch::Off, {path});
  ASSERT_TRUE(logger.SetPrefix("T").ok());
  logger.Err("before");
  EXPECT_NE(Receive(server).find("before"), std::string::npos);
  ::close(server);
  ::unlink(path.c_str());
  server = BindUnix(SOCK_DGRAM, path);
  logger.Err("after");
  EXPECT_NE(Receive(server).find("after"), std::string::npos);
  ::close(server);
}

// With the daemon gone for good, a record that cannot be sent after the
// reconnect is the fatal stop. Its clean-up step shuts this very logger down
// from within the failing write.
TEST(SyslogLogger, UndeliverableRecordIsFatal) {
  struct Case {
    Level level;
    std::string text;
  };
  const Case cases[] = {
      {Level::Error, "could not write lost to syslog USER:ERR facility/level"},
      {Level::Warning, "could not write lost to syslog USER:WARNING facility/level"},
      {Level::Debug, "could not write lost to syslog USER:DEBUG facility/level"},
  };
  struct Cleanup {
    SyslogLogger* logger;
    std::string marker;
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    const std::string path = dir.File("log");
    const std::string marker = dir.File("cleanup-ran");
    const auto child = test::RunInChild([&]() -> int {
      const int server = BindUnix(SOCK_DGRAM, path);
      SyslogLogger logger(DebugSwitch::On, {path});
      if (!logger.SetPrefix("T").ok()) return test::Fail("setup");
      Cleanup cleanup{&logger, marker};
      SetFatalCleanup(
          [](void* context) {
            auto* cl = static_cast<Cleanup*>(context);
            static_cast<void>(cl->logger->Shutdown());
            std::ofstream(cl->marker) << "ran";
          },
          &cleanup);
      ::close(server);
      ::unlink(path.c_str());
      if (c.level == Level::Error) logger.Err("lost");
      if (c.level == Level::Warning) logger.Warning("lost");
      if (c.level == Level::Debug) logger.Debug("lost");
      return 0;
    });
    EXPECT_EQ(child.status, kExitFatal) << child.err;
    EXPECT_TRUE(std::regex_search(child.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + c.text + "\n")))
        << child.err;
    EXPECT_EQ(::access(marker.c_str(), F_OK), 0) << c.text;
  }
}

}  // namespace
}  // namespace quorl::log
