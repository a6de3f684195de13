// Connecting: verification of the server, the name presented, the key log,
// and the connection's behaviour once the peer or the agent has closed.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "delivery/connection.hpp"
#include "delivery/deliver.hpp"
#include "fixture.hpp"
#include "peers.hpp"

namespace quorl::test {
namespace {

using delivery::Clock;
using delivery::IoEnd;
using delivery::TlsConnection;
using std::chrono::seconds;

class ConnectionTest : public DeliveryTest {
 protected:
  // Pins the server to TLS 1.3 unless a test changes the bounds. The CA path is the fixture's
  // root, whichever CA issued id.
  TlsServerOptions ServerOptions(const Identity& id, AfterHandshake after = AfterHandshake::AnswerByte) const {
    return {id.chainPath, id.keyPath, pki_.Root().certPath, TLS1_3_VERSION, TLS1_3_VERSION, after, false};
  }

  // Dials with the URI's scheme as the network type and its host as the address. Each call
  // replaces settings_, destroying those of the call before; being a member, they outlive a
  // connection held in a test's local variable.
  Result<TlsConnection> Connect(const std::string& uriText, const SettingsChoice& choice = {}) {
    settings_ = std::make_unique<tls::TlsSettings>(Settings(uriText, choice));
    const Uri uri = MakeUri(uriText);
    return TlsConnection::Connect(uri.scheme, uri.host, *settings_, Clock::now() + seconds(10));
  }

  std::unique_ptr<tls::TlsSettings> settings_;
};

TEST_F(ConnectionTest, UnverifiableServersFailAtConnectingAndGetNoFrame) {
  ScopedTempDir other_dir;
  Pki other(other_dir.Path(), "other-root");
  const Identity untrusted = other.Server("untrusted");
  // Issued by the trusted root and with matching names, so that the expiry is the one thing left
  // to fail.
  CertOptions expired_opts;
  expired_opts.dnsNames = {"localhost"};
  expired_opts.ipAddresses = {"127.0.0.1"};
  expired_opts.expired = true;
  expired_opts.usage = Usage::Server;
  const Identity expired = pki_.Issue("expired", expired_opts);
  struct Case {
    const char* name;
    TlsServerOptions server;
    SettingsChoice choice;
    const char* reason;
  } cases[] = {
      {"wrong server name", ServerOptions(server_), {std::string("collector.example")}, "certificate verify failed"},
      {"untrusted CA", ServerOptions(untrusted), {}, "certificate verify failed"},
      {"expired certificate", ServerOptions(expired), {}, "certificate has expired"},
      {"TLS 1.2 only", ServerOptions(server_), {}, "protocol version"},
  };
  // Index 3 is the TLS 1.2 row, so this must change if rows are moved. Both bounds are lowered, as
  // ServerOptions sets both to 1.3.
  cases[3].server.minVersion = TLS1_2_VERSION;
  cases[3].server.maxVersion = TLS1_2_VERSION;
  for (const auto& c : cases) {
    TestTlsServer server(c.server);
    const std::string text = "tcp://localhost:" + std::to_string(server.Port());
    auto settings = Settings(text, c.choice);
    CaptureLogger logger;
    const Status got = delivery::Deliver(Document(100), MakeUri(text), text, settings, logger, delivery::kLimits);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().Text().find(c.reason), std::string::npos) << c.name << ": " << got.error().Text();
    const auto entries = logger.Entries();
    // One entry announces the send and the other reports the error; a frame that went out would
    // add a "Sent" entry.
    ASSERT_EQ(entries.size(), 2u) << c.name;
    EXPECT_EQ(entries[1].message, "main: Received error connecting to server: " + got.error().Text());
    // The server's own record confirms that no frame bytes arrived.
    EXPECT_EQ(server.Received(), "") << c.name;
  }
}

TEST_F(ConnectionTest, AllowInvalidAcceptsAnUntrustedServer) {
  ScopedTempDir other_dir;
  Pki other(other_dir.Path(), "other-root");
  TestTlsServer server(ServerOptions(other.Server("untrusted")));
  const std::string text = "tcp://localhost:" + std::to_string(server.Port());
  // No server name is configured, and the second member turns on acceptance of an invalid
  // certificate.
  auto settings = Settings(text, {std::nullopt, true});
  CaptureLogger logger;
  const std::string document = Document(700);
  const Status got = delivery::Deliver(document, MakeUri(text), text, settings, logger, delivery::kLimits);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(server.WaitForFrame(seconds(5)));
  EXPECT_EQ(server.Received().substr(4), document);
}

TEST_F(ConnectionTest, IpAddressUrisVerifyAgainstIpSans) {
  const Identity dns_only = pki_.Server("dns-only", {"localhost"}, {});
  struct Case {
    const char* host;
    bool ipv6;
    const Identity* id;
    SettingsChoice choice;
    bool ok;
  } cases[] = {
      {"127.0.0.1", false, &server_, {}, true},
      {"[::1]", true, &server_, {}, true},
      // An empty configured name falls back to the dialled host, which is checked the same way.
      {"127.0.0.1", false, &server_, {std::string()}, true},
      {"127.0.0.1", false, &dns_only, {}, false},
  };
  for (const auto& c : cases) {
    auto opts = ServerOptions(*c.id);
    // The row with [::1] needs a listener on IPv6, or dialling would fail before the certificate
    // is checked.
    opts.ipv6 = c.ipv6;
    TestTlsServer server(opts);
    auto conn = Connect(std::string("tcp://") + c.host + ":" + std::to_string(server.Port()), c.choice);
    EXPECT_EQ(conn.ok(), c.ok) << c.host << " " << c.id->name << ": " << (conn.ok() ? "" : conn.error().Text());
  }
}

TEST_F(ConnectionTest, NetworkTypeRestrictsTheAddressFamily) {
  TestTlsServer server(ServerOptions(server_));
  // tcp6 never dials an IPv4 address; tcp4 finds the IPv4 address of a name.
  auto v6 = Connect("tcp6://127.0.0.1:" + std::to_string(server.Port()));
  // A server is listening on this port, so the failure comes from the address family.
  EXPECT_FALSE(v6.ok());
  auto v4 = Connect("tcp4://localhost:" + std::to_string(server.Port()));
  EXPECT_TRUE(v4.ok()) << (v4.ok() ? "" : v4.error().Text());
}

TEST_F(ConnectionTest, KeyLogGetsNssLinesAfterAHandshake) {
  const std::string keylog = dir_.File("keys.log");
  ::setenv("SSLKEYLOGFILE", keylog.c_str(), 1);
  TestTlsServer server(ServerOptions(server_));
  auto conn = Connect("tcp://localhost:" + std::to_string(server.Port()));
  ::unsetenv("SSLKEYLOGFILE");
  // The variable is already unset here, so that a failed assertion cannot leave it set for later
  // tests.
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  const std::string log = ReadFile(keylog);
  for (const char* label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                            "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"}) {
    // A line holds the label, the 32-byte client random as 64 hex digits, and the secret: 64
    // digits with a SHA-256 cipher suite, 96 with SHA-384. The leading group ties the label to the
    // start of a line.
    EXPECT_TRUE(std::regex_search(log, std::regex(std::string("(^|\n)") + label + " [0-9a-f]{64} [0-9a-f]{64,}\n")))
        << label << "\n" << log;
  }
}

TEST_F(ConnectionTest, WritingToAClosedPeerIsAnErrorNotASignal) {
  TestTlsServer server(ServerOptions(server_, AfterHandshake::CloseAfterFrame));
  auto conn = Connect("tcp://localhost:" + std::to_string(server.Port()));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // The length 8 covers the prefix bytes 0, 0, 0, 4 and the body; without it the string would end
  // at the first zero.
  ASSERT_TRUE(conn->Write(std::string("\0\0\0\4null", 8)).ok());
  ASSERT_TRUE(server.WaitForFrame(seconds(5)));
  char buf[1];
  EXPECT_EQ(conn->Read(buf).end, IoEnd::Closed);
  // The close-notify arrives before the server closes its socket; until then
  // writes only fill the socket buffers.
  ASSERT_TRUE(server.WaitForClose(seconds(5)));
  ASSERT_TRUE(conn->SetWriteDeadline(Clock::now() + seconds(5)).ok());
  // SIGPIPE is ignored here as in the agent, so the failed write comes back as an error.
  // The first write after the close is answered by a reset; a later one fails.
  delivery::IoResult last;
  // The loop relies on a default IoResult being ok. Up to 100 writes of 65536 bytes, 10 ms apart,
  // give the reset about a second to arrive.
  for (int i = 0; i < 100 && last.ok(); ++i) {
    last = conn->Write(std::string(1 << 16, 'x'));
    if (last.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(last.end, IoEnd::Ok);
  EXPECT_FALSE(last.error.Text().empty());
}

TEST_F(ConnectionTest, ClosedConnectionRefusesDeadlinesAndASecondClose) {
  TestTlsServer server(ServerOptions(server_, AfterHandshake::Silent));
  auto conn = Connect("tcp://localhost:" + std::to_string(server.Port()));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_TRUE(conn->Close().ok());
  // A braced list is evaluated from left to right, so the Close at its end is the second one,
  // after the three deadline calls.
  for (const Status& st : {conn->SetDeadline(Clock::now()), conn->SetReadDeadline(Clock::now()),
                           conn->SetWriteDeadline(Clock::now()), conn->Close()}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "use of closed network connection");
  }
  // Failed, not Closed: Closed is what Read gives in the test above once the peer has ended the
  // connection.
  EXPECT_EQ(conn->Write("x").end, IoEnd::Failed);
}

}  // namespace
}  // namespace quorl::test
