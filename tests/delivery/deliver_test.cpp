// Deliver against real peers: the reference collector, openssl s_server, and
// in-process servers that close, stay silent, stop reading or never finish
// the handshake.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <regex>

#include "delivery/deliver.hpp"
#include "delivery/dial.hpp"
#include "fixture.hpp"
#include "peers.hpp"

namespace quorl::test {
namespace {

using delivery::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Each deadline test shortens only the limit it waits out, so that a limit
// applied to the wrong step shows as a wait of 30 s. The real limits are waited
// out once each, by the built agent, in the end-to-end tests.
constexpr auto kShort = milliseconds(400);
constexpr delivery::Limits kShortConnect{kShort, seconds(30), seconds(30)};
constexpr delivery::Limits kShortRead{seconds(30), kShort, seconds(30)};
constexpr delivery::Limits kShortWrite{seconds(30), seconds(30), kShort};
// Ending later than this means the short limit was not what ended the step.
constexpr auto kLate = seconds(8);

class DeliverTest : public DeliveryTest {
 protected:
  Status Send(const std::string& document, int port, const delivery::Limits& limits = delivery::kLimits,
              const SettingsChoice& choice = {}) {
    const std::string text = "tcp://localhost:" + std::to_string(port);
    settings_ = std::make_unique<tls::TlsSettings>(Settings(text, choice));
    return delivery::Deliver(document, MakeUri(text), text, *settings_, logger_, limits);
  }

  TlsServerOptions ServerOptions(AfterHandshake after) const {
    return {server_.chainPath, server_.keyPath, pki_.Root().certPath, TLS1_3_VERSION, TLS1_3_VERSION, after, false};
  }

  void ExpectDeliveredMessages(const std::string& document, int port) {
    const auto entries = logger_.Entries();
    ASSERT_EQ(entries.size(), 3u) << AllMessages(logger_);
    EXPECT_EQ(entries[0].message,
              "main: Sending " + std::to_string(document.size()) + " bytes to 'tcp://localhost:" + std::to_string(port) + "'.");
    EXPECT_EQ(entries[1].message, "main: Sent " + std::to_string(document.size()) + " bytes.");
    EXPECT_TRUE(std::regex_match(entries[2].message,
                                 std::regex(R"(main: Finished at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? \+0000 UTC\.)")))
        << entries[2].message;
    for (const auto& e : entries) EXPECT_EQ(e.level, log::Level::Debug);
  }

  CaptureLogger logger_;
  std::unique_ptr<tls::TlsSettings> settings_;
};

std::string FrameOf(const std::string& body) {
  auto len = delivery::EncodeFrameLength(body.size());
  return std::string(reinterpret_cast<const char*>(len->data()), 4) + body;
}

TEST_F(DeliverTest, FullDeliveryToTheCollector) {
  std::filesystem::create_directory(dir_.File("out"));
  ReferenceCollector collector({.cert = server_.chainPath,
                                .key = server_.keyPath,
                                .ca = pki_.Root().certPath,
                                .reports = dir_.File("out"),
                                .extra = {"--once"}},
                               dir_.Path());
  const int port = collector.Port();
  ASSERT_NE(port, 0) << collector.Err();
  const std::string document = Document(5000);
  const Status got = Send(document, port);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ExpectDeliveredMessages(document, port);
  ASSERT_EQ(collector.Wait(seconds(10)), 0) << collector.Err();
  const std::vector<std::string> stored = collector.Reports();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], document);
  EXPECT_NE(collector.Out().find(std::to_string(document.size()) + " bytes"), std::string::npos);
}

TEST_F(DeliverTest, FrameReachesOpensslSServer) {
  BackgroundProcess s_server({"/usr/bin/openssl", "s_server", "-tls1_3", "-Verify", "1", "-cert", server_.chainPath,
                              "-key", server_.keyPath, "-CAfile", pki_.Root().certPath, "-accept", "127.0.0.1:0",
                              "-naccept", "1"},
                             dir_.Path(), "s_server");
  const int port = s_server.LoopbackPort("ACCEPT", seconds(30));
  ASSERT_NE(port, 0) << s_server.Err();
  const std::string document = Document(300);
  const auto start = Clock::now();
  auto sending = std::async(std::launch::async, [&] { return Send(document, port); });
  // s_server prints what it receives; once the frame is there, a line on its
  // input goes back to the agent as the acknowledgement.
  EXPECT_TRUE(s_server.WaitFor(FrameOf(document), seconds(15))) << s_server.Out();
  // Lines of one or two characters are s_server commands; this one is data.
  s_server.WriteStdin("ack\n");
  const Status got = sending.get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The answer, not the read deadline, ended the exchange.
  EXPECT_LT(Clock::now() - start, seconds(15));
  ExpectDeliveredMessages(document, port);
  EXPECT_NE(s_server.Out().find(std::string("\x00\x00\x01\x2c", 4) + document), std::string::npos);
}

TEST_F(DeliverTest, ServerThatClosesAfterReadingStillCountsAsDelivered) {
  TestTlsServer server(ServerOptions(AfterHandshake::CloseAfterFrame));
  const std::string document = Document(2000);
  const Status got = Send(document, server.Port());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ExpectDeliveredMessages(document, server.Port());
  EXPECT_EQ(server.Received(), FrameOf(document));
}

TEST_F(DeliverTest, ConnectionIsClosedWhenDeliverReturns) {
  // The server answers, then waits for the agent to end the connection; no
  // clean-up step runs in this test to do it later.
  TestTlsServer server(ServerOptions(AfterHandshake::AnswerByte));
  const Status got = Send(Document(100), server.Port());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(server.WaitForClose(seconds(10)));
}

TEST_F(DeliverTest, PeerThatVanishesMidFrameFailsTheSend) {
  TestTlsServer server(ServerOptions(AfterHandshake::VanishMidFrame));
  const Status got = Send(Document(32 << 20), server.Port());
  ASSERT_FALSE(got.ok());
  const auto entries = logger_.Entries();
  ASSERT_EQ(entries.size(), 2u) << AllMessages(logger_);
  EXPECT_EQ(entries[1].level, log::Level::Error);
  EXPECT_EQ(entries[1].message, "main: Received error sending VMList: " + got.error().Text());
}

// Peers that hold the exchange up, each with the one limit that must end it.
TEST_F(DeliverTest, EachLimitEndsTheStepItBounds) {
  struct Case {
    const char* name;
    // The TLS server behind the address dialled; none: a listener that accepts
    // the TCP connection into its backlog and never answers the hello.
    std::optional<AfterHandshake> server;
    // A relay between the agent and the server, to the server's port.
    std::optional<RelayOptions> relay;
    std::size_t documentSize;
    delivery::Limits limits;
    // The limit that ends the exchange; ending later than kLate means it did not.
    std::chrono::milliseconds limit;
    bool delivered;
    // The start of the message that ends the run; an error message goes on
    // with the error.
    const char* message;
    // A pattern that the error must contain.
    const char* error;
  } cases[] = {
      {"silent server: the read deadline", AfterHandshake::Silent, std::nullopt, 100, kShortRead, kShort, true,
       "main: Finished at ", ""},
      // The answer's TLS record (23 bytes at least) arrives one byte every half
      // second, within the 1 s limit each time: a timeout per read call would be
      // reset by every byte and wait well over 10 s for the whole record.
      {"trickled answer: the read deadline", AfterHandshake::AnswerByte, RelayOptions{0, 0, 20000, milliseconds(500)},
       20000, {seconds(30), seconds(1), seconds(30)}, seconds(1), true, "main: Finished at ", ""},
      {"server that never reads: the write deadline", AfterHandshake::NeverRead, std::nullopt, 32 << 20, kShortWrite,
       kShort, false, "main: Received error sending VMList: ", "^write tcp .*i/o timeout"},
      // The server keeps reading, 16 KiB a second, so every wait for room in
      // the socket ends well within any per-call limit.
      {"slow reader: the write deadline", AfterHandshake::AnswerByte, RelayOptions{0, 16 << 10}, 32 << 20, kShortWrite,
       kShort, false, "main: Received error sending VMList: ", ""},
      {"handshake never completed: the connect deadline", std::nullopt, std::nullopt, 100, kShortConnect, kShort, false,
       "main: Received error connecting to server: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    UniqueFd listener;
    std::optional<TestTlsServer> server;
    std::optional<ThrottlingRelay> relay;
    if (c.server) {
      server.emplace(ServerOptions(*c.server));
      port = server->Port();
    } else {
      listener = ListenLoopback(port);
    }
    if (c.relay) {
      RelayOptions opts = *c.relay;
      opts.targetPort = port;
      relay.emplace(opts);
      port = relay->Port();
    }
    const std::string text = "tcp://localhost:" + std::to_string(port);
    auto settings = Settings(text);
    CaptureLogger logger;
    const auto start = Clock::now();
    const Status got = delivery::Deliver(Document(c.documentSize), MakeUri(text), text, settings, logger, c.limits);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.limit);
    EXPECT_LT(took, kLate);
    if (c.delivered) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_TRUE(Logged(logger, c.message)) << AllMessages(logger);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(std::regex_search(got.error().Text(), std::regex(c.error))) << got.error().Text();
    const auto entries = logger.Entries();
    ASSERT_EQ(entries.size(), 2u) << AllMessages(logger);
    EXPECT_EQ(entries[1].level, log::Level::Error);
    EXPECT_EQ(entries[1].message, c.message + got.error().Text());
  }
}

TEST_F(DeliverTest, RefusedClientCertificateIsAnErrorAndStoresNothing) {
  // The collector trusts another CA, so it refuses the agent's certificate
  // after the agent has already finished its side of the handshake.
  ScopedTempDir other_dir;
  Pki other(other_dir.Path(), "other-root");
  std::filesystem::create_directory(dir_.File("out"));
  ReferenceCollector collector(
      {.cert = server_.chainPath, .key = server_.keyPath, .ca = other.Root().certPath, .reports = dir_.File("out")},
      dir_.Path());
  const int port = collector.Port();
  ASSERT_NE(port, 0) << collector.Err();
  const Status got = Send(Document(500), port);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Logged(logger_, "main: Received error reading acknowledgement: ")) << AllMessages(logger_);
  EXPECT_NE(got.error().Text().find("alert unknown ca"), std::string::npos) << got.error().Text();
  EXPECT_FALSE(Logged(logger_, "main: Finished at "));
  EXPECT_TRUE(collector.WaitFor("refused 127.0.0.1:", seconds(5)));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("out")));
}

}  // namespace
}  // namespace quorl::test
