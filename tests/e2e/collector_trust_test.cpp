// Whom the built agent trusts, against the reference collector: collector
// certificates revoked by a CRL in the CA files, certificates whose key usage
// or strength the agent must refuse whatever OpenSSL's configuration says, and
// the warnings each run gives when trust is widened. The certificates and CRLs
// that the test PKI does not make are made with the openssl command.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/peers.hpp"
#include "support/pki.hpp"

#include "e2e/e2e_support.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;

void RunOpenssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = RunProcess(argv);
  if (r.status != 0) throw std::runtime_error("openssl " + args.at(0) + " failed: " + r.err);
}

class CollectorTrustTest : public ::testing::Test {
 protected:
  CollectorTrustTest() : pki_(dir_.Path()), server_(pki_.Server("server")), client_(pki_.Client("client")) {
    std::filesystem::create_directory(dir_.File("run"));
    std::filesystem::create_directory(dir_.File("reports"));
  }

  // Writes the agent's configuration: the test client, the given CA files and
  // `extra` members.
  void WriteConfig(const std::vector<std::string>& caFiles, const std::string& extra = "") {
    std::string cas;
    for (const auto& f : caFiles) cas += (cas.empty() ? "\"" : ",\"") + f + "\"";
    WriteFile(dir_.File("client.json"), R"({"certs":[{"cert":")" + client_.certPath + R"(","key":")" + client_.keyPath +
                                            R"("}],"ca_certs":[)" + cas + "]" + extra + "}");
  }

  AgentRun Agent(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all{"-c" + dir_.File("client.json"), "-ltest:///default", "-nhv-one"};
    all.insert(all.end(), args.begin(), args.end());
    // Each run's records alone: the log file is shared by the runs of a test.
    std::filesystem::remove(dir_.File("run/quorl_agent.log"));
    return RunAgent(all, dir_.File("run"), env);
  }

  // Starts the collector with the given certificate and key, and `env` set
  // for it, and returns its URI.
  std::string StartCollector(const std::string& cert, const std::string& key,
                             const std::vector<std::string>& env = {}) {
    // Each collector writes files of its own, so that an earlier one's port is never read.
    collector_.reset();
    collector_ =
        std::make_unique<ReferenceCollector>(CollectorOptions{.cert = cert,
                                                              .key = key,
                                                              .ca = pki_.Root().certPath,
                                                              .reports = dir_.File("reports"),
                                                              .extra = {"--timeout", "10"},
                                                              .env = env,
                                                              .name = "collector-" + std::to_string(++collectors_)},
                                             dir_.Path());
    return collector_->Uri();
  }

  std::size_t StoredReports() const { return collector_->Reports().size(); }

  // A collector certificate for localhost and 127.0.0.1 made with the openssl
  // command and signed by the test root with `digest`. `newkey` is the key
  // request ("ec" or "rsa:1024"); `keyUsage` is the extension's value, or
  // empty for a certificate without one.
  std::pair<std::string, std::string> CliCollectorCert(const std::string& name, const std::string& newkey,
                                                       const std::string& digest, const std::string& keyUsage) {
    const std::string base = dir_.File(name);
    std::vector<std::string> req{"req",
                                 "-new",
                                 "-nodes",
                                 "-newkey",
                                 newkey,
                                 "-keyout",
                                 base + ".key",
                                 "-out",
                                 base + ".csr",
                                 "-subj",
                                 "/O=QUORL Test PKI/CN=" + name};
    if (newkey == "ec") req.insert(req.begin() + 5, {"-pkeyopt", "ec_paramgen_curve:P-256"});
    RunOpenssl(req);
    std::string ext =
        "basicConstraints=critical,CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
        "extendedKeyUsage=serverAuth\n";
    if (!keyUsage.empty()) ext += "keyUsage=critical," + keyUsage + "\n";
    WriteFile(base + ".ext", ext);
    RunOpenssl({"x509", "-req", "-in", base + ".csr", "-CA", pki_.Root().certPath, "-CAkey", pki_.Root().keyPath,
                "-set_serial", std::to_string(1000 + ++cliSerial_), "-days", "30", "-" + digest, "-extfile",
                base + ".ext", "-out", base + ".crt"});
    return {base + ".crt", base + ".key"};
  }

  ScopedTempDir dir_;
  Pki pki_;
  Identity server_;
  Identity client_;
  std::unique_ptr<ReferenceCollector> collector_;
  int collectors_ = 0;
  int cliSerial_ = 0;
};

// A CA kept with `openssl ca`: its database of revoked certificates, and the
// CRLs it issues.
class CrlIssuer {
 public:
  CrlIssuer(const std::string& dir, const Identity& ca) : dir_(dir), ca_(ca) {
    std::filesystem::create_directory(dir_);
    WriteFile(dir_ + "/index.txt", "");
    WriteFile(dir_ + "/crlnumber", "01\n");
    WriteFile(dir_ + "/ca.cnf", "[ca]\ndefault_ca = ca_default\n[ca_default]\ndatabase = " + dir_ +
                                    "/index.txt\ncrlnumber = " + dir_ +
                                    "/crlnumber\ndefault_md = sha256\n"
                                    "default_crl_days = 30\n");
  }
  void Revoke(const std::string& certPath) { RunOpenssl(Command({"-revoke", certPath})); }
  // A CRL of what is revoked so far, with the times given ("YYYYMMDDHHMMSSZ")
  // or, by default, valid from now for 30 days.
  std::string Crl(const std::string& name, const std::string& lastUpdate = "", const std::string& nextUpdate = "") {
    const std::string path = dir_ + "/" + name + ".crl";
    std::vector<std::string> args{"-gencrl", "-out", path};
    if (!lastUpdate.empty()) args.insert(args.end(), {"-crl_lastupdate", lastUpdate, "-crl_nextupdate", nextUpdate});
    RunOpenssl(Command(args));
    // As an operator installs it, whatever the umask: the agent refuses a CA
    // file that its group can write.
    if (::chmod(path.c_str(), 0644) != 0) throw std::runtime_error("cannot chmod " + path);
    return path;
  }

 private:
  std::vector<std::string> Command(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"ca",       "-batch",    "-config", dir_ + "/ca.cnf",
                                 "-keyfile", ca_.keyPath, "-cert",   ca_.certPath};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  std::string dir_;
  const Identity& ca_;
};

// The collector's certificate checked against the CRLs of the CA files: a
// revoked one fails the handshake with OpenSSL's message and gets no frame.
// Once a CRL is present, the check fails closed: a CRL past its next update,
// and an issuer without a CRL, fail as well.
TEST_F(CollectorTrustTest, RevocationFromCrlsInTheCaFiles) {
  CrlIssuer root(dir_.File("root-ca"), pki_.Root());
  const std::string none = root.Crl("none-revoked");
  const std::string expired = root.Crl("expired", "20200101000000Z", "20200201000000Z");
  root.Revoke(server_.certPath);
  const std::string revoked = root.Crl("server-revoked");
  WriteFile(dir_.File("root+revoked.pem"), pki_.Root().certPem + ReadFile(revoked));
  std::filesystem::create_directory(dir_.File("other"));
  Pki other(dir_.File("other"), "other-root");
  const std::string otherCrl = CrlIssuer(dir_.File("other-ca"), other.Root()).Crl("other");

  const std::string uri = StartCollector(server_.chainPath, server_.keyPath);
  const std::string rootPath = pki_.Root().certPath;
  struct Case {
    const char* name;
    std::vector<std::string> caFiles;
    const char* verifyError;  // null: delivered
  } const cases[] = {
      {"no CRL", {rootPath}, nullptr},
      {"a CRL that does not list the collector", {rootPath, none}, nullptr},
      {"the collector revoked", {rootPath, revoked}, "certificate revoked"},
      {"the collector revoked, CRL in the root's file", {dir_.File("root+revoked.pem")}, "certificate revoked"},
      {"a CRL past its next update", {rootPath, expired}, "CRL has expired"},
      {"a CRL of another CA only", {rootPath, otherCrl}, "unable to get certificate CRL"},
  };
  std::size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.caFiles);
    const AgentRun run = Agent({"-u", uri});
    if (c.verifyError == nullptr) {
      EXPECT_EQ(run.result.status, 0) << run.result.err << run.log;
      EXPECT_EQ(StoredReports(), ++stored);
      EXPECT_EQ(run.log.find("[WARNING]"), std::string::npos) << run.log;
      continue;
    }
    EXPECT_EQ(run.result.status, 2);
    const std::regex refused(R"(\[ERROR\] main: Received error connecting to server: handshake tcp [0-9.:]+->)"
                             R"(127\.0\.0\.1:\d+: error:0A000086:SSL routines::certificate verify failed \()" +
                             std::string(c.verifyError) + "\\)\n");
    EXPECT_TRUE(std::regex_search(run.log, refused)) << run.log;
    EXPECT_EQ(StoredReports(), stored);
  }
}

// A collector certificate whose key usage leaves out digitalSignature cannot
// sign the handshake, and is refused; one without the extension may be used
// for anything.
TEST_F(CollectorTrustTest, CollectorKeyUsageMustAllowSignatures) {
  WriteConfig({pki_.Root().certPath});
  struct Case {
    const char* name;
    const char* keyUsage;
    int status;
  } const cases[] = {
      {"digitalSignature", "digitalSignature", 0},
      {"keyAgreement only", "keyAgreement", 2},
      {"no key usage extension", "", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [cert, key] = CliCollectorCert("ku" + std::to_string(++n), "ec", "sha256", c.keyUsage);
    const std::string uri = StartCollector(cert, key);
    const AgentRun run = Agent({"-u", uri});
    EXPECT_EQ(run.result.status, c.status) << run.result.err;
    EXPECT_EQ(StoredReports(), c.status == 0 ? 1u : 0u);
    if (c.status != 0) {
      EXPECT_NE(run.log.find("certificate verify failed (key usage does not include digital signature)\n"),
                std::string::npos)
          << run.log;
    }
    std::filesystem::remove_all(dir_.File("reports"));
    std::filesystem::create_directory(dir_.File("reports"));
  }
}

// An OpenSSL configuration that lowers the security level to 0 lets a plain
// OpenSSL client, and the collector itself, use an RSA-1024 key and a SHA-1
// signature; the agent sets level 2 itself and refuses both.
TEST_F(CollectorTrustTest, SecurityLevelTwoWhateverOpensslConfSays) {
  const std::string conf = dir_.File("level0.cnf");
  WriteFile(conf,
            "openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n[ssl_sect]\n"
            "system_default = system_default_sect\n[system_default_sect]\nCipherString = DEFAULT@SECLEVEL=0\n");
  const std::string level0 = "OPENSSL_CONF=" + conf;
  WriteConfig({pki_.Root().certPath});
  struct Case {
    const char* name;
    std::string newkey;
    std::string digest;
    const char* verifyError;  // null: delivered
  } const cases[] = {
      {"RSA-2048 signed with SHA-256", "rsa:2048", "sha256", nullptr},
      {"RSA-1024", "rsa:1024", "sha256", "EE certificate key too weak"},
      {"signed with SHA-1", "ec", "sha1", "CA signature digest algorithm too weak"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [cert, key] = CliCollectorCert("weak" + std::to_string(++n), c.newkey, c.digest, "digitalSignature");
    const std::string uri = StartCollector(cert, key, {level0});
    // Under the same configuration a plain OpenSSL client verifies the collector.
    const std::vector<std::string> sClientEnv{level0};
    const ProcessResult sClient = RunProcess(
        {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(collector_->Port()), "-tls1_3",
         "-CAfile", pki_.Root().certPath, "-verify_return_error", "-cert", client_.certPath, "-key", client_.keyPath},
        &sClientEnv);
    EXPECT_NE(sClient.out.find("Verify return code: 0 (ok)"), std::string::npos) << sClient.out << sClient.err;

    const AgentRun run = Agent({"-u", uri}, {level0});
    if (c.verifyError == nullptr) {
      EXPECT_EQ(run.result.status, 0) << run.result.err;
      EXPECT_EQ(StoredReports(), 1u);
    } else {
      EXPECT_EQ(run.result.status, 2);
      EXPECT_NE(run.log.find("certificate verify failed (" + std::string(c.verifyError) + ")\n"), std::string::npos)
          << run.log;
      EXPECT_EQ(StoredReports(), 0u);
    }
    std::filesystem::remove_all(dir_.File("reports"));
    std::filesystem::create_directory(dir_.File("reports"));
  }
}

// One warning on every run when the collector is not verified, or is verified
// against the system trust store because the configuration's files hold no
// root. A configuration with a root gives none.
TEST_F(CollectorTrustTest, WideningTrustIsWarnedOnEveryRun) {
  const Identity inter = pki_.Intermediate("inter");
  const std::string noVerify =
      "[WARNING] main: AllowInvalid is set: the collector's certificate and name are not verified.\n";
  const std::string systemStore =
      "[WARNING] main: The TLS configuration's files hold no root CA certificate: the collector's certificate is "
      "verified against the system trust store.\n";
  struct Case {
    const char* name;
    std::vector<std::string> caFiles;
    std::string extra;
    std::string warning;  // empty: none
  } const cases[] = {
      {"a root in the CA files", {pki_.Root().certPath}, "", ""},
      {"verification off", {pki_.Root().certPath}, R"(,"allow_invalid":true)", noVerify},
      {"only an intermediate in the CA files", {inter.certPath}, "", systemStore},
      {"no CA files", {}, "", systemStore},
      {"no CA files, verification off", {}, R"(,"allow_invalid":true)", noVerify},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.caFiles, c.extra);
    for (int i = 0; i < 2; ++i) {
      const AgentRun run = Agent({"-D"});
      ASSERT_EQ(run.result.status, 0) << run.result.err;
      EXPECT_EQ(CountOf(run.log, "[WARNING]"), c.warning.empty() ? 0u : 1u) << run.log;
      if (!c.warning.empty()) {
        EXPECT_EQ(CountOf(run.log, c.warning), 1u) << run.log;
      }
    }
  }
}

}  // namespace
}  // namespace quorl::test
