// Hostile and odd configuration texts: deep nesting is refused before a reader
// can overflow the stack, while brackets in strings, comments and block scalars
// never count; empty files, byte-order marks and invalid UTF-8 give a clear
// error or a sound record.

#include <gtest/gtest.h>

#include <string>

#include "tls/config_readers.hpp"

namespace quorl::tls {
namespace {

std::string Repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

const char* Name(ConfSyntax s) {
  switch (s) {
    case ConfSyntax::Json:
      return "json";
    case ConfSyntax::Yaml:
      return "yaml";
    case ConfSyntax::Toml:
      return "toml";
    case ConfSyntax::Xml:
      return "xml";
  }
  return "?";
}

std::string YamlStaircase(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  return out;
}

TEST(ConfigNesting, DeepInputIsRefusedBeforeTheReaderRuns) {
  struct Case {
    ConfSyntax syntax;
    std::string text;
    const char* what;
  } cases[] = {
      {ConfSyntax::Json, Repeat("[", 100000), "brackets"},
      {ConfSyntax::Json, Repeat("{\"a\":", 100000), "objects"},
      {ConfSyntax::Yaml, Repeat("[", 100000), "flow sequences"},
      {ConfSyntax::Yaml, Repeat("{", 100000), "flow mappings"},
      {ConfSyntax::Yaml, "tlscommon: " + Repeat("[", 100000), "flow value"},
      {ConfSyntax::Yaml, Repeat("- ", 100000) + "x", "compact sequences"},
      {ConfSyntax::Yaml, Repeat("? ", 100000) + "x", "complex keys"},
      {ConfSyntax::Yaml, "- |\n" + Repeat("- ", 100000), "sequence after an empty block scalar"},
      {ConfSyntax::Yaml, YamlStaircase(200), "indentation"},
      {ConfSyntax::Yaml, "&a " + Repeat("[", 100000), "anchored flow"},
      {ConfSyntax::Yaml, "a: !t[" + Repeat("[", 100000), "tag glued to a bracket"},
      {ConfSyntax::Toml, Repeat("[", 100000), "table header brackets"},
      {ConfSyntax::Toml, "a = " + Repeat("[", 100000), "arrays"},
      {ConfSyntax::Toml, "a = " + Repeat("{b = ", 100000), "inline tables"},
      {ConfSyntax::Toml, Repeat("a.b.", 200000), "dotted key"},
      {ConfSyntax::Toml, Repeat("a.b.", 200000) + "c = 1", "dotted key with value"},
      {ConfSyntax::Toml, "[" + Repeat("a.", 100) + "b]", "dotted table header"},
      {ConfSyntax::Toml, "x = {" + Repeat("a.", 100) + "b = 1}", "dotted key in an inline table"},
      {ConfSyntax::Xml, Repeat("<a>", 200000), "elements"},
  };
  for (const auto& c : cases) {
    auto r = DecodeConfig(c.syntax, c.text);
    ASSERT_FALSE(r.ok()) << Name(c.syntax) << ": " << c.what;
    EXPECT_EQ(r.error().Text().rfind("configuration nests deeper than 64 levels at line ", 0), 0u)
        << Name(c.syntax) << ": " << c.what << ": " << r.error().Text();
  }
}

TEST(ConfigNesting, BoundIsSixtyFourLevels) {
  for (const int depth : {64, 65}) {
    const std::string json = Repeat("[", static_cast<std::size_t>(depth)) + Repeat("]", static_cast<std::size_t>(depth));
    const std::string xml = Repeat("<a>", static_cast<std::size_t>(depth)) + Repeat("</a>", static_cast<std::size_t>(depth));
    EXPECT_EQ(CheckNesting(ConfSyntax::Json, json).ok(), depth == 64);
    EXPECT_EQ(CheckNesting(ConfSyntax::Xml, xml).ok(), depth == 64);
  }
  const Status s = CheckNesting(ConfSyntax::Json, "{\n\"a\":\n" + Repeat("[", 70));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "configuration nests deeper than 64 levels at line 3");
}

// Valid files whose strings, comments and block scalars are full of the
// characters the scans count.
TEST(ConfigNesting, BracketsInStringsAndCommentsDoNotCount) {
  const std::string b = Repeat("[{", 100);
  const std::string dashes = Repeat("- ", 100);
  struct Case {
    ConfSyntax syntax;
    std::string text;
    std::string wantName;
  } cases[] = {
      {ConfSyntax::Json, R"({"cn": ")" + b + R"(\"[[", "certs": []})", b + "\"[["},
      {ConfSyntax::Yaml,
       "# " + b + "\n"
       "Allow Invalid?: false # " + b + "\n"
       "tlscommon:\n"
       "  Server Common Name: \"" + b + "\\\" [[\"\n"
       "  Certificates:\n"
       "    - Certificate: '/a" + b + "''[[['\n"
       "      Key: /plain" + b + "\n"
       "    - Certificate: o'brien [[ " + b + "\n"
       "  CA Certificates:\n"
       "    - |\n"
       "      " + b + "\n"
       "      " + dashes + "\n"
       "    - >-\n"
       "        " + dashes + "\n"
       "    - \"multi " + b + "\n"
       "      line " + b + "\"\n"
       "  Ignored: [\"" + b + "\", '" + b + "'] # " + b + "\n"
       "  Also ignored: {a: 'x " + b + "'}\n",
       b + "\" [["},
      {ConfSyntax::Toml,
       "# " + b + "\n"
       "ServerCN = \"" + b + "\\\"[[\" # " + b + "\n"
       "\"quoted." + Repeat("a.", 100) + "key\" = 1\n"
       "floats = [1.5, 2.5, 3.25, 1979-05-27T07:32:00.999999Z]\n"
       "lit = '" + b + "'\n"
       "multi = \"\"\"\n" + b + "\n\"\"\"\"\"\n"
       "mlit = '''\n" + b + "\n'''\n"
       "[[Certificates]]\n"
       "Certificate = \"/a" + b + "\"\n",
       b + "\"[["},
      {ConfSyntax::Xml,
       "<?xml version=\"1.0\"?>\n<!DOCTYPE clientTls [ <!ENTITY e \"<a><a>\"> <!-- " + Repeat("<a>", 100) +
           " --> ]>\n<!-- " + Repeat("<a>", 100) + " -->\n<?pi " + Repeat("<a>", 100) + " ?>\n"
           "<clientTls cn=\"" + Repeat("&lt;a&gt;/>", 100) + "\"><certs><cert path=\"/a\"/></certs>"
           "<caCerts><caCert><![CDATA[" + Repeat("<a>", 100) + "]]></caCert></caCerts></clientTls>",
       Repeat("<a>/>", 100)},
  };
  for (const auto& c : cases) {
    auto r = DecodeConfig(c.syntax, c.text);
    ASSERT_TRUE(r.ok()) << Name(c.syntax) << ": " << r.error().Text();
    EXPECT_EQ(r->ServerCertName, c.wantName) << Name(c.syntax);
  }
}

const std::string kJson = R"({"cn": "x", "certs": [{"cert": "/a"}]})";
const std::string kYaml = "tlscommon:\n  Server Common Name: x\n  Certificates:\n    - Certificate: /a\n";
const std::string kToml = "ServerCN = \"x\"\n[[Certificates]]\nCertificate = \"/a\"\n";
const std::string kXml = R"(<clientTls cn="x"><certs><cert path="/a"/></certs></clientTls>)";

TEST(ConfigOddInput, ByteOrderMarkIsSkipped) {
  TlsClient want;
  want.ServerCertName = "x";
  want.Certs.emplace();
  want.Certs->push_back(TlsCertPair{"/a", std::nullopt});
  const std::string bom = "\xEF\xBB\xBF";
  for (const auto& [syntax, text] : {std::pair{ConfSyntax::Json, kJson}, std::pair{ConfSyntax::Yaml, kYaml},
                                     std::pair{ConfSyntax::Toml, kToml}, std::pair{ConfSyntax::Xml, kXml}}) {
    auto r = DecodeConfig(syntax, bom + text);
    ASSERT_TRUE(r.ok()) << Name(syntax) << ": " << r.error().Text();
    EXPECT_EQ(*r, want) << Name(syntax);
  }
}

TEST(ConfigOddInput, EmptyFile) {
  EXPECT_EQ(DecodeConfig(ConfSyntax::Json, "").error().Text(),
            "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
            "unexpected end of input; expected '[', '{', or a literal");
  EXPECT_EQ(*DecodeConfig(ConfSyntax::Yaml, ""), TlsClient{});
  EXPECT_EQ(*DecodeConfig(ConfSyntax::Toml, ""), TlsClient{});
  EXPECT_EQ(DecodeConfig(ConfSyntax::Xml, "").error().Text(), "xml: No document element found on line 1");
}

TEST(ConfigOddInput, InvalidUtf8) {
  const std::string bad = "/a\xFF\xFE";
  auto json = DecodeConfig(ConfSyntax::Json, R"({"certs": [{"cert": ")" + bad + R"("}]})");
  ASSERT_FALSE(json.ok());
  EXPECT_NE(json.error().Text().find("ill-formed UTF-8 byte"), std::string::npos);
  auto toml = DecodeConfig(ConfSyntax::Toml, "[[Certificates]]\nCertificate = \"" + bad + "\"\n");
  ASSERT_FALSE(toml.ok());
  EXPECT_NE(toml.error().Text().find("line 2"), std::string::npos) << toml.error().Text();

  // YAML and XML take the bytes as written; the path then fails where it is used.
  for (const auto& [syntax, text] :
       {std::pair{ConfSyntax::Yaml, "tlscommon:\n  Certificates:\n    - Certificate: " + bad + "\n"},
        std::pair{ConfSyntax::Xml, "<clientTls><certs><cert path=\"" + bad + "\"/></certs></clientTls>"}}) {
    auto r = DecodeConfig(syntax, text);
    ASSERT_TRUE(r.ok()) << Name(syntax) << ": " << r.error().Text();
    ASSERT_TRUE(r->Certs);
    EXPECT_EQ((*r->Certs)[0]->Certificate, bad) << Name(syntax);
  }
}

}  // namespace
}  // namespace quorl::tls
