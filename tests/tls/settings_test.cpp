// TLS session settings: roots, server names, verification and the key log,
// checked with real handshakes against openssl s_server on loopback.

#include "tls/settings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/pki.hpp"
#include "support/test_support.hpp"

namespace quorl::tls {
namespace {

using test::Identity;
using test::Pki;
using test::ReadFile;
using test::ScopedEnv;
using test::ScopedTempDir;
using test::WriteFile;
using ::testing::HasSubstr;

// openssl s_server answering one HTTP request with its status page, which names
// the client certificate it received. It listens on a port the kernel picks and
// is killed by pid.
class SServer {
 public:
  // Returns only once the server is listening and its port is known, and throws otherwise, so a
  // constructed SServer can be connected to at once. The whole argument list is built before the
  // fork, which leaves the child nothing but redirections and execv.
  SServer(const std::string& dir, const std::string& listen, std::vector<std::string> extra) {
    // Numbers the output files across the whole process, so servers started in the same directory
    // do not write over each other's output: the first gets s_server-1.out, the next
    // s_server-2.out.
    static int counter = 0;
    outPath_ = dir + "/s_server-" + std::to_string(++counter) + ".out";
    std::vector<std::string> argv{"/usr/bin/openssl", "s_server", "-accept", listen + ":0", "-www", "-naccept", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    // These pointers lead into the strings of `argv`, so `argv` must not change from here until
    // execv. The null pushed after them is the end mark execv needs.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // The child must never return into the test program: if execv fails, _exit ends it without
    // running the parent's destructors or exit handlers.
    if (pid_ == 0) {
      const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // s_server prints "ACCEPT host:port" once it listens.
    for (int i = 0; i < 1200; ++i) {
      // A child that has already ended will not start listening, so the wait stops early. waitpid
      // has reaped it here, and clearing pid_ keeps Kill from signalling a pid the kernel may have
      // given to another process.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      const std::string out = Output();
      if (const auto at = out.find("ACCEPT "); at != std::string::npos) {
        const auto eol = out.find('\n', at);
        // The file may be read while the line is still being written. Without the newline the port
        // could be cut short, so an unfinished line waits for the next pass.
        if (eol != std::string::npos) {
          const std::string address = out.substr(at + 7, eol - at - 7);
          // Takes what follows the last colon, since an IPv6 address has colons of its own:
          // "ACCEPT [::1]:40123" gives the address "[::1]:40123" and the port 40123.
          port_ = std::stoi(address.substr(address.rfind(':') + 1));
          return;
        }
      }
      // 1200 passes of 25 ms give the server about 30 seconds to start.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The destructor does not run for an object whose constructor throws, so the child has to be
    // ended and reaped here.
    Kill();
    throw std::runtime_error("s_server did not start: " + Output());
  }
  ~SServer() { Kill(); }
  // A copy would hold the same pid, and both objects would try to kill and reap it.
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  // A read that throws counts as empty output. The constructor starts polling right after the
  // fork, when the child may not have created the file yet.
  [[nodiscard]] std::string Output() const {
    try {
      return ReadFile(outPath_);
    } catch (const std::exception&) {
      return {};
    }
  }
  // What s_server wrote once it has ended: with -naccept 1 it ends after its one
  // connection, and only then is its verdict on that connection surely written.
  [[nodiscard]] std::string OutputAtExit() {
    // This wait has no time limit, so call it only after a connection has been made; a server
    // still waiting for its one connection would block the test.
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return Output();
  }
  void Kill() {
    // Makes a second call harmless. The check also matters for the value itself: kill with pid -1
    // would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string outPath_;
  // Positive only while there is a child that has not been reaped; each place that reaps it sets
  // this back to -1.
  pid_t pid_ = -1;
  int port_ = 0;
};

// The result of one connection attempt. The fields fill up as far as the attempt got, so `page`
// and `clientRandomHex` stay empty when the handshake fails.
struct Outcome {
  // Stronger than a finished handshake: the server must also have answered the request with its
  // "200 ok" page.
  bool ok = false;
  std::string error;     // the handshake or preparation error
  std::string page;      // what the server answered
  // Written in the same lower-case hex as the key log, so the two can be compared as strings.
  std::string clientRandomHex;
};

std::string hex(const unsigned char* data, std::size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xaf gives "a" and then "f".
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xf]);
  }
  return out;
}

// Connects to `address`:`port`, prepares the connection for `name` and shakes
// hands; on success fetches the server's page.
Outcome handshake(const TlsSettings& settings, const std::string& address, int port, const std::string& name) {
  Outcome result;
  // A colon can occur only in an IPv6 literal. The address must come without brackets, because
  // inet_pton does not accept them.
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Ten seconds for each blocking send or receive, so a server that falls silent fails the test
  // instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc = -1;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    ::close(fd);
    result.error = "connect failed";
    return result;
  }
  SSL* ssl = SSL_new(settings.Context());
  // SSL_set_fd does not hand over ownership of the socket, which is why it is closed separately
  // after SSL_free.
  SSL_set_fd(ssl, fd);
  // Must come before SSL_connect, because the server name goes out in the first handshake message
  // and the name to verify has to be set by then. A refusal here means that no TLS bytes are sent.
  if (Status s = settings.PrepareConnection(ssl, name); !s) {
    result.error = s.error().Text();
  } else if (SSL_connect(ssl) != 1) {
    char buf[256];
    // The library error alone says only that verification failed. The verify result added after
    // the slash gives the reason, such as "hostname mismatch", which the tests search for.
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    result.error = buf;
    result.error += " / ";
    result.error += X509_verify_cert_error_string(SSL_get_verify_result(ssl));
  } else {
    // The client random is 32 bytes, which makes 64 hex digits.
    unsigned char random[SSL3_RANDOM_SIZE];
    result.clientRandomHex = hex(random, SSL_get_client_random(ssl, random, sizeof random));
    // The empty line ends the request. With HTTP/1.0 the server closes the connection after its
    // answer, and that ends the read loop below.
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buf[4096];
    int n = 0;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) result.page.append(buf, static_cast<std::size_t>(n));
    // In TLS 1.3 the server judges the client certificate after the client's
    // handshake has finished, so a rejection shows only as a missing page.
    result.ok = result.page.find("200 ok") != std::string::npos;
    if (!result.ok) {
      char ebuf[256];
      ERR_error_string_n(ERR_get_error(), ebuf, sizeof ebuf);
      result.error = ebuf;
    }
  }
  // The error queue belongs to the thread and ERR_get_error takes the oldest entry, so anything
  // left here would be reported as the reason for a later failure.
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  return result;
}

TlsCertPair pairOf(const Identity& id) { return TlsCertPair{id.certPath, id.keyPath}; }

Uri uriOf(const std::string& text) {
  auto uri = ParseUri(text);
  if (!uri) throw std::runtime_error(uri.error().Text());
  return *uri;
}

// Each test gets its own directory, test CA, server identity and client identity. The usual path
// is clientConfig, then build, then startServer, then handshake.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = pki_.Server("server");  // localhost, 127.0.0.1, ::1
    client_ = pki_.Client("client");
  }

  // A client configuration with the client certificate; the root is trusted
  // through a CA file unless `caFiles` says otherwise.
  TlsClient clientConfig(std::optional<std::vector<std::string>> caFiles = std::nullopt) {
    TlsClient c;
    c.Certs = std::vector<std::optional<TlsCertPair>>{pairOf(client_)};
    // No argument and an empty list differ: the first trusts the test root, the second configures
    // no CA file at all.
    c.CACerts = caFiles ? *caFiles : std::vector<std::string>{pki_.Root().certPath};
    return c;
  }

  // Throws on any error status, even one that comes with usable settings. Tests that expect an
  // error therefore call ToTlsConfig themselves.
  TlsSettings build(TlsClient& config, const std::string& uri = "tcp://localhost:44333") {
    auto result = ToTlsConfig(config, uriOf(uri));
    if (!result.status) throw std::runtime_error(result.status.error().Text());
    return std::move(*result.settings);
  }

  // s_server presenting `cert` and, after it, its intermediates.
  std::unique_ptr<SServer> startServer(const Identity& cert, std::vector<std::string> extra = {},
                                       const std::string& listen = "127.0.0.1") {
    // With a capital V, s_server demands a client certificate. It still goes on with one it cannot
    // verify, unless a test adds -verify_return_error.
    std::vector<std::string> args{"-tls1_3", "-Verify", "1", "-cert", cert.certPath, "-key", cert.keyPath,
                                  "-CAfile", pki_.Root().certPath};
    // The chain text begins with the leaf, so a longer chain means intermediates follow it. With a
    // leaf of 700 characters and a chain of 1500, the last 800 go into the issuers file.
    if (cert.chainPem.size() > cert.certPem.size()) {
      const std::string issuers = dir_.File(cert.name + "-issuers.crt");
      WriteFile(issuers, cert.chainPem.substr(cert.certPem.size()));
      args.insert(args.end(), {"-cert_chain", issuers});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<SServer>(dir_.Path(), listen, args);
  }

  // Must stay above pki_: members are built in order of declaration and pki_ needs the path.
  // Destruction runs the other way, so the directory goes after pki_.
  ScopedTempDir dir_;
  Pki pki_{dir_.Path()};
  Identity server_;
  Identity client_;
  // Keeps a key log path set in the caller's environment out of the tests; those about the key log
  // set their own value on top.
  ScopedEnv noKeyLog_{"SSLKEYLOGFILE", std::nullopt};
};

TEST_F(SettingsTest, ServerNameAndVerificationSwitchFromTheConfiguration) {
  struct Case {
    // Unset means the host of the URI, without brackets or port. A value that is set wins even
    // when it is empty, as the last case shows: it does not fall back to "collector".
    std::optional<std::string> serverCertName;
    bool allowInvalid;
    std::string uri;
    std::string name;
  } const cases[] = {
      {std::nullopt, false, "tcp://collector:44333", "collector"},
      {std::nullopt, false, "tcp://[::1]:44333", "::1"},
      {std::nullopt, false, "tcp://[::1]", "::1"},
      {std::nullopt, false, "tcp://collector:", "collector"},
      {std::nullopt, false, "tcp://10.1.2.3:1", "10.1.2.3"},
      {std::nullopt, false, "tcp://:44333", ""},
      {std::nullopt, true, "tcp://collector", "collector"},
      {std::string("quorl.example"), false, "tcp://collector:44333", "quorl.example"},
      {std::string(), false, "tcp://collector:44333", ""},
  };
  for (const auto& c : cases) {
    TlsClient config = clientConfig();
    config.ServerCertName = c.serverCertName;
    config.AllowInvalid = c.allowInvalid;
    const TlsSettings settings = build(config, c.uri);
    EXPECT_EQ(settings.ServerName(), c.name) << c.uri;
    EXPECT_EQ(settings.SkipVerify(), c.allowInvalid) << c.uri;
    EXPECT_EQ(SSL_CTX_get_verify_mode(settings.Context()), c.allowInvalid ? SSL_VERIFY_NONE : SSL_VERIFY_PEER);
    EXPECT_EQ(settings.ClientCertCount(), 1u);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(settings.Context()), TLS1_3_VERSION);
  }
}

TEST_F(SettingsTest, RootsComeFromSelfIssuedCaCertificatesOnly) {
  const Identity inter = pki_.Intermediate("inter");
  Pki other(dir_.Path(), "other-root");
  WriteFile(dir_.File("client+root.pem"), client_.certPem + client_.keyPem + pki_.Root().certPem);
  ASSERT_EQ(::chmod(dir_.File("client+root.pem").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string pairFile;
    std::vector<std::string> caFiles;
    // An intermediate is a CA certificate but is issued by another, so it adds nothing. Roots from
    // the CA files and from the pair file add up: 1 + 1 = 2 in the last case.
    std::size_t roots;
  } const cases[] = {
      {"no CA at all", client_.certPath, {}, 0},
      {"only an intermediate in a CA file", client_.certPath, {inter.certPath}, 0},
      {"root in a CA file", client_.certPath, {pki_.Root().certPath}, 1},
      {"root in the pair file", dir_.File("client+root.pem"), {}, 1},
      {"roots in both", dir_.File("client+root.pem"), {other.Root().certPath}, 2},
  };
  for (const auto& c : cases) {
    TlsClient config = clientConfig(c.caFiles);
    (*config.Certs)[0] = TlsCertPair{c.pairFile, client_.keyPath};
    EXPECT_EQ(build(config).RootCount(), c.roots) << c.name;
  }
}

TEST_F(SettingsTest, LoadingErrorsGiveNoSettings) {
  // The pair file holds nothing but a CA certificate, which leaves no client certificate to
  // present.
  TlsClient noCert = clientConfig();
  (*noCert.Certs)[0] = TlsCertPair{pki_.Root().certPath, std::nullopt};
  auto result = ToTlsConfig(noCert, uriOf("tcp://localhost:1"));
  EXPECT_FALSE(result.settings.has_value());
  EXPECT_EQ(result.status.error(), ErrNoCert);

  TlsClient badCa = clientConfig(std::vector<std::string>{dir_.File("missing-ca.pem")});
  result = ToTlsConfig(badCa, uriOf("tcp://localhost:1"));
  EXPECT_FALSE(result.settings.has_value());
  EXPECT_EQ(result.status.error().Text(), "open " + dir_.File("missing-ca.pem") + ": No such file or directory");

  // Roots are still collected when the server is not verified, and still fail.
  badCa.AllowInvalid = true;
  EXPECT_FALSE(ToTlsConfig(badCa, uriOf("tcp://localhost:1")).status.ok());
}

TEST_F(SettingsTest, VerificationChecksChainNameAndAddress) {
  Pki other(dir_.Path(), "other-root");
  const Identity untrusted = other.Server("untrusted");
  // The names and address match the ones used in the handshake, so the expiry date is the only
  // thing left to fail on.
  test::CertOptions expiredOptions;
  expiredOptions.dnsNames = {"localhost"};
  expiredOptions.ipAddresses = {"127.0.0.1"};
  expiredOptions.expired = true;
  const Identity expired = pki_.Issue("expired", expiredOptions);
  const Identity cnOnly = pki_.Server("localhost", {}, {});  // the name only in the subject's CN
  const Identity dnsOnly = pki_.Server("dns-only", {"localhost"}, {});
  const Identity inter = pki_.Intermediate("inter");
  // The client trusts only the root, so this chain can be completed only with the intermediate
  // that startServer makes the server send.
  const Identity viaInter = pki_.Server("via-inter", {"localhost"}, {"127.0.0.1"}, &inter);

  // `failure` is what the failed handshake reports; null when it must succeed.
  struct Case {
    const char* what;
    const Identity* serverCert;
    // The name to verify, not the address to connect to: every case connects to 127.0.0.1.
    std::string name;
    bool allowInvalid;
    const char* failure;
  } const cases[] = {
      {"DNS name in the certificate", &server_, "localhost", false, nullptr},
      {"DNS name in another case", &server_, "LOCALHOST", false, nullptr},
      {"fully qualified DNS name, trailing dot", &server_, "localhost.", false, nullptr},
      {"wrong fully qualified DNS name", &server_, "collector.example.", false, "hostname mismatch"},
      {"IP address in the certificate", &server_, "127.0.0.1", false, nullptr},
      {"bracketed address", &server_, "[127.0.0.1]", false, nullptr},
      {"chain through an intermediate", &viaInter, "localhost", false, nullptr},
      {"wrong DNS name", &server_, "collector.example", false, "hostname mismatch"},
      {"wrong IP address", &server_, "127.0.0.2", false, "IP address mismatch"},
      {"address where only the DNS name is certified", &dnsOnly, "127.0.0.1", false, "IP address mismatch"},
      {"name only in the common name", &cnOnly, "localhost", false, "hostname mismatch"},
      {"untrusted CA", &untrusted, "localhost", false, "unable to get local issuer certificate"},
      {"expired certificate", &expired, "localhost", false, "certificate has expired"},
      {"no name to check", &server_, "", false, "no server name"},
      {"wrong name, not verified", &server_, "collector.example", true, nullptr},
      {"untrusted CA, not verified", &untrusted, "localhost", true, nullptr},
      {"expired, not verified", &expired, "", true, nullptr},
  };
  for (const auto& c : cases) {
    TlsClient config = clientConfig();
    config.AllowInvalid = c.allowInvalid;
    const TlsSettings settings = build(config);
    // Each case needs a fresh server, because s_server ends after one connection.
    auto server = startServer(*c.serverCert);
    const Outcome outcome = handshake(settings, "127.0.0.1", server->Port(), c.name);
    EXPECT_EQ(outcome.ok, c.failure == nullptr) << c.what << ": " << outcome.error << "\n" << server->Output();
    if (c.failure != nullptr) {
      EXPECT_THAT(outcome.error, HasSubstr(c.failure)) << c.what;
    }
  }
}

TEST_F(SettingsTest, IpV6AddressIsCheckedAgainstIpSans) {
  // Binding to ::1 with port 0 shows whether the host has an IPv6 loopback. If the socket itself
  // cannot be made, bind fails on the bad descriptor and the test is skipped as well.
  auto probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  const bool haveV6 = ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(probe);
  if (!haveV6) GTEST_SKIP() << "no IPv6 loopback";

  TlsClient config = clientConfig();
  const TlsSettings settings = build(config, "tcp://[::1]:44333");
  ASSERT_EQ(settings.ServerName(), "::1");
  // s_server needs the brackets to tell the address from the port, while handshake takes the bare
  // literal.
  auto good = startServer(server_, {}, "[::1]");
  EXPECT_TRUE(handshake(settings, "::1", good->Port(), settings.ServerName()).ok) << good->Output();
  good.reset();
  // Same trusted CA, but ::1 is not among its addresses, so only the address check can refuse it.
  const Identity v4Only = pki_.Server("v4-only", {"localhost"}, {"127.0.0.1"});
  auto bad = startServer(v4Only, {}, "[::1]");
  EXPECT_FALSE(handshake(settings, "::1", bad->Port(), settings.ServerName()).ok);
}

TEST_F(SettingsTest, ServerNameIndicationOnlyForDnsNames) {
  TlsClient config = clientConfig();
  config.AllowInvalid = true;  // SNI is sent whether or not the server is verified
  for (bool verify : {false, true}) {
    config.AllowInvalid = !verify;
    const TlsSettings settings = build(config);
    struct Case {
      std::string name;
      // Null when no name may be sent. Server name indication carries DNS names without a trailing
      // dot and no address literals, so "collector.example." loses its dot and "127.0.0.1." still
      // counts as an address.
      const char* sni;
    } const cases[] = {{"collector.example", "collector.example"},
                       {"collector.example.", "collector.example"},
                       {"127.0.0.1", nullptr},
                       {"127.0.0.1.", nullptr},
                       {"::1", nullptr},
                       {"[::1]", nullptr}};
    for (const auto& c : cases) {
      SSL* ssl = SSL_new(settings.Context());
      ASSERT_TRUE(settings.PrepareConnection(ssl, c.name).ok()) << c.name;
      // No connection is needed: before the handshake, a client's SSL object returns the name that
      // was set on it.
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      if (c.sni == nullptr) {
        EXPECT_EQ(sni, nullptr) << c.name;
      } else {
        ASSERT_NE(sni, nullptr) << c.name;
        EXPECT_STREQ(sni, c.sni);
      }
      SSL_free(ssl);
    }
    // A name that is not ASCII is refused, and nothing is set for SNI.
    SSL* ssl = SSL_new(settings.Context());
    const Status refused = settings.PrepareConnection(ssl, "bücher.test");
    // Asks for the error text only if there is an error; a name wrongly accepted shows up as "ok"
    // in the comparison.
    EXPECT_EQ(refused.ok() ? "ok" : refused.error().Text(),
              "tls: the server name \"bücher.test\" is not ASCII: write an internationalised name as its A-label "
              "(xn--...)");
    EXPECT_EQ(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name), nullptr);
    SSL_free(ssl);
  }
}

TEST_F(SettingsTest, SystemTrustStoreWhenNoRootIsConfigured) {
  // OpenSSL's default paths follow SSL_CERT_FILE and SSL_CERT_DIR, which stand
  // in for the host's trust store here.
  ScopedEnv certDir("SSL_CERT_DIR", dir_.File("no-such-dir"));
  Pki other(dir_.Path(), "other-root");
  auto server = startServer(server_);
  {
    ScopedEnv certFile("SSL_CERT_FILE", pki_.Root().certPath);
    TlsClient config = clientConfig(std::vector<std::string>{});
    const TlsSettings settings = build(config);
    // Counts configured roots only; those from the system store are not included.
    EXPECT_EQ(settings.RootCount(), 0u);
    EXPECT_TRUE(handshake(settings, "127.0.0.1", server->Port(), "localhost").ok);
  }
  // The first server ended with its one connection, so the second half needs another.
  server = startServer(server_);
  {
    // A configured root replaces the system store entirely.
    ScopedEnv certFile("SSL_CERT_FILE", pki_.Root().certPath);
    // The server's own root is still reachable through SSL_CERT_FILE, so the handshake can fail
    // only if that store is left out.
    TlsClient config = clientConfig(std::vector<std::string>{other.Root().certPath});
    const TlsSettings settings = build(config);
    EXPECT_EQ(settings.RootCount(), 1u);
    EXPECT_FALSE(handshake(settings, "127.0.0.1", server->Port(), "localhost").ok);
  }
}

TEST_F(SettingsTest, OnlyTls13IsSpoken) {
  TlsClient config = clientConfig();
  const TlsSettings settings = build(config);
  // Started directly, because startServer would pass -tls1_3.
  SServer server(dir_.Path(), "127.0.0.1",
                 {"-tls1_2", "-cert", server_.chainPath, "-key", server_.keyPath, "-CAfile", pki_.Root().certPath});
  const Outcome outcome = handshake(settings, "127.0.0.1", server.Port(), "localhost");
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(outcome.error, HasSubstr("protocol version"));
}

TEST_F(SettingsTest, ClientCertificateChosenByTheServersCaList) {
  Pki other(dir_.Path(), "other-root");
  const Identity foreign = other.Client("foreign");
  const Identity inter = pki_.Intermediate("inter");
  const Identity mine = pki_.Client("mine", &inter);
  // A CA listed before the leaf: the leaf is still presented first.
  WriteFile(dir_.File("mine.pem"), inter.certPem + mine.certPem);
  TlsClient config = clientConfig();
  // The foreign pair comes first, so sending "mine" proves a choice by the server's CA list and
  // not by position.
  config.Certs = std::vector<std::optional<TlsCertPair>>{pairOf(foreign), TlsCertPair{dir_.File("mine.pem"), mine.keyPath}};
  const TlsSettings settings = build(config);
  ASSERT_EQ(settings.ClientCertCount(), 2u);

  // Makes the server refuse a certificate it cannot verify. It knows only the root, so success
  // also shows that the client sent the intermediate along with its leaf.
  auto server = startServer(server_, {"-verify_return_error"});
  const Outcome chosen = handshake(settings, "127.0.0.1", server->Port(), "localhost");
  ASSERT_TRUE(chosen.ok) << chosen.error << "\n" << server->Output();
  EXPECT_THAT(chosen.page, HasSubstr("Subject: O=QUORL Test PKI, CN=mine"));

  // When no entry fits the server's list, the first one is sent anyway.
  Pki third(dir_.Path(), "third-root");
  // This server announces a CA that issued neither pair. It runs without -verify_return_error, so
  // it still answers and its page shows which certificate arrived.
  server = std::make_unique<SServer>(
      dir_.Path(), "127.0.0.1",
      std::vector<std::string>{"-tls1_3", "-Verify", "1", "-cert", server_.chainPath, "-key", server_.keyPath,
                               "-CAfile", third.Root().certPath});
  const Outcome fallback = handshake(settings, "127.0.0.1", server->Port(), "localhost");
  ASSERT_TRUE(fallback.ok) << fallback.error << "\n" << server->Output();
  EXPECT_THAT(fallback.page, HasSubstr("Subject: O=QUORL Test PKI, CN=foreign"));
}

TEST_F(SettingsTest, ClientCertificateChosenByTheServersSignatureAlgorithms) {
  // Two pairs from the same CA, so the CA list cannot tell them apart.
  test::CertOptions rsaOptions;
  rsaOptions.usage = test::Usage::Client;
  rsaOptions.keyAlgo = test::KeyAlgo::Rsa2048;
  const Identity rsa = pki_.Issue("rsa-client", rsaOptions);
  const Identity ec = pki_.Client("ec-client");
  struct Case {
    const char* what;
    std::vector<TlsCertPair> pairs;
    const char* serverSigalgs;
    // When the server accepts both kinds, as in the last case, the configured order decides and
    // the RSA pair is sent.
    const char* sent;  // the subject the server saw
  } const cases[] = {
      {"ECDSA only, RSA pair first", {pairOf(rsa), pairOf(ec)}, "ECDSA+SHA256:ECDSA+SHA384", "CN=ec-client"},
      {"RSA-PSS only, EC pair first", {pairOf(ec), pairOf(rsa)}, "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384",
       "CN=rsa-client"},
      {"both, order kept", {pairOf(rsa), pairOf(ec)}, "ECDSA+SHA256:rsa_pss_rsae_sha256", "CN=rsa-client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsClient config = clientConfig();
    config.Certs = std::vector<std::optional<TlsCertPair>>(c.pairs.begin(), c.pairs.end());
    const TlsSettings settings = build(config);
    // -client_sigalgs limits the signature algorithms the server accepts from the client, not
    // those it signs with itself.
    auto server = startServer(server_, {"-verify_return_error", "-client_sigalgs", c.serverSigalgs});
    const Outcome outcome = handshake(settings, "127.0.0.1", server->Port(), "localhost");
    ASSERT_TRUE(outcome.ok) << outcome.error << "\n" << server->Output();
    EXPECT_THAT(outcome.page, HasSubstr(std::string("Subject: O=QUORL Test PKI, ") + c.sent));
  }

  // A server that takes no algorithm the only pair can sign with gets no
  // certificate, and refuses the client itself.
  TlsClient config = clientConfig();
  config.Certs = std::vector<std::optional<TlsCertPair>>{pairOf(rsa)};
  const TlsSettings settings = build(config);
  auto server = startServer(server_, {"-verify_return_error", "-client_sigalgs", "ECDSA+SHA256"});
  const Outcome outcome = handshake(settings, "127.0.0.1", server->Port(), "localhost");
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(server->OutputAtExit(), HasSubstr("peer did not return a certificate"));
}

TEST_F(SettingsTest, KeyLogHoldsTheSessionSecretsInNssFormat) {
  const std::string keylog = dir_.File("keys.log");
  const std::string serverLog = dir_.File("server-keys.log");
  // Must be set before build, since the settings open the log then; the checks below find the file
  // in place before any handshake.
  ScopedEnv env("SSLKEYLOGFILE", keylog);
  TlsClient config = clientConfig();
  const TlsSettings settings = build(config);
  EXPECT_TRUE(settings.KeyLogActive());
  struct stat st {};
  ASSERT_EQ(::stat(keylog.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits together with setuid, setgid
  // and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  auto server = startServer(server_, {"-keylogfile", serverLog});
  const Outcome outcome = handshake(settings, "127.0.0.1", server->Port(), "localhost");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  // Ends and reaps the server, so nothing more is written to its log while it is read below.
  server->Kill();

  std::set<std::string> labels;
  std::set<std::string> ours;
  std::istringstream in(ReadFile(keylog));
  for (std::string l; std::getline(in, l);) {
    // NSS format: a label, the client random and the secret, in lower-case hex.
    std::istringstream fields(l);
    std::string label;
    std::string random;
    std::string secret;
    std::string extra;
    fields >> label >> random >> secret;
    EXPECT_FALSE(fields >> extra) << l;
    // Only one connection was made with these settings, so every line must carry its client
    // random.
    EXPECT_EQ(random, outcome.clientRandomHex) << l;
    // 64 hex digits are the 32 bytes of a SHA-256 secret; a cipher suite with SHA-384 gives 96.
    EXPECT_TRUE(secret.size() >= 64 && secret.find_first_not_of("0123456789abcdef") == std::string::npos) << l;
    EXPECT_EQ(label.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789"), std::string::npos) << l;
    labels.insert(label);
    ours.insert(l);
  }
  for (const char* label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                            "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"}) {
    EXPECT_TRUE(labels.count(label)) << label;
  }
  // The server derived the same secrets.
  std::istringstream theirs(ReadFile(serverLog));
  // Compares whole lines, in one direction: each secret the server logged must be in the client's
  // log, while extra client lines are allowed. Lines starting with # are comments in this format.
  for (std::string l; std::getline(theirs, l);) {
    if (l.empty() || l[0] == '#') continue;
    EXPECT_TRUE(ours.count(l)) << l;
  }
}

// The secrets go only to the key log's owner, whatever mode the file had.
TEST_F(SettingsTest, ExistingKeyLogIsTruncatedAndMadePrivate) {
  const std::string keylog = dir_.File("keys.log");
  // 0644 has to be narrowed, 0600 kept, and 0400 widened, although its owner has no write
  // permission at first.
  for (const mode_t mode : {0644, 0600, 0400}) {
    WriteFile(keylog, "old secrets\n");
    // Sets the mode outright, so neither the umask nor the mode left by the previous pass matters.
    ASSERT_EQ(::chmod(keylog.c_str(), mode), 0);
    ScopedEnv env("SSLKEYLOGFILE", keylog);
    TlsClient config = clientConfig();
    const TlsSettings settings = build(config);
    EXPECT_TRUE(settings.KeyLogActive());
    EXPECT_EQ(settings.KeyLogPath(), keylog);
    struct stat st {};
    ASSERT_EQ(::stat(keylog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mode;
    EXPECT_EQ(st.st_size, 0);
  }
}

// Unlike a missing certificate or CA file, a key log that cannot be opened leaves the settings
// usable: the error and the settings come back together, with logging off.
TEST_F(SettingsTest, KeyLogFailureStillReturnsTheSettings) {
  struct Case {
    std::string value;
    std::string error;
  } const cases[] = {
      {"", "empty path"},
      {dir_.File("missing/keys.log"), "open " + dir_.File("missing/keys.log") + ": No such file or directory"},
      {dir_.Path(), "open " + dir_.Path() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    // A variable that is set but empty is an error, not the same as one that is unset.
    ScopedEnv env("SSLKEYLOGFILE", c.value);
    TlsClient config = clientConfig();
    config.ServerCertName = "collector";
    auto result = ToTlsConfig(config, uriOf("tcp://localhost:44333"));
    EXPECT_EQ(result.status.error().Text(), c.error) << c.value;
    ASSERT_TRUE(result.settings.has_value()) << c.value;
    EXPECT_FALSE(result.settings->KeyLogActive());
    EXPECT_EQ(result.settings->ClientCertCount(), 1u);
  }
}

}  // namespace
}  // namespace quorl::tls
