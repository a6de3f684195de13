#pragma once

// Internal to the configuration loader: the syntax table and one reader per
// syntax. Each reader fills a fresh TlsClient from the text and leaves the
// checks of the values to ValidateTlsClient; type mismatches and syntax errors
// are its own errors.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "tls/types.hpp"

namespace quorl::tls {

enum class ConfSyntax { Json, Yaml, Toml, Xml };

// Configuration files are a few hundred bytes; anything above this is refused
// before it is parsed.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// The deepest nesting a TOML table header or dotted key may make, counting two
// levels per key (so at most 32 keys in one). The configuration needs four;
// toml++ recurses once per level of tables, so longer keys are refused before
// it runs.
inline constexpr int kMaxConfigDepth = 64;

// The syntax for a path's extension (from the last "." after the last "/",
// compared in lower case), or ErrUnknownConfType.
[[nodiscard]] Result<ConfSyntax> SyntaxForPath(const std::string& path);

// How a syntax's reader matches keys: JSON and TOML regardless of the case of
// ASCII letters, YAML and XML exactly.
enum class KeyCase { Exact, Folded };

// A place in a syntax's layout where keys stand, and the keys read there.
struct KeyPlace {
  std::string_view noun;   // "key", or in XML "attribute" or "element"
  std::string_view where;  // "at the top level", "in 'tlscommon'", "inside <certs>", ...
  std::vector<std::string_view> keys;

  // Whether `key` is one of `keys`, matched as `keyCase` says.
  [[nodiscard]] bool Reads(std::string_view key, KeyCase keyCase) const;
};

// Every place of a syntax's layout. Places with the same noun are where a key
// written at the wrong place is looked for.
[[nodiscard]] std::span<const KeyPlace> KeyPlaces(ConfSyntax syntax);

// The places of each syntax, given by its reader, which names each key once for
// its own lookups and for these.
[[nodiscard]] std::span<const KeyPlace> JsonKeyPlaces();
[[nodiscard]] std::span<const KeyPlace> YamlKeyPlaces();
[[nodiscard]] std::span<const KeyPlace> TomlKeyPlaces();
[[nodiscard]] std::span<const KeyPlace> XmlKeyPlaces();

// A key that a reader skipped because it names nothing at its place: the key
// as written, and the place as an index into KeyPlaces(syntax).
struct FoundKey {
  std::string key;
  std::size_t place;

  friend bool operator==(const FoundKey&, const FoundKey&) = default;
};

// The warning for an unknown key in the file at `path`, without the routine's
// name: "Ignoring unknown key 'CA Certificate' (in 'tlscommon') in TLS
// configuration file '/etc/agent.yaml': did you mean 'CA Certificates'?". The
// key suggested is the closest accepted key, at this place or another with the
// same noun, that is equal to it but for the case of letters or one or two
// letters apart (inserted, deleted, replaced or swapped), and closer than half
// the longer one's length; without one, the warning lists the keys accepted at
// the place.
[[nodiscard]] std::string UnknownKeyWarning(ConfSyntax syntax, const FoundKey& found, const std::string& path);

// The optimal string alignment distance of `a` and `b` after ASCII letters are
// folded to lower case when `fold` is set: the fewest insertions, deletions,
// replacements and swaps of neighbours that turn one into the other.
[[nodiscard]] std::size_t KeyDistance(std::string_view a, std::string_view b, bool fold);

// Decodes with the syntax's reader. Each reader appends the keys it skips to
// `unknown`, when given, in document order; they are meaningful only when the
// decoding succeeds.
[[nodiscard]] Result<TlsClient> DecodeConfig(ConfSyntax syntax, std::string_view text,
                                             std::vector<FoundKey>* unknown = nullptr);

[[nodiscard]] Result<TlsClient> DecodeJson(std::string_view text, std::vector<FoundKey>* unknown = nullptr);
[[nodiscard]] Result<TlsClient> DecodeYaml(std::string_view text, std::vector<FoundKey>* unknown = nullptr);
// Refuses a table header or dotted key deeper than kMaxConfigDepth first.
[[nodiscard]] Result<TlsClient> DecodeToml(std::string_view text, std::vector<FoundKey>* unknown = nullptr);
[[nodiscard]] Result<TlsClient> DecodeXml(std::string_view text, std::vector<FoundKey>* unknown = nullptr);

}  // namespace quorl::tls
