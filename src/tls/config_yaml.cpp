// The YAML reader. The top-level mapping holds "Allow Invalid?" and the nested
// "tlscommon" mapping with the remaining fields. Keys match exactly; when a key
// occurs twice in one mapping the last one counts; null leaves a field absent.

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>

#include "tls/config_readers.hpp"

namespace quorl::tls {
namespace {

// Turns YAML text into a TlsClient by loading it into a node tree and walking that tree from the
// top mapping down. Decode reads the outer field and hands the nested mapping to ReadCommon, which
// fills the same record. Lookups by key go through Field, and Absent then treats a missing key and
// a null value alike. The first mismatch ends the walk, and its error is passed up unchanged to
// DecodeYaml, which also turns exceptions into errors.
std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "mapping";
    case YAML::NodeType::Scalar:
      return "scalar \"" + n.Scalar() + "\"";
    default:
      return "null";
  }
}

Error TypeError(const YAML::Node& n, const std::string& field, const std::string& want) {
  return Error("yaml: line " + std::to_string(n.Mark().line + 1) + ": cannot unmarshal " + KindName(n) + " into " +
               field + " (" + want + ")");
}

// The value of the last pair whose key is the scalar `key`, or an invalid node.
YAML::Node Field(const YAML::Node& map, std::string_view key) {
  YAML::Node found;
  bool seen = false;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == key) {
      found.reset(it->second);
      seen = true;
    }
  }
  return seen ? found : YAML::Node(YAML::NodeType::Undefined);
}

// The keys read, and the places they stand at, in the order of YamlKeyPlaces().
constexpr std::string_view kAllowInvalid = "Allow Invalid?";
constexpr std::string_view kTlsCommon = "tlscommon";
constexpr std::string_view kServerName = "Server Common Name";
constexpr std::string_view kCertificates = "Certificates";
constexpr std::string_view kCaCertificates = "CA Certificates";
constexpr std::string_view kCertificate = "Certificate";
constexpr std::string_view kKey = "Key";

constexpr std::size_t kTopLevel = 0;
constexpr std::size_t kCommon = 1;
constexpr std::size_t kPairEntry = 2;

// Appends each text key of `map` that is none of the place's keys. A key that is
// not text (a sequence or mapping used as a key) names no field either, but has
// no short form for a message, and is left out.
void NoteUnknown(const YAML::Node& map, std::size_t place, std::vector<FoundKey>* unknown) {
  if (unknown == nullptr) return;
  const KeyPlace& here = YamlKeyPlaces()[place];
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    const std::string& key = it->first.Scalar();
    if (!here.Reads(key, KeyCase::Exact)) unknown->push_back({key, place});
  }
}

bool Absent(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

Status ReadOptionalText(const YAML::Node& map, std::string_view key, std::optional<std::string>& out) {
  const YAML::Node n = Field(map, key);
  if (Absent(n)) return OkStatus();
  if (!n.IsScalar()) return TypeError(n, std::string(key), "string");
  out = n.Scalar();
  return OkStatus();
}

Result<TlsCertPair> ReadPair(const YAML::Node& map, std::vector<FoundKey>* unknown) {
  TlsCertPair pair;
  std::optional<std::string> cert;
  if (Status s = ReadOptionalText(map, kCertificate, cert); !s) return s.error();
  pair.Certificate = cert.value_or("");
  if (Status s = ReadOptionalText(map, kKey, pair.Key); !s) return s.error();
  NoteUnknown(map, kPairEntry, unknown);
  return pair;
}

Status ReadCommon(const YAML::Node& common, TlsCommon& c, std::vector<FoundKey>* unknown) {
  NoteUnknown(common, kCommon, unknown);
  if (Status s = ReadOptionalText(common, kServerName, c.ServerCertName); !s) return s;

  if (const YAML::Node certs = Field(common, kCertificates); !Absent(certs)) {
    if (!certs.IsSequence()) return TypeError(certs, "Certificates", "sequence");
    auto& list = c.Certs.emplace();
    for (const YAML::Node& entry : certs) {
      if (entry.IsNull()) {
        list.emplace_back(std::nullopt);
        continue;
      }
      if (!entry.IsMap()) return TypeError(entry, "Certificates entry", "mapping");
      auto pair = ReadPair(entry, unknown);
      if (!pair) return pair.error();
      list.emplace_back(std::move(*pair));
    }
  }

  if (const YAML::Node cas = Field(common, kCaCertificates); !Absent(cas)) {
    if (!cas.IsSequence()) return TypeError(cas, "CA Certificates", "sequence");
    auto& list = c.CACerts.emplace();
    for (const YAML::Node& entry : cas) {
      // A null entry stays an empty path, which validation then refuses.
      if (entry.IsNull()) {
        list.emplace_back();
      } else if (entry.IsScalar()) {
        list.push_back(entry.Scalar());
      } else {
        return TypeError(entry, "CA Certificates entry", "string");
      }
    }
  }
  return OkStatus();
}

Result<TlsClient> Decode(const YAML::Node& doc, std::vector<FoundKey>* unknown) {
  TlsClient c;
  if (Absent(doc)) return c;
  if (!doc.IsMap()) return TypeError(doc, "TlsClient", "mapping");
  NoteUnknown(doc, kTopLevel, unknown);

  if (const YAML::Node allow = Field(doc, kAllowInvalid); !Absent(allow)) {
    bool value = false;
    if (!allow.IsScalar() || !YAML::convert<bool>::decode(allow, value)) {
      return TypeError(allow, "Allow Invalid?", "bool");
    }
    c.AllowInvalid = value;
  }

  if (const YAML::Node common = Field(doc, kTlsCommon); !Absent(common)) {
    if (!common.IsMap()) return TypeError(common, "tlscommon", "mapping");
    if (Status s = ReadCommon(common, c, unknown); !s) return s.error();
  }
  return c;
}

}  // namespace

std::span<const KeyPlace> YamlKeyPlaces() {
  static const std::vector<KeyPlace> places{
      {"key", "at the top level", {kAllowInvalid, kTlsCommon}},
      {"key", "in 'tlscommon'", {kServerName, kCertificates, kCaCertificates}},
      {"key", "in an entry of 'Certificates'", {kCertificate, kKey}},
  };
  return places;
}

Result<TlsClient> DecodeYaml(std::string_view text, std::vector<FoundKey>* unknown) {
  try {
    return Decode(YAML::Load(std::string(text)), unknown);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace quorl::tls
