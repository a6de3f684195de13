// The warning for a key a reader skips, from the places each reader gives: a
// misspelt key is otherwise silent, and one of them ("CA Certificates") widens
// whom the agent trusts to the system store.

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <vector>

#include "tls/config_readers.hpp"
#include "common/text.hpp"

namespace quorl::tls {
namespace {

// The key as a message shows it: an element as <name>, anything else between
// single quotes, with control characters written as \xHH so that a key cannot
// break the record's line.
std::string Shown(const KeyPlace& place, std::string_view key) {
  const bool element = place.noun == "element";
  std::string out(1, element ? '<' : '\'');
  AppendEscapingControls(out, key);
  out += element ? '>' : '\'';
  return out;
}

struct Suggestion {
  std::size_t place;
  std::string_view key;
};

// The closest accepted key, as UnknownKeyWarning describes it.
std::optional<Suggestion> Suggest(std::span<const KeyPlace> places, const FoundKey& found) {
  std::optional<Suggestion> best;
  std::tuple<std::size_t, std::size_t, bool> bestRank{};
  for (std::size_t p = 0; p < places.size(); ++p) {
    if (places[p].noun != places[found.place].noun) continue;
    for (const std::string_view key : places[p].keys) {
      const std::size_t folded = KeyDistance(found.key, key, true);
      if (folded > 2 || 2 * folded >= std::max(found.key.size(), key.size())) continue;
      const std::tuple<std::size_t, std::size_t, bool> rank{folded, KeyDistance(found.key, key, false),
                                                            p != found.place};
      if (!best || rank < bestRank) {
        best = Suggestion{p, key};
        bestRank = rank;
      }
    }
  }
  return best;
}

}  // namespace

bool KeyPlace::Reads(std::string_view key, KeyCase keyCase) const {
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view k) {
    return keyCase == KeyCase::Folded ? EqualsIgnoringAsciiCase(key, k) : key == k;
  });
}

std::span<const KeyPlace> KeyPlaces(ConfSyntax syntax) {
  switch (syntax) {
    case ConfSyntax::Json:
      return JsonKeyPlaces();
    case ConfSyntax::Yaml:
      return YamlKeyPlaces();
    case ConfSyntax::Toml:
      return TomlKeyPlaces();
    case ConfSyntax::Xml:
      break;
  }
  return XmlKeyPlaces();
}

std::size_t KeyDistance(std::string_view a, std::string_view b, bool fold) {
  const auto same = [fold](char x, char y) { return fold ? AsciiLower(x) == AsciiLower(y) : x == y; };
  // Three rows of the table suffice: the swap looks two back.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = same(a[i - 1], b[j - 1]) ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::string UnknownKeyWarning(ConfSyntax syntax, const FoundKey& found, const std::string& path) {
  const std::span<const KeyPlace> places = KeyPlaces(syntax);
  const KeyPlace& here = places[found.place];
  std::string text = "Ignoring unknown " + std::string(here.noun) + " " + Shown(here, found.key) + " (" +
                     std::string(here.where) + ") in TLS configuration file '" + path + "': ";
  if (const auto suggestion = Suggest(places, found)) {
    text += "did you mean " + Shown(here, suggestion->key);
    if (suggestion->place != found.place) text += " " + std::string(places[suggestion->place].where);
    return text + "?";
  }
  if (here.keys.empty()) return text + "no " + std::string(here.noun) + " is read there.";
  if (here.keys.size() == 1)
    return text + "the only " + std::string(here.noun) + " read there is " + Shown(here, here.keys[0]) + ".";
  text += "the " + std::string(here.noun) + "s read there are ";
  for (std::size_t i = 0; i < here.keys.size(); ++i) {
    if (i > 0) text += i + 1 == here.keys.size() ? " and " : ", ";
    text += Shown(here, here.keys[i]);
  }
  return text + ".";
}

}  // namespace quorl::tls
