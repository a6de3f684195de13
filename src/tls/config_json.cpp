// The JSON reader. Keys are matched regardless of letter case, an exact match
// taking precedence; keys that match no field are ignored. null leaves a field
// as if its key were missing.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

#include "tls/config_readers.hpp"
#include "common/text.hpp"

namespace quorl::tls {
namespace {

using Json = nlohmann::ordered_json;

// The value for `key` in `obj`: the exact key when present, otherwise the last
// key in document order that equals it regardless of case, or nullptr.
const Json* Field(const Json& obj, std::string_view key) {
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (EqualsIgnoringAsciiCase(it.key(), key)) found = &it.value();
  }
  return found;
}

// The keys read, and the places they stand at, in the order of JsonKeyPlaces().
constexpr std::string_view kCn = "cn";
constexpr std::string_view kCerts = "certs";
constexpr std::string_view kCaCerts = "ca_certs";
constexpr std::string_view kAllowInvalid = "allow_invalid";
constexpr std::string_view kCert = "cert";
constexpr std::string_view kKey = "key";

constexpr std::size_t kTopLevel = 0;
constexpr std::size_t kPairEntry = 1;

// Appends each key of `obj` that equals none of the place's keys regardless of
// case.
void NoteUnknown(const Json& obj, std::size_t place, std::vector<FoundKey>* unknown) {
  if (unknown == nullptr) return;
  const KeyPlace& here = JsonKeyPlaces()[place];
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!here.Reads(it.key(), KeyCase::Folded)) unknown->push_back({it.key(), place});
  }
}

std::string KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

Error TypeError(const Json& v, const std::string& field, const std::string& want) {
  return Error("json: cannot unmarshal " + KindName(v) + " into field " + field + " of type " + want);
}

// A text field; null and a missing key both leave it absent.
Status ReadOptionalText(const Json& obj, std::string_view key, const std::string& field,
                        std::optional<std::string>& out) {
  const Json* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (!v->is_string()) return TypeError(*v, field, "string");
  out = v->get<std::string>();
  return OkStatus();
}

Result<TlsCertPair> ReadPair(const Json& obj, std::size_t index, std::vector<FoundKey>* unknown) {
  const std::string where = "certs[" + std::to_string(index) + "].";
  TlsCertPair pair;
  std::optional<std::string> cert;
  if (Status s = ReadOptionalText(obj, kCert, where + "cert", cert); !s) return s.error();
  pair.Certificate = cert.value_or("");
  if (Status s = ReadOptionalText(obj, kKey, where + "key", pair.Key); !s) return s.error();
  NoteUnknown(obj, kPairEntry, unknown);
  return pair;
}

Result<TlsClient> Decode(const Json& doc, std::vector<FoundKey>* unknown) {
  TlsClient c;
  if (doc.is_null()) return c;
  if (!doc.is_object()) return Error("json: cannot unmarshal " + KindName(doc) + " into TlsClient");
  NoteUnknown(doc, kTopLevel, unknown);

  if (Status s = ReadOptionalText(doc, kCn, "cn", c.ServerCertName); !s) return s.error();

  if (const Json* certs = Field(doc, kCerts); certs != nullptr && !certs->is_null()) {
    if (!certs->is_array()) return TypeError(*certs, "certs", "array");
    auto& list = c.Certs.emplace();
    for (std::size_t i = 0; i < certs->size(); ++i) {
      const Json& entry = (*certs)[i];
      if (entry.is_null()) {
        list.emplace_back(std::nullopt);
        continue;
      }
      if (!entry.is_object()) return TypeError(entry, "certs[" + std::to_string(i) + "]", "object");
      auto pair = ReadPair(entry, i, unknown);
      if (!pair) return pair.error();
      list.emplace_back(std::move(*pair));
    }
  }

  if (const Json* cas = Field(doc, kCaCerts); cas != nullptr && !cas->is_null()) {
    if (!cas->is_array()) return TypeError(*cas, "ca_certs", "array");
    auto& list = c.CACerts.emplace();
    for (std::size_t i = 0; i < cas->size(); ++i) {
      const Json& entry = (*cas)[i];
      // A null entry stays an empty path, which validation then refuses.
      if (entry.is_null()) {
        list.emplace_back();
      } else if (entry.is_string()) {
        list.push_back(entry.get<std::string>());
      } else {
        return TypeError(entry, "ca_certs[" + std::to_string(i) + "]", "string");
      }
    }
  }

  if (const Json* allow = Field(doc, kAllowInvalid); allow != nullptr && !allow->is_null()) {
    if (!allow->is_boolean()) return TypeError(*allow, "allow_invalid", "bool");
    c.AllowInvalid = allow->get<bool>();
  }
  return c;
}

}  // namespace

std::span<const KeyPlace> JsonKeyPlaces() {
  static const std::vector<KeyPlace> places{
      {"key", "at the top level", {kCn, kCerts, kCaCerts, kAllowInvalid}},
      {"key", "in an entry of 'certs'", {kCert, kKey}},
  };
  return places;
}

Result<TlsClient> DecodeJson(std::string_view text, std::vector<FoundKey>* unknown) {
  try {
    return Decode(Json::parse(text.begin(), text.end()), unknown);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace quorl::tls
