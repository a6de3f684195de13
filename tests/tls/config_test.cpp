// NewClient as the run sequence calls it: path resolution, reading, the choice
// of syntax by extension, decoding and validation, on real files.

#include "tls/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_support.hpp"
#include "tls/config_readers.hpp"

namespace quorl::tls {
namespace {

// The NewClient tests load fixtures, examples or files written to a temporary directory, and
// compare either the decoded record or the exact error text. Line builds the expected validation
// messages, and ErrorOf fetches the actual one. The cases also fix which error wins when several
// could apply: a path or read error hides an unknown extension, and validation reports only on a
// text that decoded. The last test skips files of configuration and hands ValidateTlsClient
// records built by hand.
const std::string kFixtures = std::string(QUORL_TEST_DATA) + "/tls/config/";
// Both directories come from macros that the build has to define, and both end in a slash because
// the tests append bare file names.
const std::string kExamples = std::string(QUORL_SOURCE_DIR) + "/_ref/";

// Formats one validation message. For an element of a list the field carries its index too, as in
// path "TlsClient.TlsCommon.Certs[0]" with field "Certs[0]". There is no newline at the end, so
// callers put one between lines and none after the last.
std::string Line(const std::string& path, const std::string& field, const std::string& tag) {
  return "Key: '" + path + "' Error:Field validation for '" + field + "' failed on the '" + tag + "' tag";
}

// Returns an empty string if the load unexpectedly succeeds, so error() is not called on a good
// result and the caller's comparison still runs.
std::string ErrorOf(const std::string& path) {
  auto r = NewClient(path);
  EXPECT_FALSE(r.ok()) << path;
  return r.ok() ? std::string() : r.error().Text();
}

TEST(NewClient, ExamplesInAllSyntaxesDecodeToTheSameRecord) {
  TlsClient want;
  want.ServerCertName = "collector.example.org";
  // The list itself is optional and must be created before anything is added; an absent list and
  // an empty one are different records.
  want.Certs.emplace();
  want.Certs->push_back(TlsCertPair{"/etc/quorl-agent/client.pem", "/etc/quorl-agent/client-key.pem"});
  want.CACerts = std::vector<std::string>{"/etc/quorl-agent/ca.pem"};

  for (const char* name : {"client.json", "client.yaml", "client.toml", "client.xml"}) {
    const std::string path = kExamples + name;
    const std::string text = quorl::test::ReadFile(path);
    auto syntax = SyntaxForPath(path);
    ASSERT_TRUE(syntax.ok()) << name;
    // Decoding is called directly because NewClient also validates the paths, and a refused load
    // returns no record to compare.
    auto got = DecodeConfig(*syntax, text);
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << name;

    // The example paths do not exist here, so loading stops at validation,
    // which reports every path in field order.
    if (::access("/etc/quorl", F_OK) != 0) {
      EXPECT_EQ(ErrorOf(path), Line("TlsClient.TlsCommon.Certs[0].Certificate", "Certificate", "file") + "\n" +
                                   Line("TlsClient.TlsCommon.Certs[0].Key", "Key", "file") + "\n" +
                                   Line("TlsClient.TlsCommon.CACerts[0]", "CACerts[0]", "file"))
          << name;
    }
  }
}

TEST(NewClient, FixturesForKeyMatchingAndAbsentValues) {
  // This line is expected when the record has no certificate list at all. In XML an empty <certs/>
  // also counts as absent, as the NUL cases below show, while an empty JSON list counts as present
  // and loads.
  const std::string certsRequired = Line("TlsClient.TlsCommon.Certs", "Certs", "required");
  struct Case {
    const char* file;
    std::string wantError;  // empty: loads
  } cases[] = {
      {"wrong_level.yaml", certsRequired},
      {"lowercase_key.yaml", certsRequired},
      {"empty_certs.xml", certsRequired},
      {"case_keys.json", ""},
      {"empty_certs.json", ""},
      {"null_key.json", ""},
      {"empty_key.json", Line("TlsClient.TlsCommon.Certs[0].Key", "Key", "file")},
      {"null_entry.json", Line("TlsClient.TlsCommon.Certs[0]", "Certs[0]", "required")},
      {"tilde_cert.json", Line("TlsClient.TlsCommon.Certs[0].Certificate", "Certificate", "file")},
  };
  for (const auto& c : cases) {
    auto r = NewClient(kFixtures + c.file);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r.ok()) << c.file << ": " << r.error().Text();
    } else {
      // This must stop the test, since the next line reads the error of the result.
      ASSERT_FALSE(r.ok()) << c.file;
      EXPECT_EQ(r.error().Text(), c.wantError) << c.file;
    }
  }
  // The loop above checks only that this file loads, so it is loaded again to look at the values
  // its keys were matched to.
  auto folded = NewClient(kFixtures + "case_keys.json");
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(folded->ServerCertName, "collector");
  ASSERT_TRUE(folded->Certs);
  ASSERT_EQ(folded->Certs->size(), 1u);
  // The missing key stays nullopt rather than becoming an empty string; validation treats the two
  // differently, as an empty key path fails the "file" check.
  EXPECT_EQ((*folded->Certs)[0], (TlsCertPair{"/dev/null", std::nullopt}));
}

TEST(NewClient, SyntaxChosenByLowerCasedExtension) {
  test::ScopedTempDir dir;
  // The only dot in "conf.d/agent" is in the directory name, which must not be taken for an
  // extension.
  ASSERT_EQ(::mkdir(dir.File("conf.d").c_str(), 0700), 0);
  // The four texts describe the same record, one certificate without a key, so a single
  // expectation serves all the known names. Validation accepts /dev/null as a path, so no
  // certificate file has to be created.
  const std::string json = R"({"certs": [{"cert": "/dev/null"}]})";
  const std::string yaml = "tlscommon:\n  Certificates:\n    - Certificate: /dev/null\n";
  const std::string toml = "[[Certificates]]\nCertificate = \"/dev/null\"\n";
  const std::string xml = R"(<clientTls><certs><cert path="/dev/null"/></certs></clientTls>)";
  struct Case {
    const char* name;
    // A reference to one of the strings above, which must therefore outlive the table.
    const std::string& content;
    bool known;
  } cases[] = {
      {"agent.json", json, true},     {"agent.JSON", json, true},    {".json", json, true},
      {"agent.yaml", yaml, true},     {"agent.Yml", yaml, true},     {"agent.toml", toml, true},
      {"agent.ini", toml, true},      {"agent.CONF", toml, true},    {"agent.xml", xml, true},
      {"agent.XmL", xml, true},       {"agent", json, false},        {"conf.d/agent", json, false},
      {"agent.json.bak", json, false}, {"agent.", json, false},      {"agent.jso", json, false},
      {"agent.yaml ", yaml, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.File(c.name);
    test::WriteFile(path, c.content);
    auto r = NewClient(path);
    if (c.known) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      ASSERT_TRUE(r->Certs) << c.name;
      EXPECT_EQ(*r->Certs, (std::vector<std::optional<TlsCertPair>>{TlsCertPair{"/dev/null", std::nullopt}}));
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // The content is valid in its own syntax, so the refusal comes from the name alone.
      EXPECT_EQ(r.error(), ErrUnknownConfType) << c.name;
    }
  }
}

// A missing "missing.txt" reports the failed open and not its unknown extension.
TEST(NewClient, ReadErrorsComeBeforeTheExtension) {
  test::ScopedTempDir dir;
  // Nothing writes to this FIFO, so an ordinary blocking open for reading would hang the test; it
  // has to be refused instead. /dev/zero below plays a similar part, as reading it to the end
  // would never finish.
  ASSERT_EQ(::mkfifo(dir.File("fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.File("dir.json").c_str(), 0700), 0);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir.File("missing.txt"), "open " + dir.File("missing.txt") + ": No such file or directory"},
      {dir.File("missing.json"), "open " + dir.File("missing.json") + ": No such file or directory"},
      {dir.File("fifo.json"), "read " + dir.File("fifo.json") + ": not a regular file"},
      {dir.File("dir.json"), "read " + dir.File("dir.json") + ": Is a directory"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {"", "empty path"},
      {"~nosuchuser-q4/agent.json", "user: unknown user nosuchuser-q4"},
  };
  // The last case relies on the machine having no account called nosuchuser-q4.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.path), c.want) << c.path;
}

TEST(NewClient, FileSizeIsBounded) {
  test::ScopedTempDir dir;
  const std::string body = R"({"certs": []})";
  // JSON ignores leading blanks, so padding changes the size but not the record. The body has 13
  // bytes, and 1048563 blanks bring the file to exactly 1048576, which is still accepted.
  test::WriteFile(dir.File("limit.json"), std::string(kMaxConfigBytes - body.size(), ' ') + body);
  EXPECT_TRUE(NewClient(dir.File("limit.json")).ok());
  // One more blank makes 1048577 bytes, the smallest size that is refused.
  test::WriteFile(dir.File("over.json"), std::string(kMaxConfigBytes + 1 - body.size(), ' ') + body);
  EXPECT_EQ(ErrorOf(dir.File("over.json")), "read " + dir.File("over.json") + ": file larger than 1048576 bytes");
}

TEST(NewClient, ResolvesTheConfigurationPath) {
  test::ScopedTempDir dir;
  test::WriteFile(dir.File("agent.json"), R"({"certs": []})");
  // The doubled slash and "." are dropped and "sub/.." cancels out, which leaves agent.json in the
  // temporary directory. Passed on unchanged, the path would make the system look up "sub" and
  // fail.
  EXPECT_TRUE(NewClient(dir.Path() + "//sub/.././agent.json").ok());
  // The lexical clean-up applies before the file is opened: "sub" need not exist.
  EXPECT_EQ(ErrorOf(dir.Path() + "/sub/../missing.json"), "open " + dir.File("missing.json") + ": No such file or directory");
}

// A NUL cuts a text short wherever the system or OpenSSL reads it, so a server
// name "localhost<NUL>.evil.example" would be verified as "localhost" and a path
// "c.pem<NUL>.missing" would open "c.pem". Each syntax's way of writing a NUL
// reaches validation, which refuses the field.
TEST(NewClient, NulInAServerNameOrPathIsRefusedInEverySyntax) {
  test::ScopedTempDir dir;
  const std::string pem = dir.File("c.pem");
  // This file exists, so a path cut at the NUL would pass the "file" check; only a check of the
  // whole string can refuse it.
  test::WriteFile(pem, "x");
  const std::string b = "TlsClient.TlsCommon.";
  // The lines follow the order of the fields in the record and not that of the text: the TOML case
  // writes CaCertificates first and still gets it last. Each field yields one line, so "nonul" is
  // not followed by a "file" failure for the same path.
  const std::string all = Line(b + "ServerCertName", "ServerCertName", "nonul") + "\n" +
                          Line(b + "Certs[0].Certificate", "Certificate", "nonul") + "\n" +
                          Line(b + "Certs[0].Key", "Key", "nonul") + "\n" +
                          Line(b + "CACerts[0]", "CACerts[0]", "nonul");
  const std::string noCerts = Line(b + "Certs", "Certs", "required");
  struct Case {
    const char* file;
    std::string text;
    std::string want;
  } cases[] = {
      {"a.json",
       R"({"cn": "localhost\u0000.evil.example", "certs": [{"cert": ")" + pem + R"(\u0000.missing", "key": ")" + pem +
           R"(\u0000"}], "ca_certs": [")" + pem + R"(\u0000.missing"]})",
       all},
      {"a.yaml",
       "tlscommon:\n  Server Common Name: \"localhost\\0.evil.example\"\n  Certificates:\n"
       "    - Certificate: \"" + pem + "\\x00.missing\"\n      Key: \"" + pem + "\\u0000\"\n"
       "  CA Certificates: [\"" + pem + "\\0.missing\"]\n",
       all},
      {"a.toml",
       "ServerCN = \"localhost\\u0000.evil.example\"\nCaCertificates = [\"" + pem + "\\u0000.missing\"]\n"
       "[[Certificates]]\nCertificate = \"" + pem + "\\U00000000.missing\"\nKey = \"" + pem + "\\u0000\"\n",
       all},
      {"a.xml",
       "<clientTls cn=\"localhost&#0;.evil.example\"><certs><cert path=\"" + pem + "&#x0;.missing\" key=\"" + pem +
           "&#x00000;\"/></certs><caCerts><caCert>" + pem + "&#000;.missing</caCert></caCerts></clientTls>",
       all},
      // pugixml computes the code point in 32 bits: 4294967296 is 0 to it.
      {"wrap.xml", "<clientTls cn=\"localhost&#4294967296;.evil\"><certs/></clientTls>",
       Line(b + "ServerCertName", "ServerCertName", "nonul") + "\n" + noCerts},
      {"text.xml", "<clientTls cn=\"localhost\"><certs/><caCerts><caCert><![CDATA[" + pem +
                       "]]>&#0;</caCert></caCerts></clientTls>",
       noCerts + "\n" + Line(b + "CACerts[0]", "CACerts[0]", "nonul")},
  };
  for (const auto& c : cases) {
    test::WriteFile(dir.File(c.file), c.text);
    EXPECT_EQ(ErrorOf(dir.File(c.file)), c.want) << c.file;
  }

  // A boolean cut short by a NUL is no boolean; references that pugixml leaves
  // as written hold no NUL.
  test::WriteFile(dir.File("bool.xml"), "<clientTls allowInvalid=\"true&#0;x\"><certs/></clientTls>");
  // The message shows the NUL as the five characters of the reference, so the error text itself
  // holds no NUL byte.
  EXPECT_EQ(ErrorOf(dir.File("bool.xml")), "xml: attribute allowInvalid: invalid boolean \"true&#0;x\"");
  test::WriteFile(dir.File("kept.xml"),
                  "<clientTls cn=\"a&#0 &#x;&#X0;&amp;#0;&#65;\"><certs><cert path=\"" + pem + "\"/></certs></clientTls>");
  auto kept = NewClient(dir.File("kept.xml"));
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  // The first reference lacks its semicolon, the second has no digits and the third has a capital
  // X, so all three stay as written. "&amp;#0;" is decoded once, to the text "&#0;", and not a
  // second time to a NUL; "&#65;" becomes "A".
  EXPECT_EQ(kept->ServerCertName, "a&#0 &#x;&#X0;&#0;A");
}

// Validation does not stop at the first failure. The record mixes passing and failing entries, so
// the indexes in the messages must be positions in the list: Certs[3] passes and the next line is
// about Certs[4].
TEST(ValidateTlsClient, OneLinePerFailingFieldInFieldOrder) {
  test::ScopedTempDir dir;
  test::WriteFile(dir.File("cert.pem"), "x");
  test::WriteFile(dir.File("unreadable.pem"), "x");
  // Validation looks at what the path names and not at whether it can be read, so this file passes
  // even with no permissions.
  ASSERT_EQ(::chmod(dir.File("unreadable.pem").c_str(), 0), 0);
  // The link leads to a regular file and passes as a key path, so links are followed.
  ASSERT_EQ(::symlink(dir.File("cert.pem").c_str(), dir.File("link.pem").c_str()), 0);
  const std::string cert = dir.File("cert.pem");
  const std::string missing = dir.File("missing.pem");

  TlsClient c;
  c.Certs.emplace();
  c.Certs->push_back(TlsCertPair{"", ""});                        // required, then Key ""
  c.Certs->push_back(TlsCertPair{dir.Path(), missing});           // directory, missing key
  c.Certs->push_back(std::nullopt);                               // null entry
  c.Certs->push_back(TlsCertPair{dir.File("unreadable.pem"), dir.File("link.pem")});  // passes
  c.Certs->push_back(TlsCertPair{missing, std::nullopt});        // missing certificate, no key
  // Entry 0 passes and the other three fail. An empty string here fails "file", whereas an empty
  // Certificate fails "required".
  c.CACerts = std::vector<std::string>{cert, missing, "", dir.Path()};
  // Neither an empty server name nor AllowInvalid adds a line, and AllowInvalid does not turn the
  // file checks off.
  c.ServerCertName = "";
  c.AllowInvalid = true;

  const Status s = ValidateTlsClient(c);
  ASSERT_FALSE(s.ok());
  const std::string b = "TlsClient.TlsCommon.";
  EXPECT_EQ(s.error().Text(), Line(b + "Certs[0].Certificate", "Certificate", "required") + "\n" +
                                  Line(b + "Certs[0].Key", "Key", "file") + "\n" +
                                  Line(b + "Certs[1].Certificate", "Certificate", "file") + "\n" +
                                  Line(b + "Certs[1].Key", "Key", "file") + "\n" +
                                  Line(b + "Certs[2]", "Certs[2]", "required") + "\n" +
                                  Line(b + "Certs[4].Certificate", "Certificate", "file") + "\n" +
                                  Line(b + "CACerts[1]", "CACerts[1]", "file") + "\n" +
                                  Line(b + "CACerts[2]", "CACerts[2]", "file") + "\n" +
                                  Line(b + "CACerts[3]", "CACerts[3]", "file"));

  TlsClient fine;
  fine.Certs.emplace();
  fine.Certs->push_back(TlsCertPair{cert, dir.File("link.pem")});
  // A CA list that is present but empty is valid.
  fine.CACerts = std::vector<std::string>{};
  EXPECT_TRUE(ValidateTlsClient(fine).ok());
  // Clearing leaves the list present with no entries, and "required" asks only for presence, so
  // the record still passes.
  fine.Certs->clear();
  EXPECT_TRUE(ValidateTlsClient(fine).ok());
}

}  // namespace
}  // namespace quorl::tls
