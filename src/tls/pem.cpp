#include "tls/pem.hpp"

#include <array>
#include <optional>

namespace quorl::tls {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// One line of `text` without its line break and without trailing spaces, tabs
// and carriage returns, and the text after the line break.
std::pair<std::string_view, std::string_view> nextLine(std::string_view text) {
  std::string_view line = text;
  std::string_view rest;
  if (const auto nl = text.find('\n'); nl != std::string_view::npos) {
    line = text.substr(0, nl);
    rest = text.substr(nl + 1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return {line, rest};
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::array<signed char, 256> makeDecodeTable() {
  std::array<signed char, 256> table{};
  for (auto& v : table) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return table;
}

// Standard Base64 with padding. Line breaks, spaces and tabs are ignored; any
// other stray character, a misplaced "=" or a length that is not a whole number
// of quanta makes the body invalid.
std::optional<std::string> decodeBase64(std::string_view body) {
  static constexpr auto table = makeDecodeTable();
  std::string clean;
  clean.reserve(body.size());
  for (const char c : body) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    std::array<int, 4> v{};
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = clean[i + j];
      if (c == '=') {
        // Padding may fill only the last one or two places of the final quantum.
        if (!last || j < 2) return std::nullopt;
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad != 0) return std::nullopt;
      v[j] = table[static_cast<unsigned char>(c)];
      if (v[j] < 0) return std::nullopt;
    }
    const unsigned triple = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                            (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((triple >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xff));
  }
  return out;
}

// Where the next BEGIN line starts: at the very start of `text` or right after a
// line break.
std::size_t findBegin(std::string_view text, std::size_t from) {
  while (from < text.size()) {
    const auto at = text.find(kBegin, from);
    if (at == std::string_view::npos) return at;
    if (at == 0 || text[at - 1] == '\n') return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

// Tries to read one block whose BEGIN line starts `text`. On success returns the
// block and how many bytes of `text` it used.
std::optional<std::pair<PemBlock, std::size_t>> readBlock(std::string_view text) {
  auto [typeLine, rest] = nextLine(text.substr(kBegin.size()));
  if (typeLine.size() < kDashes.size() || typeLine.substr(typeLine.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  PemBlock block;
  block.type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));

  // Header lines come first; the first line without a ":" starts the body.
  while (!rest.empty()) {
    auto [line, after] = nextLine(rest);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.headers.emplace_back(trimSpaces(line.substr(0, colon)), trimSpaces(line.substr(colon + 1)));
    rest = after;
  }

  // The END line either begins the body directly (an empty block without
  // headers) or follows a line break.
  std::size_t bodyEnd = 0;
  std::size_t trailer = 0;
  if (block.headers.empty() && rest.substr(0, kEnd.size()) == kEnd) {
    bodyEnd = 0;
    trailer = kEnd.size();
  } else {
    const std::string endMarker = "\n" + std::string(kEnd);
    const auto at = rest.find(endMarker);
    if (at == std::string_view::npos) return std::nullopt;
    bodyEnd = at;
    trailer = at + endMarker.size();
  }
  const std::string expected = block.type + std::string(kDashes);
  if (rest.substr(trailer, expected.size()) != expected) return std::nullopt;
  auto [endRest, after] = nextLine(rest.substr(trailer + expected.size()));
  if (!endRest.empty()) return std::nullopt;

  auto bytes = decodeBase64(rest.substr(0, bodyEnd));
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  return std::make_pair(std::move(block), text.size() - after.size());
}

}  // namespace

std::vector<PemBlock> DecodePem(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::size_t pos = 0;
  while (true) {
    const auto begin = findBegin(text, pos);
    if (begin == std::string_view::npos) break;
    if (auto block = readBlock(text.substr(begin))) {
      pos = begin + block->second;
      blocks.push_back(std::move(block->first));
    } else {
      // Not a valid block: look for the next BEGIN line after this one.
      pos = begin + kBegin.size();
    }
  }
  return blocks;
}

}  // namespace quorl::tls
