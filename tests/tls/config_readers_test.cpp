// Key matching, absent-versus-empty and type errors of the four readers, decoded
// without validation so that records can be compared as read.

#include <gtest/gtest.h>

#include <string>

#include "tls/config_readers.hpp"

namespace quorl::tls {
namespace {

// Decodes with one reader and returns the record as read, with no validation run on it. On failure
// the expectation records the reader's message and the input, and an empty record is returned so
// the test can go on to its other checks. The message after `<<` is evaluated when the expectation
// fails, so r.error() is not touched on success.
TlsClient MustDecode(ConfSyntax syntax, const std::string& text) {
  auto r = DecodeConfig(syntax, text);
  EXPECT_TRUE(r.ok()) << r.error().Text() << "\n--- input ---\n" << text;
  return r.ok() ? *r : TlsClient{};
}

// Counterpart of MustDecode for input that must be refused. An unexpected success is recorded and
// yields an empty string, so the caller's comparison with the expected message fails as well.
std::string DecodeError(ConfSyntax syntax, const std::string& text) {
  auto r = DecodeConfig(syntax, text);
  EXPECT_FALSE(r.ok()) << "decoded without error:\n" << text;
  return r.ok() ? std::string() : r.error().Text();
}

// Leaving out the second argument gives a pair without a key, while Pair("/a", "") has a key that
// is empty. The two compare unequal, and the tests below depend on that difference.
TlsCertPair Pair(std::string cert, std::optional<std::string> key = std::nullopt) {
  return TlsCertPair{std::move(cert), std::move(key)};
}

// Every known key in the first document differs from the reader's spelling in case alone, at the
// top level and inside an entry. The unknown key with nested content must be skipped without an
// error.
TEST(JsonReader, KeysMatchRegardlessOfCaseExactFirst) {
  const TlsClient c = MustDecode(ConfSyntax::Json, R"({
    "Cn": "folded", "CERTS": [{"CERT": "/c", "Key": "/k"}], "Ca_Certs": ["/ca"], "ALLOW_INVALID": true,
    "unknown": {"deep": [1, 2]}})");
  EXPECT_EQ(c.ServerCertName, "folded");
  // ASSERT rather than EXPECT, because the next line dereferences the optional and must not run
  // when it is unset.
  ASSERT_TRUE(c.Certs);
  EXPECT_EQ(*c.Certs, (std::vector<std::optional<TlsCertPair>>{Pair("/c", "/k")}));
  EXPECT_EQ(c.CACerts, std::vector<std::string>{"/ca"});
  EXPECT_TRUE(c.AllowInvalid);

  // The exact key wins wherever it stands; among case variants the last counts.
  EXPECT_EQ(MustDecode(ConfSyntax::Json, R"({"CN": "a", "cn": "exact", "Cn": "c"})").ServerCertName, "exact");
  EXPECT_EQ(MustDecode(ConfSyntax::Json, R"({"CN": "a", "Cn": "last"})").ServerCertName, "last");
  // An exact key given twice follows the same rule as the variants: "dup" replaces "a".
  EXPECT_EQ(MustDecode(ConfSyntax::Json, R"({"cn": "a", "cn": "dup"})").ServerCertName, "dup");
}

TEST(JsonReader, AbsentNullAndEmptyKeptApart) {
  // Five entries separate the cases: an empty key stays an empty string, a null key and an absent
  // key both give no key, a null entry stays a null entry, and {} becomes a pair whose certificate
  // is empty.
  const TlsClient c = MustDecode(ConfSyntax::Json, R"({"cn": "", "certs": [
    {"cert": "/a", "key": ""}, {"cert": "/b", "key": null}, {"cert": "/c"}, null, {}]})");
  EXPECT_EQ(c.ServerCertName, std::optional<std::string>(""));
  ASSERT_TRUE(c.Certs);
  EXPECT_EQ(*c.Certs, (std::vector<std::optional<TlsCertPair>>{Pair("/a", ""), Pair("/b"), Pair("/c"), std::nullopt,
                                                               Pair("")}));
  // The document has no ca_certs, so the list stays unset and does not turn into an empty list.
  EXPECT_FALSE(c.CACerts);

  const TlsClient nulls = MustDecode(ConfSyntax::Json, R"({"cn": null, "certs": null, "ca_certs": null,
    "allow_invalid": null})");
  // Comparing with a default record shows that null leaves a field just as if it had not been
  // written.
  EXPECT_EQ(nulls, TlsClient{});
  EXPECT_EQ(MustDecode(ConfSyntax::Json, "null"), TlsClient{});
  // An empty array is a list that is present and has no elements. An unset optional would compare
  // unequal to the empty vector here, so this also tells [] from null.
  EXPECT_EQ(MustDecode(ConfSyntax::Json, R"({"certs": []})").Certs, std::vector<std::optional<TlsCertPair>>{});
}

// The messages name the JSON type found, the path of the value with zero-based indexes, and the
// type wanted. A wrong root has no path, so its message names the record instead.
TEST(JsonReader, TypeMismatchesAreErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"certs": {"cert": "/a"}})", "json: cannot unmarshal object into field certs of type array"},
      {R"({"certs": "x"})", "json: cannot unmarshal string into field certs of type array"},
      {R"({"certs": ["/a"]})", "json: cannot unmarshal string into field certs[0] of type object"},
      {R"({"certs": [{"cert": 5}]})", "json: cannot unmarshal number into field certs[0].cert of type string"},
      {R"({"certs": [{"cert": "/a", "key": []}]})", "json: cannot unmarshal array into field certs[0].key of type string"},
      {R"({"cn": true})", "json: cannot unmarshal bool into field cn of type string"},
      {R"({"ca_certs": [1]})", "json: cannot unmarshal number into field ca_certs[0] of type string"},
      {R"({"allow_invalid": "true"})", "json: cannot unmarshal string into field allow_invalid of type bool"},
      {R"([])", "json: cannot unmarshal array into TlsClient"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeError(ConfSyntax::Json, c.text), c.want) << c.text;
  // The parser's own message is passed on.
  EXPECT_EQ(DecodeError(ConfSyntax::Json, R"({"cn": "a",})").rfind("[json.exception.parse_error.101]", 0), 0u);
}

TEST(YamlReader, NestedCommonMappingExactKeysLastDuplicateWins) {
  // Allow Invalid? is taken from the top level, the other fields from tlscommon. The certificates
  // at the top level and the lower-case key inside tlscommon are skipped without an error.
  const TlsClient c = MustDecode(ConfSyntax::Yaml, R"(
Allow Invalid?: yes
Certificates: [{Certificate: /top-level-ignored}]
tlscommon:
  Server Common Name: first
  Server Common Name: second
  certificates:
    - Certificate: /lower-case-key-ignored
  Certificates:
    - Certificate: /a
      Key: ""
    - Certificate: /b
      Key: ~
    -
    - Certificate: 'null'
  CA Certificates: [/ca1, ~]
  Allow Invalid?: false
)");
  // The top level says yes and the mapping below says false; true shows that the nested one has no
  // effect.
  EXPECT_TRUE(c.AllowInvalid);
  EXPECT_EQ(c.ServerCertName, "second");
  ASSERT_TRUE(c.Certs);
  // The four entries in order: an empty key is kept, ~ gives no key, a bare dash is a null entry,
  // and the quoted 'null' is a plain string and not a YAML null.
  EXPECT_EQ(*c.Certs,
            (std::vector<std::optional<TlsCertPair>>{Pair("/a", ""), Pair("/b"), std::nullopt, Pair("null")}));
  // A null in the CA list becomes an empty string and keeps its place, unlike a null in the
  // certificate list, which stays null.
  EXPECT_EQ(c.CACerts, (std::vector<std::string>{"/ca1", ""}));
}

TEST(YamlReader, EmptyOrNullDocumentGivesEmptyRecord) {
  // Besides empty text the list has blank lines, a comment alone, an explicit null, a document
  // with markers and no content, and a tlscommon key without a value.
  for (const char* text : {"", "\n\n", "# only a comment\n", "~\n", "---\n...\n", "tlscommon:\n"}) {
    EXPECT_EQ(MustDecode(ConfSyntax::Yaml, text), TlsClient{}) << text;
  }
  // Certificates written beside tlscommon instead of inside it give no error and leave the list
  // unset.
  const TlsClient wrongLevel = MustDecode(ConfSyntax::Yaml, "Certificates:\n  - Certificate: /a\n");
  EXPECT_FALSE(wrongLevel.Certs);
}

TEST(YamlReader, TypeMismatchesAreErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"- a\n", "yaml: line 1: cannot unmarshal sequence into TlsClient (mapping)"},
      {"tlscommon: [a]\n", "yaml: line 1: cannot unmarshal sequence into tlscommon (mapping)"},
      {"tlscommon:\n  Certificates: /a\n",
       "yaml: line 2: cannot unmarshal scalar \"/a\" into Certificates (sequence)"},
      {"tlscommon:\n  Certificates: [/a]\n",
       "yaml: line 2: cannot unmarshal scalar \"/a\" into Certificates entry (mapping)"},
      {"tlscommon:\n  Certificates:\n    - Certificate: [/a]\n",
       "yaml: line 3: cannot unmarshal sequence into Certificate (string)"},
      {"tlscommon:\n  CA Certificates: [[/a]]\n",
       "yaml: line 2: cannot unmarshal sequence into CA Certificates entry (string)"},
      {"Allow Invalid?: maybe\n", "yaml: line 1: cannot unmarshal scalar \"maybe\" into Allow Invalid? (bool)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeError(ConfSyntax::Yaml, c.text), c.want) << c.text;
  // rfind with position 0 is a starts-with test. Just the prefix is compared, since the rest of
  // the text is the YAML library's own.
  EXPECT_EQ(DecodeError(ConfSyntax::Yaml, "a: [b\n").rfind("yaml-cpp: error at line", 0), 0u);
}

TEST(TomlReader, TablesAndInlineTablesExactThenFoldedKeys) {
  // The two documents hold the same data, once with array-of-tables headers and once with inline
  // tables, and with different key spellings in each.
  const TlsClient tables = MustDecode(ConfSyntax::Toml, R"(
servercn = "folded"
ALLOWINVALID = true
CaCertificates = ["/ca"]
Unknown = { deep = [[1], [2]] }
[[Certificates]]
Certificate = "/a"
Key = ""
[[Certificates]]
certificate = "/b"
)");
  const TlsClient inlined = MustDecode(ConfSyntax::Toml, R"(
ServerCN = "folded"
AllowInvalid = true
cacertificates = ['/ca']
Certificates = [ { Certificate = "/a", Key = "" }, { CERTIFICATE = "/b" } ]
)");
  // Comparing whole records shows that neither the layout nor the spelling of a key changes the
  // result; the checks after it then pin the values of one of them.
  EXPECT_EQ(tables, inlined);
  EXPECT_EQ(tables.ServerCertName, "folded");
  EXPECT_TRUE(tables.AllowInvalid);
  ASSERT_TRUE(tables.Certs);
  EXPECT_EQ(*tables.Certs, (std::vector<std::optional<TlsCertPair>>{Pair("/a", ""), Pair("/b")}));
  EXPECT_EQ(tables.CACerts, std::vector<std::string>{"/ca"});

  // The exact key stands between two case variants, so neither a first-match nor a last-match rule
  // would give this result.
  EXPECT_EQ(MustDecode(ConfSyntax::Toml, "SERVERCN = 'a'\nServerCN = 'exact'\nservercn = 'c'\n").ServerCertName,
            "exact");
  // Empty text is a valid TOML document and gives an empty record, while an empty array on the
  // next line gives a list that is present.
  EXPECT_EQ(MustDecode(ConfSyntax::Toml, ""), TlsClient{});
  EXPECT_EQ(MustDecode(ConfSyntax::Toml, "Certificates = []").Certs, std::vector<std::optional<TlsCertPair>>{});
}

TEST(TomlReader, TypeMismatchesAreErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"Certificates = \"/a\"\n", "toml: line 1: cannot decode string into Certificates (array of tables)"},
      {"Certificates = [\"/a\"]\n", "toml: line 1: cannot decode string into Certificates[0] (table)"},
      {"[Certificates]\nCertificate = \"/a\"\n", "toml: line 1: cannot decode table into Certificates (array of tables)"},
      {"[[Certificates]]\nKey = 1\n", "toml: line 2: cannot decode integer into Certificates[0].Key (string)"},
      {"ServerCN = 1.5\n", "toml: line 1: cannot decode floating-point into ServerCN (string)"},
      {"AllowInvalid = \"true\"\n", "toml: line 1: cannot decode string into AllowInvalid (bool)"},
      {"CaCertificates = [1]\n", "toml: line 1: cannot decode integer into CaCertificates[0] (string)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeError(ConfSyntax::Toml, c.text), c.want) << c.text;
  // The wording belongs to the TOML parser, so the test looks for the position alone.
  EXPECT_NE(DecodeError(ConfSyntax::Toml, "a = [1,\n").find("line 1"), std::string::npos);
}

TEST(XmlReader, AttributesAndElementsAsLaidOut) {
  // Entries of both certs elements go into one list in document order. A cert outside certs, a
  // caCert outside caCerts and the capitalised Cert are skipped, as is the unknown attribute. The
  // blanks and the capital in " True " do not stop it from being read as a boolean.
  const TlsClient c = MustDecode(ConfSyntax::Xml, R"(<clientTls cn="" allowInvalid=" True " other="x">
  <cert path="/outside-certs-ignored"/>
  <certs><cert path="/a" key=""/><cert path="/b"/><Cert path="/case-ignored"/></certs>
  <certs><cert key="/k"/></certs>
  <caCerts><caCert> /ca with blanks </caCert><caCert><![CDATA[/c&d]]></caCert><caCert>/x&amp;y</caCert></caCerts>
  <caCert>/outside-ignored</caCert>
</clientTls>)");
  EXPECT_EQ(c.ServerCertName, std::optional<std::string>(""));
  EXPECT_TRUE(c.AllowInvalid);
  ASSERT_TRUE(c.Certs);
  // The third entry has no path attribute and so gets an empty certificate, while its key is kept.
  // The second has no key attribute and gets no key.
  EXPECT_EQ(*c.Certs, (std::vector<std::optional<TlsCertPair>>{Pair("/a", ""), Pair("/b"), Pair("", "/k")}));
  // Element text is taken with its blanks; CDATA content and &amp; arrive as the characters they
  // stand for.
  EXPECT_EQ(c.CACerts, (std::vector<std::string>{" /ca with blanks ", "/c&d", "/x&y"}));

  // In XML an empty container counts as absent, even with a line break inside, whereas [] in JSON
  // or TOML gives a list that is present.
  const TlsClient empty = MustDecode(ConfSyntax::Xml, "<clientTls><certs>\n</certs><caCerts/></clientTls>");
  EXPECT_EQ(empty, TlsClient{});
}

// The root element is matched in its exact case, and its name is reported as it was written.
TEST(XmlReader, RootAndSyntaxErrors) {
  EXPECT_EQ(DecodeError(ConfSyntax::Xml, "<client><certs/></client>"),
            "expected element type <clientTls> but have <client>");
  EXPECT_EQ(DecodeError(ConfSyntax::Xml, "<ClientTls/>"), "expected element type <clientTls> but have <ClientTls>");
  EXPECT_EQ(DecodeError(ConfSyntax::Xml, "<clientTls allowInvalid=\"yes\"/>"),
            "xml: attribute allowInvalid: invalid boolean \"yes\"");
  // certs is still open when </clientTls> closes on the third line, which is the line reported.
  EXPECT_EQ(DecodeError(ConfSyntax::Xml, "<clientTls>\n<certs>\n</clientTls>"), "xml: Start-end tags mismatch on line 3");
  // Empty text is an error here, although YAML and TOML accept it as an empty record.
  EXPECT_EQ(DecodeError(ConfSyntax::Xml, ""), "xml: No document element found on line 1");
}

}  // namespace
}  // namespace quorl::tls
