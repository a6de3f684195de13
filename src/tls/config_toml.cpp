// The TOML reader, used for ".toml", ".ini" and ".conf" files. Keys match a field
// name exactly or, failing that, regardless of letter case; keys that match no
// field are ignored. "Certificates" is an array of tables or of inline tables.

#include <toml++/toml.h>

#include <algorithm>
#include <exception>
#include <sstream>

#include "tls/config_readers.hpp"
#include "common/text.hpp"

namespace quorl::tls {
namespace {

// The position just past the TOML string that starts with the quote at t[i]. A
// single-line string that meets a line break ends there (the parser fails on
// it); an unterminated multi-line string runs to the end of the text.
std::size_t SkipString(std::string_view t, std::size_t i) {
  const char q = t[i];
  const bool escapes = q == '"';
  const std::string_view triple = escapes ? "\"\"\"" : "'''";
  if (t.substr(i, 3) == triple) {
    for (std::size_t j = i + 3; j < t.size(); ++j) {
      if (escapes && t[j] == '\\') {
        ++j;
      } else if (t.substr(j, 3) == triple) {
        j += 3;
        // One or two quotes right before the delimiter belong to the content.
        for (int extra = 0; extra < 2 && j < t.size() && t[j] == q; ++extra) ++j;
        return j;
      }
    }
    return t.size();
  }
  for (std::size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] == '\n') return j;
    if (escapes && t[j] == '\\') {
      ++j;
    } else if (t[j] == q) {
      return j + 1;
    }
  }
  return t.size();
}

// toml++ refuses arrays and inline tables nested more than 256 deep itself, but
// not the tables that the keys of a table header or a dotted key make, and it
// builds and frees its tree recursively: a header or dotted key of some 31,000
// keys overflows an 8 MiB stack. So no header or dotted key may have more than
// kMaxConfigDepth / 2 keys, each counting two levels, as a key that names an
// array of tables leads into its last element. With toml++'s own bound, the
// deepest tree that passes has some 8,500 levels, which toml++ builds and frees
// within 1 MiB of stack.
//
// The keys of one header or dotted key are joined by dots with only blanks
// between them, so the check counts the dots outside strings and comments since
// the last character that ends a key or a value: "=", ",", a bracket, a brace
// or a line break. A value holds one such dot at most (a fraction), so a valid
// file is refused only for a key that is too long. The check follows strings
// and comments as TOML does as far as the text is valid; where it is not, the
// parser stops and builds nothing after that point.
Status CheckKeyLengths(std::string_view text) {
  int keys = 1;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = SkipString(text, i);
      continue;
    }
    if (c == '#') {
      i = std::min(text.find('\n', i), text.size());
      continue;
    }
    if (c == '.' && 2 * ++keys > kMaxConfigDepth) {
      const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(i), '\n') + 1;
      return Error("configuration nests deeper than " + std::to_string(kMaxConfigDepth) + " levels at line " +
                   std::to_string(line));
    }
    if (std::string_view("=,[]{}\n").find(c) != std::string_view::npos) keys = 1;
    ++i;
  }
  return OkStatus();
}

// The node for `key`: the exact key when present, otherwise the first key (in
// the table's key order) that equals it regardless of case, or nullptr.
const toml::node* Field(const toml::table& table, std::string_view key) {
  if (const toml::node* exact = table.get(key)) return exact;
  for (auto&& [k, v] : table) {
    if (EqualsIgnoringAsciiCase(k.str(), key)) return &v;
  }
  return nullptr;
}

// The keys read, and the places they stand at, in the order of TomlKeyPlaces().
constexpr std::string_view kServerCn = "ServerCN";
constexpr std::string_view kAllowInvalid = "AllowInvalid";
constexpr std::string_view kCaCertificates = "CaCertificates";
constexpr std::string_view kCertificates = "Certificates";
constexpr std::string_view kCertificate = "Certificate";
constexpr std::string_view kKey = "Key";

constexpr std::size_t kTopLevel = 0;
constexpr std::size_t kPairTable = 1;

// Appends each key of `table` that equals none of the place's keys regardless
// of case, in the order the keys stand in the file (the table keeps them
// sorted).
void NoteUnknown(const toml::table& table, std::size_t place, std::vector<FoundKey>* unknown) {
  if (unknown == nullptr) return;
  const KeyPlace& here = TomlKeyPlaces()[place];
  std::vector<const toml::key*> found;
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (!here.Reads(it->first.str(), KeyCase::Folded)) found.push_back(&it->first);
  }
  const auto position = [](const toml::key* k) {
    return std::pair(k->source().begin.line, k->source().begin.column);
  };
  std::stable_sort(found.begin(), found.end(),
                   [&](const toml::key* a, const toml::key* b) { return position(a) < position(b); });
  for (const toml::key* k : found) unknown->push_back({std::string(k->str()), place});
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

Result<TlsCertPair> ReadPair(const toml::table& table, std::size_t index, std::vector<FoundKey>* unknown) {
  const std::string where = "Certificates[" + std::to_string(index) + "].";
  TlsCertPair pair;
  std::optional<std::string> cert;
  if (Status s = ReadOptionalText(table, kCertificate, where + "Certificate", cert); !s) return s.error();
  pair.Certificate = cert.value_or("");
  if (Status s = ReadOptionalText(table, kKey, where + "Key", pair.Key); !s) return s.error();
  NoteUnknown(table, kPairTable, unknown);
  return pair;
}

Result<TlsClient> Decode(const toml::table& doc, std::vector<FoundKey>* unknown) {
  TlsClient c;
  NoteUnknown(doc, kTopLevel, unknown);
  if (Status s = ReadOptionalText(doc, kServerCn, "ServerCN", c.ServerCertName); !s) return s.error();

  if (const toml::node* certs = Field(doc, kCertificates)) {
    const auto* array = certs->as_array();
    if (array == nullptr) return TypeError(*certs, "Certificates", "array of tables");
    auto& list = c.Certs.emplace();
    for (std::size_t i = 0; i < array->size(); ++i) {
      const toml::node& entry = *array->get(i);
      const auto* table = entry.as_table();
      if (table == nullptr) return TypeError(entry, "Certificates[" + std::to_string(i) + "]", "table");
      auto pair = ReadPair(*table, i, unknown);
      if (!pair) return pair.error();
      list.emplace_back(std::move(*pair));
    }
  }

  if (const toml::node* cas = Field(doc, kCaCertificates)) {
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

  if (const toml::node* allow = Field(doc, kAllowInvalid)) {
    const auto* b = allow->as_boolean();
    if (b == nullptr) return TypeError(*allow, "AllowInvalid", "bool");
    c.AllowInvalid = b->get();
  }
  return c;
}

}  // namespace

std::span<const KeyPlace> TomlKeyPlaces() {
  static const std::vector<KeyPlace> places{
      {"key", "at the top level", {kServerCn, kAllowInvalid, kCaCertificates, kCertificates}},
      {"key", "in a table of 'Certificates'", {kCertificate, kKey}},
  };
  return places;
}

Result<TlsClient> DecodeToml(std::string_view text, std::vector<FoundKey>* unknown) {
  if (Status keys = CheckKeyLengths(text); !keys) return keys.error();
  try {
    return Decode(toml::parse(text), unknown);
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
