// The TLS configuration readers on arbitrary text, one executable per syntax
// (chosen at build time), followed by the record's validation as the loader
// runs it. Paths in the record are only looked up, never opened. Properties:
// - a failure has a text, and a validation failure is one line per field in
//   the validator's format;
// - a record that passes validation holds no NUL in its server name or paths;
// - a record the four syntaxes can all express reads back the same from each
//   of them, written out by the encoders below;
// - TOML: text that the reader's key bound lets through parses into a tree no
//   deeper than that bound and toml++'s own limit on nested arrays and inline
//   tables allow together (checked without recursion, on inputs up to the
//   configuration size cap).

#include <nlohmann/json.hpp>
#if defined(QUORL_FUZZ_SYNTAX_TOML)
#include <toml++/toml.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/validate.hpp"
#include "fuzz_check.hpp"
#include "tls/config.hpp"
#include "tls/config_readers.hpp"

namespace {

using quorl::fuzz::check;
using quorl::tls::ConfSyntax;
using quorl::tls::TlsClient;

#if defined(QUORL_FUZZ_SYNTAX_JSON)
constexpr ConfSyntax kSyntax = ConfSyntax::Json;
#elif defined(QUORL_FUZZ_SYNTAX_YAML)
constexpr ConfSyntax kSyntax = ConfSyntax::Yaml;
#elif defined(QUORL_FUZZ_SYNTAX_TOML)
constexpr ConfSyntax kSyntax = ConfSyntax::Toml;
#elif defined(QUORL_FUZZ_SYNTAX_XML)
constexpr ConfSyntax kSyntax = ConfSyntax::Xml;
#else
#error "define one of QUORL_FUZZ_SYNTAX_JSON, _YAML, _TOML or _XML"
#endif

// The code points of valid UTF-8 text, or nothing for invalid text (overlong
// forms, surrogates and values beyond U+10FFFF included).
bool DecodeUtf8(std::string_view s, std::vector<std::uint32_t>& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    if (n < 0 || i + static_cast<std::size_t>(n) >= s.size() + (n == 0 ? 1 : 0)) return false;
    std::uint32_t cp = n == 0 ? b : b & (0x3Fu >> n);
    for (int k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((c >> 6) != 2) return false;
      cp = cp << 6 | (c & 0x3Fu);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += static_cast<std::size_t>(n) + 1;
  }
  return true;
}

std::string Hex(std::uint32_t v, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = digits - 1; i >= 0; --i) out.push_back(kDigits[(v >> (4 * i)) & 0xF]);
  return out;
}

// A YAML double-quoted scalar: everything but printable ASCII escaped, so that
// no line folding or special character can change the text.
std::string YamlText(std::string_view s) {
  std::vector<std::uint32_t> cps;
  DecodeUtf8(s, cps);
  std::string out = "\"";
  for (const std::uint32_t cp : cps) {
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
      out += "\\u" + Hex(cp, 4);
    } else {
      out += "\\U" + Hex(cp, 8);
    }
  }
  return out + "\"";
}

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string TomlText(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\u" + Hex(b, 4);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// XML character data or an attribute value: markup characters and control
// characters as references.
std::string XmlText(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || b < 0x20) {
      out += "&#" + std::to_string(b) + ";";
    } else {
      out += c;
    }
  }
  return out;
}

std::string EncodeJson(const TlsClient& c) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (c.ServerCertName) doc["cn"] = *c.ServerCertName;
  if (c.Certs) {
    doc["certs"] = nlohmann::ordered_json::array();
    for (const auto& pair : *c.Certs) {
      nlohmann::ordered_json entry = {{"cert", pair->Certificate}};
      if (pair->Key) entry["key"] = *pair->Key;
      doc["certs"].push_back(entry);
    }
  }
  if (c.CACerts) doc["ca_certs"] = *c.CACerts;
  doc["allow_invalid"] = c.AllowInvalid;
  return doc.dump();
}

std::string EncodeYaml(const TlsClient& c) {
  std::string out = std::string("Allow Invalid?: ") + (c.AllowInvalid ? "true" : "false") + "\ntlscommon:\n";
  if (c.ServerCertName) out += "  Server Common Name: " + YamlText(*c.ServerCertName) + "\n";
  if (c.Certs) {
    out += "  Certificates:" + std::string(c.Certs->empty() ? " []" : "") + "\n";
    for (const auto& pair : *c.Certs) {
      out += "    - Certificate: " + YamlText(pair->Certificate) + "\n";
      if (pair->Key) out += "      Key: " + YamlText(*pair->Key) + "\n";
    }
  }
  if (c.CACerts) {
    out += "  CA Certificates:" + std::string(c.CACerts->empty() ? " []" : "") + "\n";
    for (const auto& ca : *c.CACerts) out += "    - " + YamlText(ca) + "\n";
  }
  return out;
}

std::string EncodeToml(const TlsClient& c) {
  std::string out = std::string("AllowInvalid = ") + (c.AllowInvalid ? "true" : "false") + "\n";
  if (c.ServerCertName) out += "ServerCN = " + TomlText(*c.ServerCertName) + "\n";
  if (c.CACerts) {
    out += "CaCertificates = [";
    for (const auto& ca : *c.CACerts) out += TomlText(ca) + ", ";
    out += "]\n";
  }
  if (c.Certs && c.Certs->empty()) out += "Certificates = []\n";
  if (c.Certs) {
    for (const auto& pair : *c.Certs) {
      out += "[[Certificates]]\nCertificate = " + TomlText(pair->Certificate) + "\n";
      if (pair->Key) out += "Key = " + TomlText(*pair->Key) + "\n";
    }
  }
  return out;
}

std::string EncodeXml(const TlsClient& c) {
  std::string out = "<clientTls";
  if (c.ServerCertName) out += " cn=\"" + XmlText(*c.ServerCertName) + "\"";
  out += std::string(" allowInvalid=\"") + (c.AllowInvalid ? "true" : "false") + "\">";
  if (c.Certs) {
    out += "<certs>";
    for (const auto& pair : *c.Certs) {
      out += "<cert path=\"" + XmlText(pair->Certificate) + "\"";
      if (pair->Key) out += " key=\"" + XmlText(*pair->Key) + "\"";
      out += "/>";
    }
    out += "</certs>";
  }
  if (c.CACerts) {
    out += "<caCerts>";
    for (const auto& ca : *c.CACerts) out += "<caCert>" + XmlText(ca) + "</caCert>";
    out += "</caCerts>";
  }
  return out + "</clientTls>";
}

// Every text of the record: the server name and the paths.
std::vector<std::string_view> Texts(const TlsClient& c) {
  std::vector<std::string_view> out;
  if (c.ServerCertName) out.emplace_back(*c.ServerCertName);
  if (c.Certs) {
    for (const auto& pair : *c.Certs) {
      if (!pair) continue;
      out.emplace_back(pair->Certificate);
      if (pair->Key) out.emplace_back(*pair->Key);
    }
  }
  if (c.CACerts) {
    for (const auto& ca : *c.CACerts) out.emplace_back(ca);
  }
  return out;
}

// Whether all four syntaxes can write the record: texts of valid UTF-8 without
// NUL, no null entries, and in XML no lists that are present but empty.
bool Expressible(const TlsClient& c) {
  std::vector<std::uint32_t> cps;
  for (const std::string_view t : Texts(c)) {
    if (!quorl::RuleNoNul(t) || !DecodeUtf8(t, cps)) return false;
  }
  if (c.Certs) {
    if (c.Certs->empty()) return false;
    for (const auto& pair : *c.Certs) {
      if (!pair) return false;
    }
  }
  return !(c.CACerts && c.CACerts->empty());
}

void CheckRoundTrips(const TlsClient& c) {
  const std::pair<ConfSyntax, std::string> encoded[] = {
      {ConfSyntax::Json, EncodeJson(c)},
      {ConfSyntax::Yaml, EncodeYaml(c)},
      {ConfSyntax::Toml, EncodeToml(c)},
      {ConfSyntax::Xml, EncodeXml(c)},
  };
  for (const auto& [syntax, text] : encoded) {
    auto again = quorl::tls::DecodeConfig(syntax, text);
    check(again.ok(), "a record written in another syntax reads back");
    check(*again == c, "a record written in another syntax reads back the same");
  }
}

#if defined(QUORL_FUZZ_SYNTAX_TOML)
// The depth of the deepest node below the root (the root's direct values are
// at depth 1), found without recursion.
int TreeDepth(const toml::node& root) {
  std::vector<std::pair<const toml::node*, int>> stack{{&root, 0}};
  int deepest = 0;
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    if (const auto* table = node->as_table()) {
      for (auto&& [key, value] : *table) stack.emplace_back(&value, depth + 1);
    } else if (const auto* array = node->as_array()) {
      for (const auto& value : *array) stack.emplace_back(&value, depth + 1);
    }
  }
  return deepest;
}

// The deepest tree the key bound and toml++'s own limit let through: a table
// header and a dotted key, then nested values, each entered through a key,
// every key counting as deep as the bound allows.
constexpr int kTomlDepthBound =
    2 * quorl::tls::kMaxConfigDepth + TOML_MAX_NESTED_VALUES * (1 + quorl::tls::kMaxConfigDepth);

void CheckTomlDepth(std::string_view text, const quorl::Result<TlsClient>& decoded) {
  if (!decoded.ok() && decoded.error().Text().starts_with("configuration nests deeper than")) return;
  try {
    const toml::table doc = toml::parse(text);
    check(TreeDepth(doc) <= kTomlDepthBound, "text the key bound lets through nests no deeper than its bound");
  } catch (const toml::parse_error&) {
  }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The loader refuses larger files before any reader sees them.
  if (size > quorl::tls::kMaxConfigBytes) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto client = quorl::tls::DecodeConfig(kSyntax, text);
#if defined(QUORL_FUZZ_SYNTAX_TOML)
  CheckTomlDepth(text, client);
#endif
  if (!client.ok()) {
    check(!client.error().Text().empty(), "a reader failure has a text");
    return 0;
  }
  // Asking for the skipped keys reads the same record, and each skipped key's
  // warning is one line.
  std::vector<quorl::tls::FoundKey> unknown;
  auto noted = quorl::tls::DecodeConfig(kSyntax, text, &unknown);
  check(noted.ok() && *noted == *client, "the skipped keys change nothing that is read");
  for (const quorl::tls::FoundKey& found : unknown) {
    check(found.place < quorl::tls::KeyPlaces(kSyntax).size(), "a skipped key's place is one of the syntax's");
    const std::string warning = quorl::tls::UnknownKeyWarning(kSyntax, found, "/f");
    check(warning.find('\n') == std::string::npos && warning.starts_with("Ignoring unknown "),
          "a skipped key's warning is one line");
  }
  const quorl::Status valid = quorl::tls::ValidateTlsClient(*client);
  if (valid.ok()) {
    for (const std::string_view t : Texts(*client)) check(quorl::RuleNoNul(t), "a valid record holds no NUL");
  } else {
    std::string_view lines = valid.error().Text();
    while (!lines.empty()) {
      const std::string_view line = lines.substr(0, lines.find('\n'));
      check(line.starts_with("Key: 'TlsClient.TlsCommon.") && line.ends_with("' tag"), "validation line format");
      lines.remove_prefix(std::min(lines.size(), line.size() + 1));
    }
  }
  if (Expressible(*client)) CheckRoundTrips(*client);
  return 0;
}
