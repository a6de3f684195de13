// The keys the readers skip, in all four syntaxes, and the warning for each:
// the closest accepted key when one is close, else the keys read there. The
// record decoded is the same whether the skipped keys are asked for or not.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tls/config_readers.hpp"

namespace quorl::tls {
namespace {

// Each case decodes one configuration text through Warnings and compares the resulting messages
// with lines that W expands from a short form. The lists are compared whole, so an extra, missing
// or reordered warning fails as surely as a wrong word. Both helpers use the path below, which
// appears in the messages and is not opened by these helpers. The second test also checks
// KeyDistance directly, since that distance explains which misspellings get a suggestion.
constexpr const char* kPath = "/etc/quorl-agent/client.conf";

// Decodes the text twice, with and without a list for unknown keys, then formats the keys found in
// the order the reader reported them. The text must decode: a failure is recorded against the
// running test, but the function still returns whatever was collected.
std::vector<std::string> Warnings(ConfSyntax syntax, const std::string& text) {
  std::vector<FoundKey> unknown;
  auto withKeys = DecodeConfig(syntax, text, &unknown);
  auto without = DecodeConfig(syntax, text);
  // The streamed part runs only when the check fails, so error() is not called on a successful
  // result.
  EXPECT_TRUE(withKeys.ok()) << withKeys.error().Text() << "\n" << text;
  EXPECT_TRUE(without.ok());
  // EXPECT does not leave the function, so both results are tested again before they are
  // dereferenced.
  if (withKeys.ok() && without.ok()) {
    EXPECT_EQ(*withKeys, *without) << text;
  }
  std::vector<std::string> out;
  for (const FoundKey& found : unknown) out.push_back(UnknownKeyWarning(syntax, found, kPath));
  return out;
}

// Expands "subject|advice" into a full warning. For example "key 'Kye' (in an entry of
// 'Certificates')|did you mean 'Key'?" puts the part before the bar after "Ignoring unknown " and
// the rest after the file name and colon.
std::string W(const std::string& tail) {
  // The bar must be present: without one, find returns npos, npos + 1 wraps to 0, and the whole
  // tail would appear twice.
  return "Ignoring unknown " + tail.substr(0, tail.find('|')) + " in TLS configuration file '" + kPath +
         "': " + tail.substr(tail.find('|') + 1);
}

struct Case {
  const char* name;
  ConfSyntax syntax;
  std::string text;
  // Expected messages in reporting order; an empty list means that the text holds no unknown key.
  std::vector<std::string> want;
};

// Order differs by syntax. In the JSON case the top-level keys come first, so 'keys' inside
// 'certs' is last although it is written before 'ca_cert'; XML follows the document. A skipped XML
// element gives one warning, and the attributes on it give none, as with the misplaced <cert
// path="/a"/>.
TEST(UnknownKeys, EachSyntaxNamesEveryKeyItSkips) {
  const Case cases[] = {
      {"shipped YAML",
       ConfSyntax::Yaml,
       "Allow Invalid?: false\ntlscommon:\n  Server Common Name: c\n  Certificates:\n    - Certificate: /c\n"
       "      Key: /k\n  CA Certificates: [/ca]\n",
       {}},
      {"YAML misspellings",
       ConfSyntax::Yaml,
       "Allow invalid?: true\ntlscommon:\n  Server Name: c\n  CA Certificate: [/ca]\n  certificates: []\n"
       "  Certificates:\n    - Certificate: /c\n      Kye: /k\n",
       {W("key 'Allow invalid?' (at the top level)|did you mean 'Allow Invalid?'?"),
        W("key 'Server Name' (in 'tlscommon')|the keys read there are 'Server Common Name', 'Certificates' and "
          "'CA Certificates'."),
        W("key 'CA Certificate' (in 'tlscommon')|did you mean 'CA Certificates'?"),
        W("key 'certificates' (in 'tlscommon')|did you mean 'Certificates'?"),
        W("key 'Kye' (in an entry of 'Certificates')|did you mean 'Key'?")}},
      {"YAML keys at the wrong level",
       ConfSyntax::Yaml,
       "CA Certificates: [/ca]\nCertificates: []\nbogus: 1\n",
       {W("key 'CA Certificates' (at the top level)|did you mean 'CA Certificates' in 'tlscommon'?"),
        W("key 'Certificates' (at the top level)|did you mean 'Certificates' in 'tlscommon'?"),
        W("key 'bogus' (at the top level)|the keys read there are 'Allow Invalid?' and 'tlscommon'.")}},
      {"JSON: case is no mistake, other keys are",
       ConfSyntax::Json,
       R"({"CN": "c", "certs": [{"Cert": "/c", "keys": "/k", "cert": "/d"}], "ca_cert": ["/ca"], "cert": 1,
           "allowinvalid": true})",
       {W("key 'ca_cert' (at the top level)|did you mean 'ca_certs'?"),
        W("key 'cert' (at the top level)|did you mean 'cert' in an entry of 'certs'?"),
        W("key 'allowinvalid' (at the top level)|did you mean 'allow_invalid'?"),
        W("key 'keys' (in an entry of 'certs')|did you mean 'key'?")}},
      {"TOML, in the order written",
       ConfSyntax::Toml,
       "ServerName = \"c\"\nCACertificate = [\"/ca\"]\nallowinvalid = true\n[[Certificates]]\nCertificate = "
       "\"/c\"\nKeyFile = \"/k\"\n",
       {W("key 'ServerName' (at the top level)|the keys read there are 'ServerCN', 'AllowInvalid', "
          "'CaCertificates' and 'Certificates'."),
        W("key 'CACertificate' (at the top level)|did you mean 'CaCertificates'?"),
        W("key 'KeyFile' (in a table of 'Certificates')|the keys read there are 'Certificate' and 'Key'.")}},
      {"XML attributes and elements",
       ConfSyntax::Xml,
       R"(<clientTls xmlns="urn:x" CN="c" allowinvalid="true"><cert path="/a"/><certs foo="1">)"
       R"(<cert pth="/c"><x/></cert></certs><caCerts><cacert>/ca</cacert><caCert k="1">/b</caCert></caCerts>)"
       R"(<caCert>/d</caCert></clientTls>)",
       {W("attribute 'CN' (on <clientTls>)|did you mean 'cn'?"),
        W("attribute 'allowinvalid' (on <clientTls>)|did you mean 'allowInvalid'?"),
        W("element <cert> (inside <clientTls>)|did you mean <cert> inside <certs>?"),
        W("attribute 'foo' (on <certs>)|no attribute is read there."),
        W("attribute 'pth' (on <cert>)|did you mean 'path'?"),
        W("element <x> (inside <cert>)|no element is read there."),
        W("element <cacert> (inside <caCerts>)|did you mean <caCert>?"),
        W("attribute 'k' (on <caCert>)|no attribute is read there."),
        W("element <caCert> (inside <clientTls>)|did you mean <caCert> inside <caCerts>?")}},
      {"a control character cannot break the line",
       ConfSyntax::Json,
       "{\"a\\nb\": 1}",
       {W("key 'a\\x0ab' (at the top level)|the keys read there are 'cn', 'certs', 'ca_certs' and "
          "'allow_invalid'.")}},
  };
  for (const Case& c : cases) {
    // Adds the case name to each failure below, including those raised inside Warnings, which does
    // not know the name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Warnings(c.syntax, c.text), c.want);
  }
}

// A short key is close only when fewer than half its letters differ: "id" is
// not taken for "cn".
TEST(UnknownKeys, CloseMeansOneOrTwoLettersAndLessThanHalf) {
  // Turning "id" into "cn" changes both of its letters, so the accepted keys are listed instead;
  // "cnn" is one deletion away from "cn" and gets a suggestion.
  EXPECT_EQ(
      Warnings(ConfSyntax::Json, R"({"id": 1, "cnn": 2})"),
      (std::vector<std::string>{W("key 'id' (at the top level)|the keys read there are 'cn', 'certs', 'ca_certs' and "
                                  "'allow_invalid'."),
                                W("key 'cnn' (at the top level)|did you mean 'cn'?")}));
  // Swapping two neighbouring letters counts as one step, so "kye" to "key" is 1 where
  // single-letter replacements would need 2. "Server Name" lacks the seven characters of "Common
  // ", which is why the YAML case above lists the keys rather than suggesting one.
  const struct {
    const char* a;
    const char* b;
    // When true, letter case is ignored: "Key" and "key" are then 0 apart instead of 1.
    bool fold;
    std::size_t want;
  } distances[] = {
      {"", "", false, 0},
      {"Key", "key", false, 1},
      {"Key", "key", true, 0},
      {"kye", "key", false, 1},
      {"ca", "ac", false, 1},
      {"abc", "", false, 3},
      {"cert", "certs", false, 1},
      {"CA Certificate", "CA Certificates", false, 1},
      {"Server Name", "Server Common Name", false, 7},
  };
  for (const auto& d : distances) {
    EXPECT_EQ(KeyDistance(d.a, d.b, d.fold), d.want) << d.a << " / " << d.b;
    // The distance must not depend on which argument is the key found and which the accepted one.
    EXPECT_EQ(KeyDistance(d.b, d.a, d.fold), d.want) << d.b << " / " << d.a;
  }
}

}  // namespace
}  // namespace quorl::tls
