// A libvirt daemon that stops answering in the middle of a collection. The agent
// reaches the daemon through a relay on a UNIX socket of the test's own; the relay
// stops the daemon (SIGSTOP) right before it passes on a chosen call, so that
// call, and every call made beside it, waits on a daemon that will never
// answer. The collection must then be given up once nothing has come back for
// its limit.

#include <gtest/gtest.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "inventory/collect.hpp"
#include "inventory/inventory_fixture.hpp"
#include "inventory/libvirtd_daemon.hpp"
#include "log/unix_socket.hpp"
#include "support/test_support.hpp"

namespace quorl::inventory {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// libvirt's RPC: every message starts with its length (this word included),
// then the program and its version, then the procedure.
constexpr std::uint32_t kRemoteProgram = 0x20008086;
constexpr std::uint32_t kProcListAllDomains = 273;  // REMOTE_PROC_CONNECT_LIST_ALL_DOMAINS

std::uint32_t BigEndian32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

int ListenUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto a = log::UnixAddress(path);
  if (!a || ::bind(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0 || ::listen(fd, 4) != 0) {
    throw std::runtime_error("cannot listen on " + path);
  }
  return fd;
}

// Which call the daemon is stopped before: the client's first (it is opening
// the connection), the listing, or the first call about a domain.
enum class StopBefore { Open, Listing, FirstDomainCall };

// Passes one client connection through to the daemon and stops the daemon
// right before the chosen remote call.
class StoppingRelay {
 public:
  StoppingRelay(const std::string& path, const quorl::test::Daemon& daemon, StopBefore at)
      : path_(path), daemon_(daemon), at_(at), listenFd_(ListenUnix(path)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~StoppingRelay() {
    stop_.store(true);
    thread_.join();
    ::close(listenFd_);
  }
  StoppingRelay(const StoppingRelay&) = delete;
  StoppingRelay& operator=(const StoppingRelay&) = delete;

  [[nodiscard]] std::string Uri() const { return "test+unix:///default?socket=" + path_; }
  [[nodiscard]] bool Stopped() const { return stopped_.load(); }
  // When the daemon was stopped; meaningful once Stopped() is true.
  [[nodiscard]] Clock::time_point StoppedAt() const { return stopped_at_; }

 private:
  void Run() {
    pollfd l{listenFd_, POLLIN, 0};
    while (!stop_.load() && ::poll(&l, 1, 20) == 0) {
    }
    if (stop_.load()) return;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    const UniqueFd server = log::ConnectUnix(SOCK_STREAM, daemon_.Socket());
    if (client >= 0 && server.get() >= 0) Relay(client, server.get());
    if (client >= 0) ::close(client);
  }

  void Relay(int client, int server) {
    std::string pending;  // client bytes from the start of the first message not yet passed whole
    bool examined = false;  // whether the header of the message at the front was looked at
    bool listed = false;
    std::vector<char> buf(1 << 16);
    while (!stop_.load()) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 20) < 0) return;
      if (fds[0].revents != 0) {
        const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        pending.append(buf.data(), static_cast<std::size_t>(n));
        // Look at each whole header before its message goes on.
        while (!stopped_.load() && pending.size() >= 16) {
          const std::uint32_t length = BigEndian32(pending.data());
          if (!examined && BigEndian32(pending.data() + 4) == kRemoteProgram) {
            const bool listing = BigEndian32(pending.data() + 12) == kProcListAllDomains;
            if (at_ == StopBefore::Open || (at_ == StopBefore::Listing && listing) ||
                (at_ == StopBefore::FirstDomainCall && listed)) {
              daemon_.Stop();
              stopped_at_ = Clock::now();
              stopped_.store(true);
            }
            listed = listed || listing;
          }
          examined = true;
          if (length < 16 || pending.size() < length) break;
          pending.erase(0, length);
          examined = false;
        }
        if (::send(server, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        if (::send(client, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  std::string path_;
  const quorl::test::Daemon& daemon_;
  StopBefore at_;
  int listenFd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stopped_{false};
  Clock::time_point stopped_at_{};
  std::thread thread_;
};

struct ConnClose {
  void operator()(virConnectPtr c) const { virConnectClose(c); }
};
using Conn = std::unique_ptr<virConnect, ConnClose>;

// Lets the daemon run again when a test ends, whichever way: the test's own
// connection can only be closed by a daemon that answers.
struct ContinueDaemon {
  const quorl::test::Daemon& daemon;
  ~ContinueDaemon() { daemon.Continue(); }
};

constexpr std::chrono::milliseconds kShortLimit = 500ms;

class StoppedDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (::access(quorl::test::kLibvirtd, X_OK) != 0 || ::access(quorl::test::kUnshare, X_OK) != 0) {
      GTEST_SKIP() << "libvirtd or unshare missing";
    }
    test::InitLibvirtOnce();
    daemon_ = std::make_unique<quorl::test::Daemon>(dir_);
    ASSERT_TRUE(daemon_->WaitReady()) << quorl::test::ReadFile(dir_.File("libvirtd.log"));
    conn_.reset(virConnectOpen(daemon_->Uri().c_str()));
    ASSERT_NE(conn_, nullptr) << virGetLastErrorMessage();
    // Besides the test driver's own running domain, two more, so that domain
    // calls come after the one that waits when the daemon stops, and must fail
    // too. They live while conn_ is open.
    for (const char* name : {"vm1", "vm2"}) {
      const std::string xml = std::string("<domain type='test'><name>") + name +
                              "</name><memory>8192</memory><os><type>hvm</type></os></domain>";
      virDomainPtr d = virDomainCreateXML(conn_.get(), xml.c_str(), 0);
      ASSERT_NE(d, nullptr) << virGetLastErrorMessage();
      virDomainFree(d);
    }
    continue_ = std::make_unique<ContinueDaemon>(ContinueDaemon{*daemon_});
  }

  void StartRelay(StopBefore at) { relay_ = std::make_unique<StoppingRelay>(dir_.File("relay.sock"), *daemon_, at); }

  // Collects through the relay, given up after half a second without an answer
  // rather than the real half minute.
  Result<std::optional<VmList>> CollectThroughRelay(quorl::test::CaptureLogger& logger) {
    return test::CollectThrough(RealLibvirt(), logger, relay_->Uri(), "hv", kShortLimit);
  }

  void TearDown() override {
    continue_.reset();
    relay_.reset();
    conn_.reset();
    daemon_.reset();
  }

  quorl::test::ScopedTempDir dir_;
  std::unique_ptr<quorl::test::Daemon> daemon_;
  Conn conn_;
  std::unique_ptr<StoppingRelay> relay_;
  std::unique_ptr<ContinueDaemon> continue_;
};

// The three domains are collected at once, so three calls wait on the stopped
// daemon together.
TEST_F(StoppedDaemon, DomainCallsWithoutAnswerEndTheCollectionAfterTheLimit) {
  StartRelay(StopBefore::FirstDomainCall);
  quorl::test::CaptureLogger logger;
  const auto found = CollectThroughRelay(logger);
  const auto ended = Clock::now();
  ASSERT_TRUE(relay_->Stopped()) << "the collection never got past the listing";
  ASSERT_FALSE(found.ok());
  EXPECT_GE(ended - relay_->StoppedAt(), kShortLimit - 100ms);
  EXPECT_EQ(found.error().Text(),
            "libvirt: no answer within 500 ms while collecting the inventory through '" + relay_->Uri() + "'");
  // Nothing failed before the stop, and nothing the waiting calls do later is
  // logged.
  EXPECT_TRUE(test::Messages(logger, log::Level::Error).empty());
  EXPECT_TRUE(test::Messages(logger, log::Level::Warning).empty());
}

TEST_F(StoppedDaemon, OpenWithoutAnswerFailsAfterTheLimit) {
  StartRelay(StopBefore::Open);
  quorl::test::CaptureLogger logger;
  const auto found = CollectThroughRelay(logger);
  ASSERT_TRUE(relay_->Stopped()) << "the open never reached the daemon";
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().Text(),
            "libvirt: no answer within 500 ms while opening the connection to '" + relay_->Uri() + "'");
  const auto entries = logger.Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().level, log::Level::Error);
  EXPECT_EQ(entries.back().message, "getVMs: Received error connecting to Libvirt: " + found.error().Text());
}

// The one check of the real limit: the built agent, with its domains' calls
// waiting on the stopped daemon, ends by the fatal stop half a minute after
// the last answer, which came a moment before the daemon stopped.
TEST_F(StoppedDaemon, BuiltAgentEndsWithinTheRealLimit) {
  StartRelay(StopBefore::FirstDomainCall);
  const auto run = quorl::test::RunAgentDump(dir_, relay_->Uri(), {"-d"}, 90);
  const auto ended = Clock::now();
  ASSERT_TRUE(relay_->Stopped()) << run.err;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - relay_->StoppedAt());
  RecordProperty("stopped_to_exit_ms", static_cast<int>(took.count()));
  std::printf("stopped daemon to the agent's exit: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("quorl_agent: fatal: libvirt: no answer within 30 s while collecting the inventory through '" +
                         relay_->Uri() + "'\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_GE(took, kAnswerLimit - 1s);
  EXPECT_LT(took, kAnswerLimit + 5s);
}

}  // namespace
}  // namespace quorl::inventory
