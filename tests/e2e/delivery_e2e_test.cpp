// The built agent against collectors that misbehave or cannot be trusted: every
// way a delivery ends, with the exit status and messages an operator sees.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>

#include "delivery/peers.hpp"
#include "e2e/e2e_support.hpp"
#include "support/pki.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DeliveryE2e : public ::testing::Test {
 protected:
  DeliveryE2e() : pki_(dir_.Path()), server_(pki_.Server("server")), client_(pki_.Client("client")) {
    std::filesystem::create_directory(dir_.File("run"));
    WriteConfig(pki_.Root().certPath);
  }

  void WriteConfig(const std::string& caPath, const std::string& extra = "") {
    WriteFile(dir_.File("client.json"), R"({"certs":[{"cert":")" + client_.certPath + R"(","key":")" +
                                            client_.keyPath + R"("}],"ca_certs":[")" + caPath + "\"]" + extra + "}");
  }

  struct Timed {
    AgentRun run;
    std::chrono::milliseconds took;
  };

  Timed Agent(const std::string& uri, const std::string& lvUri = "test:///default",
              const std::vector<std::string>& env = {}) {
    const auto start = Clock::now();
    AgentRun run = RunAgent({"-d", "-c" + dir_.File("client.json"), "-u", uri, "-l" + lvUri}, dir_.File("run"), env);
    return {std::move(run), std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
  }

  TlsServerOptions Server(AfterHandshake after) const {
    TlsServerOptions opts;
    opts.certPath = server_.chainPath;
    opts.keyPath = server_.keyPath;
    opts.clientCaPath = pki_.Root().certPath;
    opts.after = after;
    return opts;
  }

  // A libvirt URI whose report is far larger than the socket buffers: 150
  // domains with 60 KB descriptions.
  std::string BigNode() const {
    std::string node = "<node>\n";
    const std::string text(60000, 'x');
    for (int i = 0; i < 150; ++i) {
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "00000000-0000-0000-0000-%012d", i);
      node += "<domain type='test'><name>vm" + std::to_string(i) + "</name><uuid>" + uuid + "</uuid><description>" +
              text + "</description><memory>8192</memory><os><type>hvm</type></os></domain>\n";
    }
    node += "</node>\n";
    WriteFile(dir_.File("big.xml"), node);
    return "test://" + dir_.File("big.xml");
  }

  ScopedTempDir dir_;
  Pki pki_;
  Identity server_;
  Identity client_;
};

bool Logged(const AgentRun& run, const std::string& text) { return run.log.find(text) != std::string::npos; }

TEST_F(DeliveryE2e, FrameArrivesAtAnIndependentTlsServer) {
  BackgroundProcess server({"/usr/bin/openssl", "s_server", "-tls1_3", "-Verify", "1", "-accept", "127.0.0.1:0",
                            "-cert", server_.certPath, "-key", server_.keyPath, "-CAfile", pki_.Root().certPath,
                            "-verify_return_error", "-ign_eof"},
                           dir_.Path(), "s_server");
  const int port = server.LoopbackPort("ACCEPT", 30s);
  ASSERT_NE(port, 0) << server.Out() << server.Err();
  std::thread answer([&] {
    // Answer once the body has arrived. Lines of one or two characters are
    // s_server commands; this one is data and reaches the agent.
    if (server.WaitFor("\"vms\":", 30s)) server.WriteStdin("ack\n");
  });
  const Timed t = Agent("tcp://localhost:" + std::to_string(port));
  answer.join();
  EXPECT_EQ(t.run.result.status, 0) << t.run.result.err << t.run.log;
  EXPECT_NE(server.Out().find(R"({"version":")"), std::string::npos) << server.Out();
  EXPECT_TRUE(Logged(t.run, "main: Finished at "));
  // The answer, not the read deadline, ended the exchange.
  EXPECT_LT(t.took, 15s);
}

// Peers that take the frame and then end the exchange without an answer: the
// report counts as delivered.
TEST_F(DeliveryE2e, UnansweredFrameCountsAsDelivered) {
  struct Case {
    const char* name;
    AfterHandshake after;
    std::chrono::seconds atLeast;
    std::chrono::seconds below;
  } cases[] = {
      {"server that closes after reading", AfterHandshake::CloseAfterFrame, 0s, 10s},
      // The one check of the real read deadline (20 s); the delivery tests wait
      // out short ones.
      {"server that never answers: left after the read deadline", AfterHandshake::Silent, 19s, 29s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTlsServer server(Server(c.after));
    const Timed t = Agent("tcp://localhost:" + std::to_string(server.Port()));
    EXPECT_EQ(t.run.result.status, 0) << t.run.result.err;
    EXPECT_TRUE(server.WaitForFrame(1s));
    EXPECT_TRUE(Logged(t.run, "[DEBUG] main: Sent ")) << t.run.log;
    EXPECT_TRUE(Logged(t.run, "[DEBUG] main: Finished at ")) << t.run.log;
    EXPECT_GE(t.took, c.atLeast);
    EXPECT_LT(t.took, c.below);
  }
}

// The one check of the real write deadline (10 s).
TEST_F(DeliveryE2e, ServerThatNeverReadsFailsAtTheWriteDeadline) {
  TestTlsServer server(Server(AfterHandshake::NeverRead));
  const Timed t = Agent("tcp://localhost:" + std::to_string(server.Port()), BigNode());
  EXPECT_EQ(t.run.result.status, 2) << t.run.log;
  EXPECT_TRUE(Logged(t.run, "[ERROR] main: Received error sending VMList: ")) << t.run.log;
  EXPECT_GE(t.took, 9s);
  EXPECT_LT(t.took, 25s);
}

// A write to a peer that has gone raises SIGPIPE, which the agent ignores: the
// write fails, and the run ends with the message and status of a failed send.
TEST_F(DeliveryE2e, ServerThatVanishesMidFrameFailsTheSend) {
  TestTlsServer server(Server(AfterHandshake::VanishMidFrame));
  const Timed t = Agent("tcp://localhost:" + std::to_string(server.Port()), BigNode());
  EXPECT_EQ(t.run.result.status, 2) << t.run.result.err << t.run.log;
  EXPECT_TRUE(Logged(t.run, "[ERROR] main: Received error sending VMList: ")) << t.run.log;
}

// The one check of the real connect deadline (30 s).
TEST_F(DeliveryE2e, ServerThatNeverCompletesTheHandshakeFailsWithinTheConnectDeadline) {
  int port = 0;
  const UniqueFd listener = ListenLoopback(port);  // accepts into the backlog and never speaks
  const Timed t = Agent("tcp://localhost:" + std::to_string(port));
  EXPECT_EQ(t.run.result.status, 2);
  EXPECT_TRUE(Logged(t.run, "[ERROR] main: Received error connecting to server: ")) << t.run.log;
  EXPECT_GE(t.took, 29s);
  EXPECT_LT(t.took, 45s);
}

TEST_F(DeliveryE2e, ServerThatOnlySpeaksTls12IsRefused) {
  TlsServerOptions opts = Server(AfterHandshake::AnswerByte);
  opts.minVersion = TLS1_2_VERSION;
  opts.maxVersion = TLS1_2_VERSION;
  TestTlsServer server(opts);
  const Timed t = Agent("tcp://localhost:" + std::to_string(server.Port()));
  EXPECT_EQ(t.run.result.status, 2);
  EXPECT_TRUE(Logged(t.run, "[ERROR] main: Received error connecting to server: ")) << t.run.log;
  EXPECT_EQ(server.Received(), "");
}

// Certificates that must be refused, and settings that must connect.
TEST_F(DeliveryE2e, ServerVerification) {
  const Identity expired = pki_.Issue("expired", {.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"},
                                                  .expired = true, .usage = Usage::Server});
  std::filesystem::create_directory(dir_.File("other"));
  Pki other(dir_.File("other"), "other-root");
  const Identity untrusted = other.Server("untrusted");

  struct Case {
    const char* name;
    const Identity* serverCert;
    std::string uriHost;
    std::string configExtra;
    int status;
  };
  const Case cases[] = {
      {"trusted name", &server_, "localhost", "", 0},
      {"IP address against the IP SAN", &server_, "127.0.0.1", "", 0},
      {"wrong server name", &server_, "localhost", R"(,"cn":"collector.example.net")", 2},
      {"untrusted CA", &untrusted, "localhost", "", 2},
      {"expired certificate", &expired, "localhost", "", 2},
      {"untrusted CA with verification off", &untrusted, "localhost", R"(,"allow_invalid":true)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(pki_.Root().certPath, c.configExtra);
    TlsServerOptions opts = Server(AfterHandshake::AnswerByte);
    opts.certPath = c.serverCert->chainPath;
    opts.keyPath = c.serverCert->keyPath;
    TestTlsServer server(opts);
    const Timed t = Agent("tcp://" + c.uriHost + ":" + std::to_string(server.Port()));
    EXPECT_EQ(t.run.result.status, c.status) << t.run.log;
    if (c.status == 0) {
      EXPECT_TRUE(server.WaitForFrame(1s));
    } else {
      EXPECT_TRUE(Logged(t.run, "[ERROR] main: Received error connecting to server: ")) << t.run.log;
      EXPECT_EQ(server.Received(), "");
    }
  }
}

// A new key log, and one that existed readable by all, end readable by the
// agent's user only, and the run warns that secrets are being written.
TEST_F(DeliveryE2e, KeyLogGetsNssLinesAfterARealHandshake) {
  const std::string keylog = dir_.File("keys.log");
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing 0644 key log" : "new key log");
    std::filesystem::remove(keylog);
    std::filesystem::remove(dir_.File("run/quorl_agent.log"));
    if (existing) {
      WriteFile(keylog, "earlier secrets\n");
      ASSERT_EQ(::chmod(keylog.c_str(), 0644), 0);
    }
    TestTlsServer server(Server(AfterHandshake::AnswerByte));
    const Timed t = Agent("tcp://localhost:" + std::to_string(server.Port()), "test:///default",
                          {"SSLKEYLOGFILE=" + keylog});
    ASSERT_EQ(t.run.result.status, 0) << t.run.log;
    const std::string lines = ReadFile(keylog);
    static const std::regex nss(R"(^(CLIENT_HANDSHAKE_TRAFFIC_SECRET|SERVER_HANDSHAKE_TRAFFIC_SECRET|)"
                                R"(CLIENT_TRAFFIC_SECRET_0|SERVER_TRAFFIC_SECRET_0|EXPORTER_SECRET) [0-9a-f]{64} [0-9a-f]+$)");
    int count = 0;
    for (const auto& line : Lines(lines)) {
      EXPECT_TRUE(std::regex_match(line, nss)) << line;
      ++count;
    }
    EXPECT_GE(count, 4);
    struct stat st {};
    ASSERT_EQ(::stat(keylog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string warning =
        "[WARNING] main: SSLKEYLOGFILE is set: this run's TLS session secrets are written to '" + keylog + "'.\n";
    const auto at = t.run.log.find(warning);
    EXPECT_NE(at, std::string::npos) << t.run.log;
    EXPECT_EQ(t.run.log.find(warning, at + 1), std::string::npos) << t.run.log;
  }
}

// What the collector receives in SNI: a DNS name without its final dot, and
// nothing for an address, also one written with a final dot.
TEST_F(DeliveryE2e, ServerNameIndicationAsTheCollectorSeesIt) {
  struct Case {
    const char* name;
    std::string uriHost;
    std::string configExtra;
    std::optional<std::string> sni;
  } const cases[] = {
      {"DNS name from the URI", "localhost", "", "localhost"},
      {"DNS name with a final dot", "127.0.0.1", R"(,"cn":"localhost.")", "localhost"},
      {"address from the URI", "127.0.0.1", "", std::nullopt},
      {"address with a final dot", "127.0.0.1", R"(,"cn":"127.0.0.1.")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(pki_.Root().certPath, c.configExtra);
    TestTlsServer server(Server(AfterHandshake::AnswerByte));
    const Timed t = Agent("tcp://" + c.uriHost + ":" + std::to_string(server.Port()));
    EXPECT_EQ(t.run.result.status, 0) << t.run.log;
    EXPECT_TRUE(server.WaitForFrame(1s));
    EXPECT_EQ(server.ServerName(), c.sni);
  }
}

// A server name that is not ASCII would go out in SNI as it stands: the run
// ends before anything connects.
TEST_F(DeliveryE2e, NonAsciiServerNameIsRefusedBeforeConnecting) {
  int port = 0;
  const UniqueFd listener = ListenLoopback(port);
  WriteConfig(pki_.Root().certPath, R"(,"cn":"bücher.test")");
  const Timed t = Agent("tcp://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(t.run.result.status, 2);
  EXPECT_TRUE(Logged(t.run, "[ERROR] main: Received error connecting to server: tls: the server name "
                            "\"bücher.test\" is not ASCII: write an internationalised name as its A-label "
                            "(xn--...)\n"))
      << t.run.log;
  // The agent has ended: a connection it made would be waiting to be accepted.
  pollfd p{listener.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the agent connected";
}

}  // namespace
}  // namespace quorl::test
