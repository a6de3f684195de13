// The TOML reader, used for ".toml", ".ini" and ".conf" files. Keys match a field
// name exactly or, failing that, regardless of letter case; keys that match no
// field are ignored. "Certificates" is an array of tables or of inline tables.

#include <toml++/toml.h>

#include <exception>
#include <sstream>

#include "tls/config_readers.hpp"

namespace quorl::tls {
namespace {

// The node for `key`: the exact key when present, otherwise the first key (in
// the table's key order) that equals it regardless of case, or nullptr.
const toml::node* Field(const toml::table& table, std::string_view key) {
  if (const toml::node* exact = table.get(key)) return exact;
  for (auto&& [k, v] : table) {
    if (EqualFoldAscii(k.str(), key)) return &v;
  }
  return nullptr;
}

std::string KindName(const toml::node& n) {
  std::ostringstream out;
  out << n.type();
  return out.str();
}

Error TypeError(const toml::node& n, const std::string& field, const std::string& want) {
  return Error("toml: line " + std::to_string(n.source().begin.line) + ": cannot decode " + KindName(n) + " into " +
               field + " (" + want + ")");
}

Status ReadOptionalText(const toml::table& table, std::string_view key, const std::string& field,
                        std::optional<std::string>& out) {
  const toml::node* n = Field(table, key);
  if (n == nullptr) return OkStatus();
  const auto* s = n->as_string();
  if (s == nullptr) return TypeError(*n, field, "string");
  out = s->get();
  return OkStatus();
}

Result<TlsCertPair> ReadPair(const toml::table& table, std::size_t index) {
  const std::string where = "Certificates[" + std::to_string(index) + "].";
  TlsCertPair pair;
  std::optional<std::string> cert;
  if (Status s = ReadOptionalText(table, "Certificate", where + "Certificate", cert); !s) return s.error();
  pair.Certificate = cert.value_or("");
  if (Status s = ReadOptionalText(table, "Key", where + "Key", pair.Key); !s) return s.error();
  return pair;
}

Result<TlsClient> Decode(const toml::table& doc) {
  TlsClient c;
  if (Status s = ReadOptionalText(doc, "ServerCN", "ServerCN", c.ServerCertName); !s) return s.error();

  if (const toml::node* certs = Field(doc, "Certificates")) {
    const auto* array = certs->as_array();
    if (array == nullptr) return TypeError(*certs, "Certificates", "array of tables");
    auto& list = c.Certs.emplace();
    for (std::size_t i = 0; i < array->size(); ++i) {
      const toml::node& entry = *array->get(i);
      const auto* table = entry.as_table();
      if (table == nullptr) return TypeError(entry, "Certificates[" + std::to_string(i) + "]", "table");
      auto pair = ReadPair(*table, i);
      if (!pair) return pair.error();
      list.emplace_back(std::move(*pair));
    }
  }

  if (const toml::node* cas = Field(doc, "CaCertificates")) {
    const auto* array = cas->as_array();
    if (array == nullptr) return TypeError(*cas, "CaCertificates", "array of strings");
    auto& list = c.CACerts.emplace();
    for (std::size_t i = 0; i < array->size(); ++i) {
      const toml::node& entry = *array->get(i);
      const auto* s = entry.as_string();
      if (s == nullptr) return TypeError(entry, "CaCertificates[" + std::to_string(i) + "]", "string");
      list.push_back(s->get());
    }
  }

  if (const toml::node* allow = Field(doc, "AllowInvalid")) {
    const auto* b = allow->as_boolean();
    if (b == nullptr) return TypeError(*allow, "AllowInvalid", "bool");
    c.AllowInvalid = b->get();
  }
  return c;
}

}  // namespace

Result<TlsClient> DecodeToml(std::string_view text) {
  if (Status nested = CheckTomlNesting(text); !nested) return nested.error();
  try {
    return Decode(toml::parse(text));
  } catch (const toml::parse_error& e) {
    // The library's own rendering adds the line and column to the description.
    std::ostringstream out;
    out << e;
    return Error(out.str());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace quorl::tls
