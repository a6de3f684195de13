// The XML reader. The root element "clientTls" carries the attributes "cn" and
// "allowInvalid"; "certs/cert" elements carry "path" and "key"; the text of each
// "caCerts/caCert" element is a CA path exactly as written. Names match exactly
// and anything else is ignored.

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include "tls/config_readers.hpp"

namespace quorl::tls {
namespace {

std::size_t LineOf(std::string_view text, std::ptrdiff_t offset) {
  const auto end = text.begin() + std::clamp<std::ptrdiff_t>(offset, 0, static_cast<std::ptrdiff_t>(text.size()));
  return static_cast<std::size_t>(std::count(text.begin(), end, '\n')) + 1;
}

// The boolean forms of the usual string-to-bool conversion, around surrounding
// white space.
Result<bool> ParseBool(std::string_view raw) {
  const auto first = raw.find_first_not_of(" \t\r\n");
  const std::string_view v = first == std::string_view::npos
                                 ? std::string_view()
                                 : raw.substr(first, raw.find_last_not_of(" \t\r\n") - first + 1);
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), v) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), v) != kFalse.end()) return false;
  return Error("xml: attribute allowInvalid: invalid boolean \"" + std::string(raw) + "\"");
}

// The character data directly inside `element`, text and CDATA sections joined,
// white space kept.
std::string TextOf(const pugi::xml_node& element) {
  std::string out;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

Result<TlsClient> Decode(const pugi::xml_document& doc) {
  const pugi::xml_node root = doc.document_element();
  if (std::strcmp(root.name(), "clientTls") != 0) {
    return Error(std::string("expected element type <clientTls> but have <") + root.name() + ">");
  }

  TlsClient c;
  if (const pugi::xml_attribute cn = root.attribute("cn")) c.ServerCertName = cn.value();
  if (const pugi::xml_attribute allow = root.attribute("allowInvalid")) {
    auto value = ParseBool(allow.value());
    if (!value) return value.error();
    c.AllowInvalid = *value;
  }

  // Every "certs" child adds its "cert" elements; the list exists only when at
  // least one is given, so an empty "certs" element leaves it absent.
  for (const pugi::xml_node& certs : root.children("certs")) {
    for (const pugi::xml_node& cert : certs.children("cert")) {
      TlsCertPair pair;
      pair.Certificate = cert.attribute("path").value();
      if (const pugi::xml_attribute key = cert.attribute("key")) pair.Key = key.value();
      if (!c.Certs) c.Certs.emplace();
      c.Certs->emplace_back(std::move(pair));
    }
  }
  for (const pugi::xml_node& cas : root.children("caCerts")) {
    for (const pugi::xml_node& ca : cas.children("caCert")) {
      if (!c.CACerts) c.CACerts.emplace();
      c.CACerts->push_back(TextOf(ca));
    }
  }
  return c;
}

}  // namespace

Result<TlsClient> DecodeXml(std::string_view text) {
  try {
    pugi::xml_document doc;
    // White-space-only text is kept so that a CA path made of blanks is read as
    // written rather than as an empty text.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
    const pugi::xml_parse_result result = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_auto);
    if (!result) {
      return Error("xml: " + std::string(result.description()) + " on line " +
                   std::to_string(LineOf(text, result.offset)));
    }
    return Decode(doc);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace quorl::tls
