#include "agent/args_text.hpp"

#include <cstdint>

#include "common/text.hpp"
#include "common/quote.hpp"

namespace quorl::agent::text {
namespace {

// Reads `count` hex digits from `s` at `pos`.
std::optional<std::uint32_t> ReadHex(std::string_view s, std::size_t pos, std::size_t count) {
  if (pos + count > s.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int digit = HexValue(s[pos + i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Appends the UTF-8 form of a code point; false for surrogates and values
// beyond Unicode, which no literal may name.
bool AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return true;
}

}  // namespace

std::optional<std::string> Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;
    const char e = body[i + 1];
    i += 2;
    if (const auto byte = UnescapeLetter(e)) {
      out += *byte;
      continue;
    }
    switch (e) {
      // A single quote needs no escape between double quotes, so QuoteText never
      // writes one, but a value may still carry it.
      case '\'': out += '\''; break;
      case 'x': {
        // \xHH names one byte, which need not be valid UTF-8 on its own.
        const auto v = ReadHex(body, i, 2);
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'u' ? 4 : 8;
        const auto v = ReadHex(body, i, digits);
        if (!v || !AppendUtf8(out, *v)) return std::nullopt;
        i += digits;
        break;
      }
      default: {
        // \ooo: exactly three octal digits naming one byte.
        if (e < '0' || e > '7' || i + 2 > body.size()) return std::nullopt;
        unsigned value = static_cast<unsigned>(e - '0');
        for (std::size_t k = 0; k < 2; ++k) {
          const char o = body[i + k];
          if (o < '0' || o > '7') return std::nullopt;
          value = value * 8 + static_cast<unsigned>(o - '0');
        }
        if (value > 0xFF) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
      }
    }
  }
  return out;
}

std::optional<bool> ParseBoolWord(std::string_view word) {
  if (word.empty()) return true;
  return ParseBoolText(word);
}

}  // namespace quorl::agent::text
