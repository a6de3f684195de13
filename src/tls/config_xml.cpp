// The XML reader. The root element "clientTls" carries the attributes "cn" and
// "allowInvalid"; "certs/cert" elements carry "path" and "key"; the text of each
// "caCerts/caCert" element is a CA path exactly as written. Names match exactly
// and anything else is ignored.
//
// pugixml decodes a character reference to NUL ("&#0;", "&#x0;") into its
// strings, which end there: "localhost&#0;.evil" would read as "localhost". The
// document is therefore read a second time with references left as written, and
// a value whose raw text decodes to a NUL keeps one in the record, so that
// validation refuses it as it does in the other syntaxes.

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>

#include "tls/config_readers.hpp"
#include "common/text.hpp"

namespace quorl::tls {
namespace {

// Calls `fn` with each `item` element of every `list` element under `root`,
// together with the same element of the raw document `rawRoot`, which has the
// same shape.
template <class Fn>
void ForEachItem(pugi::xml_node root, pugi::xml_node rawRoot, const char* list, const char* item, Fn fn) {
  pugi::xml_node rawList = rawRoot.child(list);
  for (pugi::xml_node l = root.child(list); l; l = l.next_sibling(list), rawList = rawList.next_sibling(list)) {
    pugi::xml_node rawItem = rawList.child(item);
    for (pugi::xml_node i = l.child(item); i; i = i.next_sibling(item), rawItem = rawItem.next_sibling(item)) {
      fn(i, rawItem);
    }
  }
}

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
  if (const auto value = ParseBoolText(v)) return *value;
  return Error("xml: attribute allowInvalid: invalid boolean \"" + std::string(raw) + "\"");
}

// Whether pugixml decodes `raw` (a value read with references left as written)
// to a text holding a NUL. It decodes every "&#" followed by decimal digits, or
// "&#x" followed by hexadecimal digits, and ";" into the code point's UTF-8 form,
// computing the code point in 32 bits, so a NUL comes from any such reference
// whose value is a multiple of 2^32; any other character ends the reference
// undecoded.
bool DecodesToNul(std::string_view raw) {
  for (std::size_t at = raw.find("&#"); at != std::string_view::npos; at = raw.find("&#", at + 1)) {
    std::size_t i = at + 2;
    const bool hex = i < raw.size() && raw[i] == 'x';
    if (hex) ++i;
    const std::size_t digits = i;
    std::uint32_t code = 0;
    for (; i < raw.size(); ++i) {
      const int digit = HexValue(raw[i]);
      if (digit < 0 || (!hex && digit > 9)) break;
      code = code * (hex ? 16u : 10u) + static_cast<std::uint32_t>(digit);
    }
    if (i > digits && i < raw.size() && raw[i] == ';' && code == 0) return true;
  }
  return false;
}

// The value pugixml decoded, given the same value read with references left as
// written. The decoded text ends at the first NUL; when the raw text holds one,
// a NUL is appended so that the record shows it.
std::string Value(const char* decoded, const char* raw) {
  std::string out = decoded;
  if (DecodesToNul(raw)) out.push_back('\0');
  return out;
}

// The character data directly inside `element`, text and CDATA sections joined,
// white space kept. `raw` is the same element read with references as written.
std::string TextOf(const pugi::xml_node& element, const pugi::xml_node& raw) {
  std::string out;
  pugi::xml_node r = raw.first_child();
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling(), r = r.next_sibling()) {
    if (child.type() == pugi::node_pcdata) out += Value(child.value(), r.value());
    if (child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

// The attributes and elements read, and the places they stand at, in the order
// of XmlKeyPlaces().
constexpr const char* kCn = "cn";
constexpr const char* kAllowInvalid = "allowInvalid";
constexpr const char* kCerts = "certs";
constexpr const char* kCert = "cert";
constexpr const char* kPath = "path";
constexpr const char* kKey = "key";
constexpr const char* kCaCerts = "caCerts";
constexpr const char* kCaCert = "caCert";

enum XmlPlace : std::size_t {
  kRootAttribute,
  kRootElement,
  kCertsElement,
  kCertAttribute,
  kCaCertsElement,
  kCertsAttribute,
  kCaCertsAttribute,
  kCaCertAttribute,
  kCertElement,
  kCaCertElement,
};

// Appends, in document order, every attribute and element that names nothing
// where it stands. The contents of an unknown element are not looked at, and
// namespace declarations are no keys.
void NoteUnknown(pugi::xml_node root, std::vector<FoundKey>* unknown) {
  if (unknown == nullptr) return;
  const auto places = XmlKeyPlaces();
  const auto known = [&](std::size_t place, std::string_view name) { return places[place].Reads(name, KeyCase::Exact); };
  const auto attributes = [&](pugi::xml_node element, std::size_t place) {
    for (const pugi::xml_attribute a : element.attributes()) {
      const std::string_view name = a.name();
      if (name == "xmlns" || name.starts_with("xmlns:") || known(place, name)) continue;
      unknown->push_back({std::string(name), place});
    }
  };
  // Calls `inner` with each child element named `item`, and notes the others.
  const auto children = [&](pugi::xml_node element, std::size_t place, std::string_view item, auto inner) {
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      if (!item.empty() && item == child.name()) {
        inner(child);
      } else {
        unknown->push_back({child.name(), place});
      }
    }
  };
  attributes(root, kRootAttribute);
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    if (name == kCerts) {
      attributes(child, kCertsAttribute);
      children(child, kCertsElement, kCert, [&](pugi::xml_node cert) {
        attributes(cert, kCertAttribute);
        children(cert, kCertElement, "", [](pugi::xml_node) {});
      });
    } else if (name == kCaCerts) {
      attributes(child, kCaCertsAttribute);
      children(child, kCaCertsElement, kCaCert, [&](pugi::xml_node ca) {
        attributes(ca, kCaCertAttribute);
        children(ca, kCaCertElement, "", [](pugi::xml_node) {});
      });
    } else {
      unknown->push_back({std::string(name), kRootElement});
    }
  }
}

// The two documents have the same nodes, in the same order: references change
// only the values. Each loop below steps through both.
Result<TlsClient> Decode(const pugi::xml_document& doc, const pugi::xml_document& rawDoc,
                         std::vector<FoundKey>* unknown) {
  const pugi::xml_node root = doc.document_element();
  const pugi::xml_node rawRoot = rawDoc.document_element();
  if (std::strcmp(root.name(), "clientTls") != 0) {
    return Error(std::string("expected element type <clientTls> but have <") + root.name() + ">");
  }

  NoteUnknown(root, unknown);
  TlsClient c;
  if (const pugi::xml_attribute cn = root.attribute(kCn)) {
    c.ServerCertName = Value(cn.value(), rawRoot.attribute(kCn).value());
  }
  if (const pugi::xml_attribute allow = root.attribute(kAllowInvalid)) {
    const char* raw = rawRoot.attribute(kAllowInvalid).value();
    auto value = DecodesToNul(raw) ? Result<bool>(Error("xml: attribute allowInvalid: invalid boolean \"" +
                                                         std::string(raw) + "\""))
                                   : ParseBool(allow.value());
    if (!value) return value.error();
    c.AllowInvalid = *value;
  }

  // Every "certs" child adds its "cert" elements; the list exists only when at
  // least one is given, so an empty "certs" element leaves it absent.
  ForEachItem(root, rawRoot, kCerts, kCert, [&c](pugi::xml_node cert, pugi::xml_node rawCert) {
    TlsCertPair pair;
    pair.Certificate = Value(cert.attribute(kPath).value(), rawCert.attribute(kPath).value());
    if (const pugi::xml_attribute key = cert.attribute(kKey)) {
      pair.Key = Value(key.value(), rawCert.attribute(kKey).value());
    }
    if (!c.Certs) c.Certs.emplace();
    c.Certs->emplace_back(std::move(pair));
  });
  ForEachItem(root, rawRoot, kCaCerts, kCaCert, [&c](pugi::xml_node ca, pugi::xml_node rawCa) {
    if (!c.CACerts) c.CACerts.emplace();
    c.CACerts->push_back(TextOf(ca, rawCa));
  });
  return c;
}

}  // namespace

std::span<const KeyPlace> XmlKeyPlaces() {
  static const std::vector<KeyPlace> places{
      {"attribute", "on <clientTls>", {kCn, kAllowInvalid}},
      {"element", "inside <clientTls>", {kCerts, kCaCerts}},
      {"element", "inside <certs>", {kCert}},
      {"attribute", "on <cert>", {kPath, kKey}},
      {"element", "inside <caCerts>", {kCaCert}},
      {"attribute", "on <certs>", {}},
      {"attribute", "on <caCerts>", {}},
      {"attribute", "on <caCert>", {}},
      {"element", "inside <cert>", {}},
      {"element", "inside <caCert>", {}},
  };
  return places;
}

Result<TlsClient> DecodeXml(std::string_view text, std::vector<FoundKey>* unknown) {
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
    pugi::xml_document rawDoc;
    if (!rawDoc.load_buffer(text.data(), text.size(), options & ~pugi::parse_escapes, pugi::encoding_auto)) {
      return Error("xml: the document does not parse again with character references left as written");
    }
    return Decode(doc, rawDoc, unknown);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace quorl::tls
