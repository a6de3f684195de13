// Hostile and odd configuration texts: TOML table headers and dotted keys long
// enough to overflow toml++'s stack are refused before it runs; deep arrays and
// inline tables in TOML, and deep JSON, YAML and XML, up to the size cap, reach
// their libraries, which end with a clear error or a record; brackets and dots
// in strings, comments and block scalars never count; empty files, byte-order
// marks and invalid UTF-8 give a clear error or a sound record.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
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

// As many copies of `unit` as fit in a configuration file with `tail`.
std::size_t Fill(const std::string& unit, std::size_t tail = 0) {
  return (kMaxConfigBytes - tail) / unit.size();
}

std::string YamlStaircase(std::size_t levels, const std::string& item) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += std::string(i, ' ') + item + "\n";
  return out;
}

// nlohmann/json and pugixml build their trees without recursing, yaml-cpp
// stops at 500 levels and toml++ at 256 arrays and inline tables with their own
// exceptions; the deepest input that fits in a configuration file ends in the
// library's error or in a record.
TEST(ConfigNesting, DeepNestingEndsInTheLibrarysOwnError) {
  struct Case {
    ConfSyntax syntax;
    std::string text;
    const char* want;  // the start of the error
  } cases[] = {
      {ConfSyntax::Json, Repeat("[", Fill("[]")) + Repeat("]", Fill("[]")), "json: cannot unmarshal array"},
      {ConfSyntax::Json, Repeat("[", Fill("[")), "[json.exception.parse_error.101]"},
      {ConfSyntax::Json, Repeat("{\"a\":", Fill("{\"a\":}")), "[json.exception.parse_error.101]"},
      {ConfSyntax::Yaml, Repeat("[", Fill("[")), "yaml-cpp: error at line 1, column 1: bad file"},
      {ConfSyntax::Yaml, Repeat("{a: ", Fill("{a: ")), "yaml-cpp: error at line 1, column 1: bad file"},
      {ConfSyntax::Yaml, Repeat("- ", Fill("- ")), "yaml-cpp: error at line 1, column 1000: bad file"},
      {ConfSyntax::Yaml, Repeat("? ", Fill("? ")), "yaml-cpp: error"},
      {ConfSyntax::Yaml, Repeat("&a !t [", Fill("&a !t [")), "yaml-cpp: error at line 1, column 1: bad file"},
      {ConfSyntax::Yaml, "- &x a\n- " + Repeat("[*x, ", 1000) + "*x" + Repeat("]", 1000), "yaml-cpp: error"},
      {ConfSyntax::Yaml, YamlStaircase(1400, "k:"), "yaml-cpp: error at line 499, column 501: bad file"},
      {ConfSyntax::Yaml, YamlStaircase(1400, "-"), "yaml-cpp: error"},
      // A quote that a line-based scan would take for the start of a string.
      {ConfSyntax::Yaml, "a: b 'c\n" + Repeat("- ", 100000), "yaml-cpp: error"},
      {ConfSyntax::Xml, Repeat("<a>", Fill("<a></a>")) + Repeat("</a>", Fill("<a></a>")),
       "expected element type <clientTls> but have <a>"},
      {ConfSyntax::Xml, Repeat("<a>", Fill("<a>")), "xml: Start-end tags mismatch"},
      // An apostrophe in a comment of the internal subset.
      {ConfSyntax::Xml, "<!DOCTYPE a [<!-- ' -->]>" + Repeat("<a>", Fill("<a>", 30)), "xml: Start-end tags mismatch"},
      {ConfSyntax::Xml, "<!DOCTYPE a [" + Repeat("<![", Fill("<![", 20)), "xml: Error parsing document type"},
      {ConfSyntax::Toml, "a = " + Repeat("[", Fill("[", 4)), "Error while parsing value: exceeded maximum nested value depth of 256"},
      {ConfSyntax::Toml, "a = " + Repeat("{b = ", Fill("{b = ", 4)),
       "Error while parsing value: exceeded maximum nested value depth of 256"},
      {ConfSyntax::Toml, "a = " + Repeat("[{b.c = ", 30), "Error while parsing key-value pair: encountered end-of-file"},
      // A comment that hides the closing bracket.
      {ConfSyntax::Toml, "a = [ # ]\n" + Repeat("[", 100), "Error while parsing array: encountered end-of-file"},
  };
  for (const auto& c : cases) {
    ASSERT_LE(c.text.size(), kMaxConfigBytes) << Name(c.syntax) << ": " << c.want;
    auto r = DecodeConfig(c.syntax, c.text);
    ASSERT_FALSE(r.ok()) << Name(c.syntax) << ": " << c.want;
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << Name(c.syntax) << ": " << r.error().Text().substr(0, 200);
  }
}

TEST(ConfigNesting, LongTomlKeysAreRefusedBeforeTheReaderRuns) {
  struct Case {
    std::string text;
    const char* what;
  } cases[] = {
      {"[" + Repeat("a.", Fill("a.", 4)) + "a]\n", "table header"},
      {"[[" + Repeat("a.", Fill("a.", 6)) + "a]]\n", "array of tables header"},
      {"[" + Repeat("a.", 100000) + "a]\nx =\n", "header followed by an error"},
      {Repeat("a.", Fill("a.", 6)) + "a = 1\n", "dotted key"},
      {"x = {" + Repeat("a.", Fill("a.", 12)) + "b = 1}\n", "dotted key in an inline table"},
      {"a = [" + Repeat("{b = [", 100) + "{" + Repeat("c . ", 40) + "d = 1}", "dotted key with blanks, deep in arrays"},
      {"\xEF\xBB\xBF[" + Repeat("a.", 100000) + "a]\n", "header after a byte-order mark"},
      {"[" + Repeat("\"q\".", 100) + "a]\n", "header of quoted keys"},
      {"[" + Repeat("\u00e9.", 100) + "a]\n", "header of keys that are not ASCII"},
  };
  for (const auto& c : cases) {
    ASSERT_LE(c.text.size(), kMaxConfigBytes) << c.what;
    auto r = DecodeConfig(ConfSyntax::Toml, c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().Text().rfind("configuration nests deeper than 64 levels at line ", 0), 0u)
        << c.what << ": " << r.error().Text();
  }
  EXPECT_EQ(DecodeConfig(ConfSyntax::Toml, "x = 1\n\n[" + Repeat("a.", 40) + "a]").error().Text(),
            "configuration nests deeper than 64 levels at line 3");
}

// Each key of a header or a dotted key counts two levels, as it may lead into
// the last element of an array of tables: 32 keys pass, 33 do not.
TEST(ConfigNesting, TomlBoundCountsTwoLevelsPerKey) {
  for (const std::size_t keys : {32, 33}) {
    const std::string path = Repeat("a.", keys - 1) + "a";
    for (const std::string& text : {"[" + path + "]\n", "[[" + path + "]]\n", path + " = 1\n"}) {
      auto r = DecodeConfig(ConfSyntax::Toml, text);
      EXPECT_EQ(r.ok(), keys == 32) << text << (r.ok() ? "" : ": " + r.error().Text());
    }
  }
  // Headers of arrays of tables, each inside the last element of the one
  // before: the tree is twice as deep as the keys are many.
  std::string chain;
  std::string path = "a";
  for (int i = 0; i < 40; ++i) {
    chain += "[[" + path + "]]\n";
    path += ".a";
  }
  EXPECT_EQ(DecodeConfig(ConfSyntax::Toml, chain).error().Text(), "configuration nests deeper than 64 levels at line 33");
  // The deepest tree the bound and toml++'s own limit let through: a header of
  // arrays of tables, a dotted key, then inline tables as deep as toml++ takes
  // them, each entered through a key of 32 keys.
  const std::string key = Repeat("b.", 31) + "b";
  const std::string deepest =
      "[[" + key + "]]\n" + key + " = " + Repeat("{" + key + " = ", 255) + "1" + Repeat("}", 255) + "\n";
  const auto deep = DecodeConfig(ConfSyntax::Toml, deepest);
  EXPECT_TRUE(deep.ok()) << deep.error().Text();
  // The configuration's own shapes are far below the bound.
  EXPECT_TRUE(DecodeConfig(ConfSyntax::Toml, "Certificates = [{Certificate = \"/a\", Key = \"/b\"}]\n").ok());
  EXPECT_TRUE(DecodeConfig(ConfSyntax::Toml, "[[Certificates]]\nCertificate = \"/c\"\n").ok());
}

// Valid files whose strings, comments and block scalars are full of the
// characters the TOML check counts.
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
       "dots = \"" + Repeat("a.", 100) + "\" # " + Repeat("a.", 100) + "\n"
       "mdots = \"\"\"\n" + Repeat("a.", 100) + "\n\"\"\"\n"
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

// An empty JSON file gets nlohmann/json's own words, which differ between its
// versions, so they are taken from the library rather than written here.
TEST(ConfigOddInput, EmptyFile) {
  std::string library_error;
  try {
    [[maybe_unused]] const auto parsed = nlohmann::json::parse("");
  } catch (const nlohmann::json::exception& e) {
    library_error = e.what();
  }
  ASSERT_NE(library_error, "");
  EXPECT_EQ(DecodeConfig(ConfSyntax::Json, "").error().Text(), library_error);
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
