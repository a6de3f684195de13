// The reference collector as a real process: framing, limits, storage and
// concurrency, driven by the agent's own TLS connection.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <future>
#include <optional>

#include "delivery/connection.hpp"
#include "delivery/deliver.hpp"
#include "fixture.hpp"
#include "peers.hpp"

namespace quorl::test {
namespace {

using delivery::Clock;
using delivery::IoEnd;
using delivery::TlsConnection;

// Returns the names sorted, because readdir promises no order. A directory that cannot be opened
// gives the same empty list as an empty one.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Puts the four-byte length in front of the body; a body of 300 bytes starts with 00 00 01 2c. The
// encoded length is used without a check, so the body must be of a size that EncodeFrameLength
// accepts.
std::string Frame(const std::string& body) {
  auto len = delivery::EncodeFrameLength(body.size());
  return std::string(reinterpret_cast<const char*>(len->data()), 4) + body;
}

// Runs one collector per test and keeps what its clients need. The base class is built first, so
// dir_ is ready when the constructor makes the report directory. collector_ is declared last and
// therefore destroyed first, before the settings and before the directory it writes to.
class CollectorTest : public DeliveryTest {
 protected:
  CollectorTest() : out_(dir_.File("out")) { std::filesystem::create_directory(out_); }

  // Starts the collector on an ephemeral port and returns that port.
  int Start(std::vector<std::string> extra = {}) {
    collector_.emplace(CollectorOptions{.cert = server_.chainPath,
                                        .key = server_.keyPath,
                                        .ca = pki_.Root().certPath,
                                        .reports = out_,
                                        .extra = std::move(extra)},
                       dir_.Path());
    return collector_->Port();
  }

  // Opens a TLS connection to the loopback address while the settings are made for the name
  // localhost. Returns null after recording a failure, so callers must check the pointer before
  // use.
  std::unique_ptr<TlsConnection> Dial(int port) {
    auto settings = Settings("tcp://localhost:" + std::to_string(port));
    // Each settings object has its own heap allocation, so its address holds while the vector
    // grows with further connections, and it lives until the fixture is destroyed.
    settings_.push_back(std::make_unique<tls::TlsSettings>(std::move(settings)));
    auto conn = TlsConnection::Connect("tcp", "127.0.0.1:" + std::to_string(port), *settings_.back(),
                                       Clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().Text());
    if (!conn.ok()) return nullptr;
    // Connecting has its own limit of 10 s; this new deadline bounds the reads and writes that
    // follow, so a collector that never answers cannot hang the test.
    EXPECT_TRUE(conn->SetDeadline(Clock::now() + std::chrono::seconds(20)).ok());
    return std::make_unique<TlsConnection>(std::move(*conn));
  }

  // Sends `bytes` and returns how the wait for the answer ended.
  delivery::IoResult Exchange(int port, const std::string& bytes) {
    auto conn = Dial(port);
    if (!conn) return {0, IoEnd::Failed, Error("no connection")};
    EXPECT_TRUE(conn->Write(bytes).ok());
    // The buffer has room for exactly the one byte of the acknowledgement. The connection stays
    // open during this read and is dropped on return.
    char ack[1];
    return conn->Read(ack);
  }

  std::string out_;
  std::vector<std::unique_ptr<tls::TlsSettings>> settings_;
  std::optional<ReferenceCollector> collector_;
};

TEST_F(CollectorTest, StoresTheBodyAndAnswersOneByte) {
  const int port = Start();
  const std::string body = Document(3000);
  const auto answer = Exchange(port, Frame(body));
  EXPECT_EQ(answer.end, IoEnd::Ok) << answer.error.Text();
  EXPECT_EQ(answer.count, 1u);
  // The reports are read as soon as the answer is in, with no waiting, so the test also requires
  // that the collector stores the body before it answers.
  const auto reports = collector_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], body);
  // The log line may come after the answer, hence the wait.
  EXPECT_TRUE(collector_->WaitFor("hypervisor 'hv1', 1 VMs, " + std::to_string(body.size()) + " bytes",
                                  std::chrono::seconds(5)))
      << collector_->Out();
}

TEST_F(CollectorTest, RefusesBadFramesAndStoresNothing) {
  // The first frame is one byte over the limit of 1000. The last keeps its header but only 496
  // bytes of the body, since 4 of the 500 bytes are the length; the client stays connected, so the
  // collector's limit of 3 s has to end the wait.
  struct Case {
    const char* name;
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"over the limit", Frame(std::string(1001, ' ')), "frame of 1001 bytes exceeds the limit of 1000 bytes"},
      {"not JSON", Frame("{\"hv\": nope}"), "body is not JSON: "},
      {"two documents", Frame("{} {}"), "body is not JSON: "},
      {"body cut short", Frame(Document(900)).substr(0, 500), "refused 127.0.0.1:"},
  };
  const int port = Start({"--max-frame", "1000", "--timeout", "3"});
  for (const auto& c : cases) {
    const auto answer = Exchange(port, c.bytes);
    // How the connection ends is left open, whether by a close or an error; what matters is that
    // no acknowledgement byte arrives.
    EXPECT_NE(answer.end, IoEnd::Ok) << c.name;
    EXPECT_TRUE(collector_->WaitFor(c.logged, std::chrono::seconds(25))) << c.name << "\n" << collector_->Err();
  }
  // Neither a report nor a temporary file is left behind.
  EXPECT_EQ(ListDir(out_), std::vector<std::string>{});
}

TEST_F(CollectorTest, TimesOutATricklingClient) {
  const int port = Start({"--timeout", "2"});
  auto conn = Dial(port);
  ASSERT_NE(conn, nullptr);
  const std::string frame = Frame(Document(200));
  // One byte every half second never finishes the frame. The limit counts from
  // the start of the connection, so it strikes while the bytes still come (a
  // limit per read would never strike while they do).
  bool timedOut = false;
  // Sixteen bytes at one per half second take about 8 s, four times the collector's limit and
  // still within the 20 s deadline of the connection. The result of a write is ignored because the
  // collector may already have closed its end.
  for (std::size_t i = 0; i < 16 && i < frame.size() && !timedOut; ++i) {
    (void)conn->Write(frame.substr(i, 1));
    // The wait also sets the pace: it takes up to 500 ms when the message has not appeared yet.
    timedOut = collector_->WaitFor("read: timed out", std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(timedOut) << collector_->Err();
  EXPECT_EQ(ListDir(out_), std::vector<std::string>{});
}

TEST_F(CollectorTest, ServesSeveralAgentsAtOnce) {
  // The limit of 8 lies above the 6 connections, so none is held back by it.
  const int port = Start({"--max-conns", "8"});
  constexpr int kAgents = 6;
  // All connections are open before any frame is sent, so the collector must
  // hold them at the same time.
  std::vector<std::unique_ptr<TlsConnection>> conns;
  for (int i = 0; i < kAgents; ++i) conns.push_back(Dial(port));
  std::vector<std::string> bodies;
  // Frames are sent in reverse, so the connection opened first is the last to send.
  for (int i = kAgents - 1; i >= 0; --i) {
    ASSERT_NE(conns[i], nullptr);
    // The sizes run from 1500 down to 1000, so all bodies differ and a lost, doubled or mixed-up
    // report shows in the comparison.
    bodies.push_back(Document(1000 + 100 * i));
    ASSERT_TRUE(conns[i]->Write(Frame(bodies.back())).ok());
  }
  for (auto& conn : conns) {
    char ack[1];
    const auto answer = conn->Read(ack);
    EXPECT_EQ(answer.end, IoEnd::Ok) << answer.error.Text();
  }
  std::vector<std::string> stored = collector_->Reports();
  // Connections may finish in any order, so both lists are sorted before they are compared.
  std::sort(stored.begin(), stored.end());
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(stored, bodies);
}

TEST_F(CollectorTest, OnceExitsAfterTheFirstReport) {
  const int port = Start({"--once"});
  // A bare null is valid JSON of 4 bytes that names no hypervisor, which the log shows as '-' with
  // 0 VMs.
  const auto answer = Exchange(port, Frame("null"));
  EXPECT_EQ(answer.end, IoEnd::Ok) << answer.error.Text();
  EXPECT_EQ(collector_->Wait(std::chrono::seconds(10)), 0);
  // The process has already exited, so its output is searched directly instead of waited for.
  EXPECT_NE(collector_->Out().find("hypervisor '-', 0 VMs, 4 bytes"), std::string::npos) << collector_->Out();
}

// Bad options must end the process with status 2 and a usage text on its error output. Among them
// are an address without a port, a frame limit of zero and an unknown option.
TEST_F(CollectorTest, RejectsBadOptions) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--listen", "127.0.0.1"},
           {"--cert", "x", "--key", "y", "--ca", "z"},
           {"--max-frame", "0"},
           {"--bogus"},
       }) {
    std::vector<std::string> argv = {ReferenceCollector::Path()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = RunProcess(argv, nullptr, {}, 10);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("Usage: quorl_collector"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorl::test
