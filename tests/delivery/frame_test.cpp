// The frame's length field, the finishing time stamp, address splitting, and
// the failures Deliver reports before any byte is sent.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "delivery/connection.hpp"
#include "delivery/deliver.hpp"
#include "delivery/dial.hpp"
#include "peers.hpp"
#include "support/test_support.hpp"

namespace quorl::delivery {
namespace {

TEST(FrameLength, BigEndianForEverySize) {
  struct Case {
    std::uint64_t size;
    std::array<unsigned char, 4> bytes;
  } cases[] = {
      {0, {0, 0, 0, 0}},
      {4, {0, 0, 0, 4}},  // the document null
      {300, {0x00, 0x00, 0x01, 0x2C}},
      {0x01020304, {1, 2, 3, 4}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    auto got = EncodeFrameLength(c.size);
    ASSERT_TRUE(got.ok()) << c.size;
    EXPECT_EQ(*got, c.bytes) << c.size;
  }
}

TEST(FrameLength, RefusesBodiesBeyondFourGiB) {
  auto got = EncodeFrameLength(0x100000000ULL);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "the document of 4294967296 bytes exceeds the largest frame body of 4294967295 bytes");
}

TEST(Address, SplitsHostAndPort) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
  } cases[] = {
      {"collector:44333", "collector", "44333"},
      {"127.0.0.1:1", "127.0.0.1", "1"},
      {"[::1]:44333", "::1", "44333"},
      {":44333", "", "44333"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.address);
    ASSERT_TRUE(hp.ok()) << c.address;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  for (const char* bad : {"collector", "::1:44333", "[::1:44333", "host:"}) {
    EXPECT_FALSE(SplitHostPort(bad).ok()) << bad;
  }
}

// Dials `address` split as a connection splits it.
Result<UniqueFd> Dial(std::string_view network, std::string_view address) {
  auto target = SplitHostPort(address);
  if (!target) return target.error();
  return DialTcp(network, address, *target, Clock::now() + std::chrono::seconds(5));
}

TEST(Dial, NamesTheUnknownNetwork) {
  auto fd = Dial("h", ":44333");
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().Text(), "dial h: unknown network h (want tcp, tcp4 or tcp6)");
}

TEST(Dial, RefusedPortFailsAtConnect) {
  // A port that was just bound and released has no listener.
  auto fd = Dial("tcp4", "127.0.0.1:1");
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().Text(), "dial tcp4 127.0.0.1:1: connect: Connection refused");
}

// Brings up the loopback interface of a fresh network namespace; false on failure.
bool LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return up;
}

// A host with loopback addresses only, made as a network namespace with just
// `lo` up: the collector's literal addresses are dialled in every family.
TEST(Dial, LoopbackOnlyHostReachesLiteralAddresses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child writes one line per failure and exits 0 only when all dialled.
    ::close(report[0]);
    std::string failures;
    if (::unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) {
      failures = "cannot make a loopback-only network namespace\n";
    } else {
      for (const bool v6 : {false, true}) {
        int port = 0;
        const UniqueFd listener = test::ListenLoopback(port, v6);
        const std::string p = std::to_string(port);
        const std::vector<std::pair<std::string, std::string>> dials =
            v6 ? std::vector<std::pair<std::string, std::string>>{{"tcp", "[::1]:" + p}, {"tcp6", "[::1]:" + p}}
               : std::vector<std::pair<std::string, std::string>>{{"tcp", "127.0.0.1:" + p}, {"tcp4", "127.0.0.1:" + p}};
        for (const auto& [network, address] : dials) {
          auto fd = Dial(network, address);
          if (!fd.ok()) failures += network + " " + address + ": " + fd.error().Text() + "\n";
        }
      }
    }
    (void)!::write(report[1], failures.data(), failures.size());
    ::_exit(failures.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string failures;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) failures.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << failures;
  EXPECT_EQ(failures, "");
}

TEST(Deliver, OversizedDocumentFailsBeforeConnecting) {
  test::CaptureLogger logger;
  tls::TlsSettings settings;
  Uri uri;
  uri.scheme = "tcp";
  uri.host = "127.0.0.1:1";
  // Only the length is looked at before the refusal, so the view never needs real memory behind it.
  static const char byte = '{';
  const std::string_view huge(&byte, 0x100000000ULL);
  const Status got = Deliver(huge, uri, "tcp://127.0.0.1:1", settings, logger, kLimits);
  ASSERT_FALSE(got.ok());
  const auto entries = logger.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "main: Sending 4294967296 bytes to 'tcp://127.0.0.1:1'.");
  EXPECT_EQ(entries[1].level, log::Level::Error);
  EXPECT_EQ(entries[1].message, "main: Received error framing VMList: " + got.error().Text());
}

TEST(Deliver, UnknownSchemeFailsAtConnecting) {
  test::CaptureLogger logger;
  tls::TlsSettings settings;
  auto uri = ParseUri("h://:44333");
  ASSERT_TRUE(uri.ok());
  const Status got = Deliver("null", *uri, "H:1234", settings, logger, kLimits);
  ASSERT_FALSE(got.ok());
  const auto entries = logger.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "main: Sending 4 bytes to 'H:1234'.");
  EXPECT_EQ(entries[1].message, "main: Received error connecting to server: dial h: unknown network h (want tcp, tcp4 or tcp6)");
}

}  // namespace
}  // namespace quorl::delivery
