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

TEST_F(CertsTest, ChainWithIntermediateAndSelfIssuedRoot) {
  const Identity inter = pki_.Intermediate("inter");
  const Identity client = pki_.Client("client", &inter);
  const auto cert = write("chain.pem", client.certPem + inter.certPem + pki_.Root().certPem);
  auto common = commonOf({pairOf(cert, client.keyPath)});

  auto loaded = loadPairs(common);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  ASSERT_EQ(loaded->certs.size(), 1u);
  const std::vector<std::string> want{client.certDer, inter.certDer, pki_.Root().certDer};
  EXPECT_EQ(sentOf(loaded->certs[0]), want);
  ASSERT_EQ(loaded->roots.size(), 1u);
  EXPECT_EQ(derOf(loaded->roots[0].get()), pki_.Root().certDer);
}

// The leaf goes first even when the file lists a CA certificate before it; the
// others keep the file's order.
TEST_F(CertsTest, CaBeforeLeafKeepsOrderAndLeaf) {
  const Identity client = pki_.Client("client");
  const Identity inter = pki_.Intermediate("inter");
  const auto cert = write("c.pem", pki_.Root().certPem + client.certPem + inter.certPem);
  auto common = commonOf({pairOf(cert, client.keyPath)});
  auto loaded = loadPairs(common);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  const std::vector<std::string> want{client.certDer, pki_.Root().certDer, inter.certDer};
  EXPECT_EQ(sentOf(loaded->certs[0]), want);
}

TEST_F(CertsTest, TwoLeavesBothInChainLaterIsLeaf) {
  const Identity first = pki_.Client("first");
  const Identity second = pki_.Client("second");
  auto common = commonOf({pairOf(write("c.pem", first.certPem + second.certPem), second.keyPath)});
  auto loaded = loadPairs(common);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  const std::vector<std::string> want{second.certDer, first.certDer};
  EXPECT_EQ(sentOf(loaded->certs[0]), want);
}

TEST_F(CertsTest, LaterKeyWins) {
  const Identity first = pki_.Client("first");
  const Identity second = pki_.Client("second");
  auto common = commonOf({pairOf(write("c.pem", second.certPem + first.keyPem + second.keyPem))});
  auto loaded = loadPairs(common);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(EVP_PKEY_eq(loaded->certs[0].key.get(), X509_get0_pubkey(loaded->certs[0].leaf.get())), 1);
}

TEST_F(CertsTest, UnparsableEarlierKeyFailsEvenWhenALaterOneIsGood) {
  const Identity client = pki_.Client("client");
  const std::string bad = pemBlock("PRIVATE KEY", "not a key at all");
  auto common = commonOf({pairOf(write("c.pem", client.certPem + bad + client.keyPem))});
  auto loaded = loadPairs(common);
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().Text(), HasSubstr("routines"));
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

TEST_F(CertsTest, KeyBlockOfTheWrongAlgorithmFails) {
  const Identity client = pki_.Client("client");  // an EC key
  const std::string sec1Der = DecodePem(client.KeyPem(KeyFormat::Traditional)).at(0).bytes;
  auto common = commonOf({pairOf(write("c.pem", client.certPem + pemBlock("RSA PRIVATE KEY", sec1Der)))});
  auto loaded = loadPairs(common);
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().Text(), HasSubstr("DECODER routines"));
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

TEST_F(CertsTest, UnusablePairKeepsItsRootCandidatesWhenALaterPairIsUsable) {
  const Identity client = pki_.Client("client");
  auto common = commonOf({pairOf(write("ca.pem", pki_.Root().certPem)), pairOf(client.certPath, client.keyPath)});
  auto loaded = loadPairs(common);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(loaded->certs.size(), 1u);
  ASSERT_EQ(loaded->roots.size(), 1u);
  EXPECT_EQ(derOf(loaded->roots[0].get()), pki_.Root().certDer);
}

TEST_F(CertsTest, EntriesFollowPairOrder) {
  const Identity a = pki_.Client("a");
  const Identity b = pki_.Client("b");
  auto common = commonOf({pairOf(a.certPath, a.keyPath), pairOf(b.certPath, b.keyPath)});
  auto loaded = loadPairs(common);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  ASSERT_EQ(loaded->certs.size(), 2u);
  EXPECT_EQ(derOf(loaded->certs[0].leaf.get()), a.certDer);
  EXPECT_EQ(derOf(loaded->certs[1].leaf.get()), b.certDer);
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

TEST_F(CertsTest, CertificateBlockThatDoesNotParseFails) {
  const Identity client = pki_.Client("client");
  auto common = commonOf({pairOf(write("c.pem", pemBlock("CERTIFICATE", "garbage") + client.certPem + client.keyPem))});
  auto loaded = loadPairs(common);
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().Text(), HasSubstr("asn1 encoding routines"));
}

TEST_F(CertsTest, LowerCaseCertificateTypeCountsInPairFiles) {
  const Identity client = pki_.Client("client");
  auto common = commonOf({pairOf(write("c.pem", pemBlock("certificate", client.certDer) + client.keyPem))});
  auto loaded = loadPairs(common);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(derOf(loaded->certs[0].leaf.get()), client.certDer);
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

TEST_F(CertsTest, NegativeSerialIsAccepted) {
  CertOptions options;
  options.serial = -42;
  const Identity client = pki_.Issue("negative", options);
  auto common = commonOf({pairOf(client.certPath, client.keyPath)});
  auto loaded = loadPairs(common);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(derOf(loaded->certs[0].leaf.get()), client.certDer);
}

TEST_F(CertsTest, SelfSignedWithoutBasicConstraintsIsALeafNotARoot) {
  CertOptions options;
  options.basicConstraints = false;
  const Identity self = pki_.SelfSigned("self", options);
  auto common = commonOf({pairOf(self.certPath, self.keyPath)});
  auto loaded = loadPairs(common);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(derOf(loaded->certs[0].leaf.get()), self.certDer);
  EXPECT_TRUE(loaded->roots.empty());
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

TEST(PemTest, DecodesBlocksInOrderWithTypesAsWritten) {
  const std::string text =
      "-----BEGIN Foo-----\nAQID\n-----END Foo-----\n"
      "junk -----BEGIN BAR-----\nAQID\n-----END BAR-----\n"  // BEGIN not at a line start
      "-----BEGIN EMPTY-----\n-----END EMPTY-----\n"
      "-----BEGIN HDR-----\r\nProc-Type: 4,ENCRYPTED\r\n\r\nBA==\r\n-----END HDR-----   \r\n"
      "-----BEGIN BAD-----\nAQ=D\n-----END BAD-----\n"
      "-----BEGIN MISMATCH-----\nAQID\n-----END OTHER-----\n"
      "-----BEGIN LAST-----\nAQ\nI=\n-----END LAST-----";
  const auto blocks = DecodePem(text);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].type, "Foo");
  EXPECT_EQ(blocks[0].bytes, std::string("\x01\x02\x03"));
  EXPECT_EQ(blocks[1].type, "EMPTY");
  EXPECT_EQ(blocks[1].bytes, "");
  EXPECT_EQ(blocks[2].type, "HDR");
  ASSERT_EQ(blocks[2].headers.size(), 1u);
  EXPECT_EQ(blocks[2].headers[0].second, "4,ENCRYPTED");
  EXPECT_EQ(blocks[2].bytes, std::string("\x04"));
  EXPECT_EQ(blocks[3].type, "LAST");
  EXPECT_EQ(blocks[3].bytes, std::string("\x01\x02"));
}

// Text shaped to make a decoder search the rest of the buffer once per BEGIN
// line. The blocks found are the ones a reader of the text would find, and the
// valid block at the end of each shape is still found.
TEST(PemTest, HostileShapesGiveTheirBlocks) {
  constexpr std::size_t kLines = 50000;
  const auto repeat = [](const std::string& line) {
    std::string text;
    for (std::size_t i = 0; i < kLines; ++i) text += line;
    return text;
  };
  const std::string valid = "-----BEGIN V-----\nAQID\n-----END V-----\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> types;
    std::size_t headers;  // of the first block
  } const cases[] = {
      {"BEGIN lines only", repeat("-----BEGIN X-----\n"), {}, 0},
      {"BEGIN lines, then a block", repeat("-----BEGIN X-----\n") + valid, {"V"}, 0},
      // Only the last BEGIN line meets the END line with nothing in between.
      {"BEGIN lines, then one END line", repeat("-----BEGIN X-----\n") + "-----END X-----\n", {"X"}, 0},
      {"unterminated blocks, then a block", repeat("-----BEGIN X-----\nAQID\n") + valid, {"V"}, 0},
      // Every later BEGIN line holds a colon, so it is a header line of the first.
      {"BEGIN lines read as headers", repeat("-----BEGIN X:-----\n") + "AQID\n-----END X:-----\n", {"X:"}, kLines - 1},
      {"one END line with a long blank tail", repeat("-----BEGIN X-----\n") + "-----END X-----" + std::string(kLines, ' '),
       {"X"}, 0},
      {"one END line with a stray tail", repeat("-----BEGIN X-----\n") + "-----END X----- x", {}, 0},
  };
  for (const auto& c : cases) {
    const auto blocks = DecodePem(c.text);
    std::vector<std::string> types;
    for (const auto& b : blocks) types.push_back(b.type);
    EXPECT_EQ(types, c.types) << c.name;
    if (!blocks.empty()) {
      EXPECT_EQ(blocks[0].headers.size(), c.headers) << c.name;
      EXPECT_EQ(blocks[0].bytes, c.types[0] == "V" || c.types[0] == "X:" ? std::string("\x01\x02\x03") : "") << c.name;
    }
  }
}

}  // namespace
}  // namespace quorl::tls

namespace quorl::tls {
namespace {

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
