// Loading client certificates, keys and CA certificates from PEM files made by
// a throwaway PKI.

#include "tls/certs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/pki.hpp"
#include "support/test_support.hpp"
#include "tls/pem.hpp"

namespace quorl::tls {
namespace {

using test::CertOptions;
using test::Identity;
using test::KeyAlgo;
using test::KeyFormat;
using test::Pki;
using test::ReadFile;
using test::ScopedTempDir;
using test::WriteFile;
using ::testing::HasSubstr;

std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The DER of every certificate of an entry in the order the handshake sends
// them: the leaf, then the others.
std::vector<std::string> sentOf(const ClientCert& entry) {
  std::vector<std::string> out{derOf(entry.leaf.get())};
  for (const X509Ptr& other : entry.others) out.push_back(derOf(other.get()));
  return out;
}

std::string withoutFinalNewline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A PEM block of `type` around `bytes`, in 64-column lines.
std::string pemBlock(const std::string& type, const std::string& bytes) {
  std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::string out = "-----BEGIN " + type + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

// Each load below is a run of its own, with the whole budget.
Result<LoadedCerts> loadPairs(const TlsCommon& common) {
  TlsFilesBudget budget;
  return getCerts(common, budget);
}

Result<std::vector<X509Ptr>> loadCas(const std::vector<std::string>& paths) {
  TlsFilesBudget budget;
  return parseCaPems(paths, budget);
}

TlsCommon commonOf(std::vector<std::optional<TlsCertPair>> pairs) {
  TlsCommon common;
  common.Certs = std::move(pairs);
  return common;
}

TlsCertPair pairOf(std::string cert, std::optional<std::string> key = std::nullopt) {
  return TlsCertPair{std::move(cert), std::move(key)};
}

class CertsTest : public ::testing::Test {
 protected:
  // Writes a file readable by its owner only, since most of these files hold
  // a key and keys that others can read are refused.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_.File(name);
    WriteFile(path, content);
    ::chmod(path.c_str(), 0600);
    return path;
  }

  ScopedTempDir dir_;
  Pki pki_{dir_.Path()};
};

TEST_F(CertsTest, LeafAndKeyInOneFileYieldOneEntryAndResolvedPathIsReturned) {
  const Identity client = pki_.Client("client");
  write("both.pem", client.certPem + client.keyPem);
  auto common = commonOf({pairOf(dir_.Path() + "//./both.pem")});

  auto loaded = loadPairs(common);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  ASSERT_EQ(loaded->certs.size(), 1u);
  const ClientCert& entry = loaded->certs[0];
  EXPECT_EQ(sentOf(entry), std::vector<std::string>{client.certDer});
  EXPECT_EQ(EVP_PKEY_eq(entry.key.get(), X509_get0_pubkey(entry.leaf.get())), 1);
  EXPECT_TRUE(loaded->roots.empty());
  ASSERT_EQ(loaded->pairs.size(), 1u);
  EXPECT_EQ(loaded->pairs[0].Certificate, dir_.File("both.pem"));
  EXPECT_FALSE(loaded->pairs[0].Key.has_value());
  // The configuration itself keeps the path as written.
  EXPECT_EQ((*common.Certs)[0]->Certificate, dir_.Path() + "//./both.pem");
}

TEST_F(CertsTest, SeparateKeyFileAfterCertificateWithoutFinalNewline) {
  const Identity client = pki_.Client("client");
  const auto cert = write("c.pem", withoutFinalNewline(client.certPem));
  const auto key = write("k.pem", withoutFinalNewline(client.keyPem));
  auto common = commonOf({pairOf(cert, dir_.Path() + "/sub/../k.pem")});

  auto loaded = loadPairs(common);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  ASSERT_EQ(loaded->certs.size(), 1u);
  ASSERT_EQ(loaded->pairs.size(), 1u);
  EXPECT_EQ(loaded->pairs[0].Key, key);
}

TEST_F(CertsTest, EmptyKeyPathMeansNoKeyFile) {
  const Identity client = pki_.Client("client");
  auto common = commonOf({pairOf(write("both.pem", client.certPem + client.keyPem), std::string())});
  auto loaded = loadPairs(common);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(*(*common.Certs)[0]->Key, "");
}

// What usable pairs give: each entry's certificates in the order the
// handshake sends them (the leaf first, even when the file lists a CA
// certificate before it; the others in the file's order), its key, and the
// self-issued CA certificates met in the files, which are root candidates.
// Each case states only what it looks at.
TEST_F(CertsTest, UsablePairsGiveTheirEntriesAndRootCandidates) {
  const Identity& root = pki_.Root();
  const Identity inter = pki_.Intermediate("inter");
  const Identity chained = pki_.Client("chained", &inter);
  const Identity client = pki_.Client("client");
  const Identity first = pki_.Client("first");
  const Identity second = pki_.Client("second");
  CertOptions negativeSerial;
  negativeSerial.serial = -42;
  const Identity negative = pki_.Issue("negative", negativeSerial);
  CertOptions noBasicConstraints;
  noBasicConstraints.basicConstraints = false;
  const Identity self = pki_.SelfSigned("self", noBasicConstraints);
  struct Case {
    const char* name;
    std::vector<std::optional<TlsCertPair>> pairs{};
    std::optional<std::size_t> entries{};             // how many entries; absent: not looked at
    std::vector<std::string> sent{};                  // the first entry's certificates as sent; empty: not looked at
    std::vector<std::string> leaves{};                // the leaves of the first entries, in order
    bool ownKey = false;                              // the first entry's key belongs to its leaf
    std::optional<std::vector<std::string>> roots{};  // absent: not looked at
  } const cases[] = {
      {.name = "a chain with an intermediate and the self-issued root",
       .pairs = {pairOf(write("chain.pem", chained.certPem + inter.certPem + root.certPem), chained.keyPath)},
       .entries = 1,
       .sent = {chained.certDer, inter.certDer, root.certDer},
       .roots = std::vector<std::string>{root.certDer}},
      {.name = "a CA certificate before the leaf",
       .pairs = {pairOf(write("ca-first.pem", root.certPem + client.certPem + inter.certPem), client.keyPath)},
       .sent = {client.certDer, root.certDer, inter.certDer}},
      {.name = "two leaves: both are sent, the later is the leaf",
       .pairs = {pairOf(write("two-leaves.pem", first.certPem + second.certPem), second.keyPath)},
       .sent = {second.certDer, first.certDer}},
      {.name = "two keys: the later wins",
       .pairs = {pairOf(write("two-keys.pem", second.certPem + first.keyPem + second.keyPem))},
       .ownKey = true},
      {.name = "an unusable pair keeps its root candidates when a later pair is usable",
       .pairs = {pairOf(write("ca.pem", root.certPem)), pairOf(client.certPath, client.keyPath)},
       .entries = 1,
       .roots = std::vector<std::string>{root.certDer}},
      {.name = "entries follow the pairs' order",
       .pairs = {pairOf(first.certPath, first.keyPath), pairOf(second.certPath, second.keyPath)},
       .entries = 2,
       .leaves = {first.certDer, second.certDer}},
      {.name = "a lower-case certificate type counts",
       .pairs = {pairOf(write("lower-case.pem", pemBlock("certificate", client.certDer) + client.keyPem))},
       .leaves = {client.certDer}},
      {.name = "a negative serial is accepted",
       .pairs = {pairOf(negative.certPath, negative.keyPath)},
       .leaves = {negative.certDer}},
      {.name = "self-signed without basic constraints is a leaf, not a root",
       .pairs = {pairOf(self.certPath, self.keyPath)},
       .leaves = {self.certDer},
       .roots = std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto common = commonOf(c.pairs);
    auto loaded = loadPairs(common);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
    const std::vector<ClientCert>& certs = loaded->certs;
    if (c.entries) {
      ASSERT_EQ(certs.size(), *c.entries);
    }
    if (!c.sent.empty()) {
      EXPECT_EQ(sentOf(certs.at(0)), c.sent);
    }
    for (std::size_t i = 0; i < c.leaves.size(); ++i) EXPECT_EQ(derOf(certs.at(i).leaf.get()), c.leaves[i]) << i;
    if (c.ownKey) {
      EXPECT_EQ(EVP_PKEY_eq(certs.at(0).key.get(), X509_get0_pubkey(certs.at(0).leaf.get())), 1);
    }
    if (c.roots) {
      ASSERT_EQ(loaded->roots.size(), c.roots->size());
      for (std::size_t i = 0; i < c.roots->size(); ++i) EXPECT_EQ(derOf(loaded->roots[i].get()), (*c.roots)[i]) << i;
    }
  }
}

// A block of a pair file that does not parse ends the load with OpenSSL's
// reason, even when a later block would do.
TEST_F(CertsTest, PairBlocksThatDoNotParseFail) {
  const Identity client = pki_.Client("client");  // an EC key
  std::vector<std::string> keyBlocks;
  static_cast<void>(ForEachPemBlock(client.KeyPem(KeyFormat::Traditional), [&keyBlocks](PemBlock& block) {
    keyBlocks.push_back(block.bytes);
    return OkStatus();
  }));
  const std::string sec1Der = keyBlocks.at(0);
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // a part of the error's text
  } const cases[] = {
      {"an unparsable key before a good one",
       client.certPem + pemBlock("PRIVATE KEY", "not a key at all") + client.keyPem, "routines"},
      {"a key block of the wrong algorithm", client.certPem + pemBlock("RSA PRIVATE KEY", sec1Der), "DECODER routines"},
      {"a certificate block before good ones", pemBlock("CERTIFICATE", "garbage") + client.certPem + client.keyPem,
       "asn1 encoding routines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto common = commonOf({pairOf(write("c.pem", c.content))});
    auto loaded = loadPairs(common);
    ASSERT_FALSE(loaded.ok());
    EXPECT_THAT(loaded.error().Text(), HasSubstr(c.error));
  }
}

// Each key form a pair file may hold, for both key algorithms.
TEST_F(CertsTest, KeyFormsAreParsed) {
  struct Case {
    KeyAlgo algo;
    KeyFormat format;
    std::string blockType;
  } const cases[] = {
      {KeyAlgo::EcP256, KeyFormat::Traditional, "EC PRIVATE KEY"},
      {KeyAlgo::Rsa2048, KeyFormat::Traditional, "RSA PRIVATE KEY"},
      {KeyAlgo::EcP256, KeyFormat::Pkcs8, "PRIVATE KEY"},
      {KeyAlgo::Rsa2048, KeyFormat::Pkcs8, "PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    CertOptions options;
    options.keyAlgo = c.algo;
    const Identity client = pki_.Issue("client", options);
    const std::string key = client.KeyPem(c.format);
    ASSERT_THAT(key, HasSubstr("BEGIN " + c.blockType + "-----"));
    auto common = commonOf({pairOf(write("c.pem", client.certPem), write("k.pem", key))});
    auto loaded = loadPairs(common);
    ASSERT_TRUE(loaded.ok()) << c.blockType << ": " << loaded.error().Text();
    EXPECT_EQ(EVP_PKEY_eq(loaded->certs[0].key.get(), X509_get0_pubkey(loaded->certs[0].leaf.get())), 1)
        << c.blockType;
  }
}

TEST_F(CertsTest, PairsWithoutLeafOrKeyYieldNoEntry) {
  const Identity client = pki_.Client("client");
  const Identity inter = pki_.Intermediate("inter");
  struct Case {
    const char* name;
    std::string content;
  } const cases[] = {
      {"only CA certificates", pki_.Root().certPem + inter.certPem},
      {"only a leaf", client.certPem},
      {"only a key", client.keyPem},
      {"only an encrypted PKCS #8 key", client.certPem + client.KeyPem(KeyFormat::EncryptedPkcs8)},
      {"public key and revocation-list blocks", client.certPem + pemBlock("PUBLIC KEY", "x") + pemBlock("X509 CRL", "y")},
      {"nothing at all", ""},
  };
  for (const auto& c : cases) {
    auto common = commonOf({pairOf(write("c.pem", c.content))});
    auto loaded = loadPairs(common);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error(), ErrNoCert) << c.name;
  }
}

TEST_F(CertsTest, NoPairsGiveErrNoCert) {
  TlsCommon absent;
  EXPECT_EQ(loadPairs(absent).error(), ErrNoCert);
  auto empty = commonOf({});
  EXPECT_EQ(loadPairs(empty).error(), ErrNoCert);
}

TEST_F(CertsTest, NullPairIsRejected) {
  const Identity client = pki_.Client("client");
  auto common = commonOf({pairOf(client.certPath, client.keyPath), std::nullopt});
  auto loaded = loadPairs(common);
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().Text(), HasSubstr("certificate entry 1 is null"));
}

TEST_F(CertsTest, UnreadableFilesReportTheSystemErrorWithThePath) {
  const Identity client = pki_.Client("client");
  auto missingCert = commonOf({pairOf(dir_.File("nope.pem"))});
  EXPECT_EQ(loadPairs(missingCert).error().Text(), "open " + dir_.File("nope.pem") + ": No such file or directory");
  auto missingKey = commonOf({pairOf(client.certPath, dir_.File("nokey.pem"))});
  EXPECT_EQ(loadPairs(missingKey).error().Text(), "open " + dir_.File("nokey.pem") + ": No such file or directory");
  auto directory = commonOf({pairOf(dir_.Path())});
  EXPECT_EQ(loadPairs(directory).error().Text(), "read " + dir_.Path() + ": Is a directory");
  auto emptyPath = commonOf({pairOf("")});
  EXPECT_EQ(loadPairs(emptyPath).error().Text(), "empty path");
}

// A FIFO without a writer would block a plain open forever, and a device such
// as /dev/zero would be read until the size cap: both are refused at once, by
// name, wherever a certificate, key or CA file is expected. Links to regular
// files are followed, as certificate tools commonly make them.
TEST_F(CertsTest, OnlyRegularFilesAreReadAndNothingBlocks) {
  const Identity client = pki_.Client("client");
  const std::string fifo = dir_.File("fifo.pem");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(client.certPath.c_str(), dir_.File("link.crt").c_str()), 0);
  const std::string refused = ": not a regular file";
  auto certFifo = commonOf({pairOf(fifo, client.keyPath)});
  EXPECT_EQ(loadPairs(certFifo).error().Text(), "read " + fifo + refused);
  auto keyFifo = commonOf({pairOf(client.certPath, fifo)});
  EXPECT_EQ(loadPairs(keyFifo).error().Text(), "read " + fifo + refused);
  auto keyDevice = commonOf({pairOf(client.certPath, "/dev/zero")});
  EXPECT_EQ(loadPairs(keyDevice).error().Text(), "read /dev/zero" + refused);
  EXPECT_EQ(loadCas({pki_.Root().certPath, fifo}).error().Text(), "read " + fifo + refused);
  EXPECT_EQ(loadCas({"/dev/zero"}).error().Text(), "read /dev/zero" + refused);
  auto linked = commonOf({pairOf(dir_.File("link.crt"), client.keyPath)});
  EXPECT_TRUE(loadPairs(linked).ok());
}

// The certificate, key and CA files of a run share one budget: the file that
// would exceed it is named, wherever it comes in the configuration.
TEST_F(CertsTest, FilesOfOneRunShareOneBudget) {
  const Identity client = pki_.Client("client");
  const std::string root = pki_.Root().certPath;
  const std::size_t pairBytes = client.certPem.size() + client.keyPem.size();
  const std::size_t rootBytes = ReadFile(root).size();
  const auto load = [&](std::size_t budgetBytes, const std::vector<std::string>& caFiles) -> std::string {
    TlsFilesBudget budget(budgetBytes);
    auto common = commonOf({pairOf(client.certPath, client.keyPath)});
    auto loaded = getCerts(common, budget);
    if (!loaded) return loaded.error().Text();
    auto roots = parseCaPems(caFiles, budget);
    return roots ? "ok" : roots.error().Text();
  };
  const std::string over = ": certificate, key and CA files together larger than ";
  EXPECT_EQ(load(pairBytes + 3 * rootBytes, {root, root, root}), "ok");
  EXPECT_EQ(load(pairBytes + 3 * rootBytes - 1, {root, root, root}),
            "read " + root + over + std::to_string(pairBytes + 3 * rootBytes - 1) + " bytes");
  EXPECT_EQ(load(pairBytes - 1, {}), "read " + client.keyPath + over + std::to_string(pairBytes - 1) + " bytes");
  // Many entries naming one file end at the budget, not at the end of the list.
  EXPECT_EQ(load(pairBytes + 10 * rootBytes, std::vector<std::string>(100000, root)),
            "read " + root + over + std::to_string(pairBytes + 10 * rootBytes) + " bytes");
}

// A CA file named many times, or a bundle that repeats a certificate, gives one
// root per block met, all of them the same certificate.
TEST_F(CertsTest, RepeatedCaCertificatesGiveARootEach) {
  const Identity client = pki_.Client("client");
  const std::string bundle = write("bundle.pem", pki_.Root().certPem + client.certPem + pki_.Root().certPem);
  auto roots = loadCas({bundle, pki_.Root().certPath, bundle});
  ASSERT_TRUE(roots.ok()) << roots.error().Text();
  ASSERT_EQ(roots->size(), 5u);
  for (const X509Ptr& root : *roots) EXPECT_EQ(derOf(root.get()), pki_.Root().certDer);
}

TEST_F(CertsTest, TextOutsideBlocksAndDamagedBlocksAreSkipped) {
  const Identity client = pki_.Client("client");
  const std::string content = "subject=CN = client\nsome notes\n" + client.certPem +
                              "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n-----END CERTIFICATE-----\n" +
                              "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END OTHER-----\n" + client.keyPem + "trailer\n";
  auto common = commonOf({pairOf(write("c.pem", content))});
  auto loaded = loadPairs(common);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_TRUE(loaded->certs[0].others.empty());
}

class CaPemsTest : public CertsTest {};

TEST_F(CaPemsTest, KeepsOnlySelfIssuedCaCertificatesInFileOrder) {
  Pki other(dir_.Path(), "other-root");
  const Identity inter = pki_.Intermediate("inter");
  const Identity client = pki_.Client("client");
  const std::vector<std::string> paths{
      write("a.pem", withoutFinalNewline(inter.certPem + other.Root().certPem)),
      write("b.pem", client.certPem + pki_.Root().certPem + client.keyPem),
  };
  auto roots = loadCas(paths);
  ASSERT_TRUE(roots.ok()) << roots.error().Text();
  ASSERT_EQ(roots->size(), 2u);
  EXPECT_EQ(derOf((*roots)[0].get()), other.Root().certDer);
  EXPECT_EQ(derOf((*roots)[1].get()), pki_.Root().certDer);
}

TEST_F(CaPemsTest, FilesThatContributeNothingReportNothing) {
  const Identity inter = pki_.Intermediate("inter");
  const Identity client = pki_.Client("client");
  struct Case {
    const char* name;
    std::string content;
  } const cases[] = {
      {"only end-entity certificates", client.certPem + pki_.Client("other").certPem},
      {"only an intermediate", inter.certPem},
      {"a lower-case certificate type", pemBlock("certificate", pki_.Root().certDer)},
      {"a lower-case block that would not parse", pemBlock("Certificate", "garbage")},
      {"an empty file", ""},
  };
  for (const auto& c : cases) {
    auto roots = loadCas({write("ca.pem", c.content)});
    ASSERT_TRUE(roots.ok()) << c.name << ": " << roots.error().Text();
    EXPECT_TRUE(roots->empty()) << c.name;
  }
}

TEST_F(CaPemsTest, CertificateBlockThatDoesNotParseFails) {
  auto roots = loadCas({write("ca.pem", pki_.Root().certPem + pemBlock("CERTIFICATE", "garbage"))});
  ASSERT_FALSE(roots.ok());
  EXPECT_THAT(roots.error().Text(), HasSubstr("asn1 encoding routines"));
}

TEST_F(CaPemsTest, EveryFileIsReadBeforeAnyIsParsed) {
  const std::string bad = write("bad.pem", pemBlock("CERTIFICATE", "garbage"));
  auto roots = loadCas({bad, dir_.File("missing.pem")});
  ASSERT_FALSE(roots.ok());
  EXPECT_EQ(roots.error().Text(), "open " + dir_.File("missing.pem") + ": No such file or directory");
}

TEST_F(CaPemsTest, PathsAreResolvedButTheListIsNotChanged) {
  const std::vector<std::string> paths{dir_.Path() + "/./x/../" + "root.crt"};
  auto roots = loadCas(paths);
  ASSERT_TRUE(roots.ok()) << roots.error().Text();
  EXPECT_EQ(roots->size(), 1u);
  EXPECT_EQ(paths[0], dir_.Path() + "/./x/../root.crt");
}

// The findings about each usable pair, with the dates in the form the
// operator sees, and none for a sound pair.
TEST_F(CertsTest, ClientCertificatesOutsideTheirDatesOrWithAnotherKeyAreFound) {
  CertOptions expiredOptions;
  expiredOptions.expired = true;
  CertOptions futureOptions;
  futureOptions.notYetValid = true;
  const Identity good = pki_.Client("good");
  const Identity expired = pki_.Issue("expired", expiredOptions);
  const Identity future = pki_.Issue("future", futureOptions);
  const Identity other = pki_.Client("other");
  const std::string goodCert = write("good.crt", good.certPem);
  const std::string goodKey = write("good.key", good.keyPem);
  const std::string expiredBoth = write("expired.pem", expired.certPem + expired.keyPem);
  const std::string futureCert = write("future.crt", future.certPem);
  const std::string futureKey = write("future.key", future.keyPem);
  const std::string otherKey = write("other.key", other.keyPem);
  // The leaf in the key file, with a key in the certificate file.
  const std::string keyThenLeaf = write("swapped.key", other.certPem);
  const std::string date = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)";
  const std::string dates = ": it is valid from " + date + " to " + date + R"(\.)";
  const struct {
    const char* name;
    TlsCertPair pair;
    std::vector<std::string> want;  // regular expressions
  } cases[] = {
      {"sound", pairOf(goodCert, goodKey), {}},
      {"expired", pairOf(expiredBoth), {"The client certificate in '" + expiredBoth + "' has expired" + dates}},
      {"not valid yet", pairOf(futureCert, futureKey),
       {"The client certificate in '" + futureCert + "' is not valid yet" + dates}},
      {"another's key", pairOf(goodCert, otherKey),
       {"The private key in '" + otherKey + "' does not belong to the client certificate in '" + goodCert + R"('\.)"}},
      {"expired, and another's key", pairOf(expiredBoth, otherKey),
       {"The client certificate in '" + expiredBoth + "' has expired" + dates,
        "The private key in '" + otherKey + "' does not belong to the client certificate in '" + expiredBoth +
            R"('\.)"}},
      {"leaf in the key file", pairOf(write("key-first.pem", good.keyPem), keyThenLeaf),
       {"The private key in '" + dir_.File("key-first.pem") + "' does not belong to the client certificate in '" +
        keyThenLeaf + R"('\.)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = loadPairs(commonOf({c.pair}));
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
    const std::vector<std::string> found = CheckClientCerts(loaded->certs);
    ASSERT_EQ(found.size(), c.want.size()) << ::testing::PrintToString(found);
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_TRUE(std::regex_match(found[i], std::regex(c.want[i]))) << found[i] << "\n" << c.want[i];
    }
  }
}

}  // namespace
}  // namespace quorl::tls
