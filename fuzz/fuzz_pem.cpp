// The PEM decoder on large, arbitrary text, held to the rules it is written to.
// A block is a BEGIN line "-----BEGIN TYPE-----" at the start of a line, then
// the run of lines that hold ":" (its headers), then a Base64 body, then an END
// line "-----END TYPE-----" of the same type; after the closing dashes of either
// line only blanks may follow. The END line is the first line starting with
// "-----END " after the first line past the headers; a block without headers
// may also end on that first line itself. A header line that holds END text
// therefore ends nothing, and a first END line of another type spoils the block
// rather than giving way to a later one.
//
// Every block the decoder reports is read here again by those rules, from the
// BEGIN line it says it starts at, and must be there with the same type,
// headers and bytes, after the end of the block before. On short texts every
// BEGIN line it passed over is also read, and must not start a block: reading
// each candidate afresh costs time in proportion to the text, once per
// candidate, which large hostile texts cannot afford.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "fuzz_check.hpp"
#include "tls/pem.hpp"

namespace {

using quorl::fuzz::check;

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::size_t kNone = std::string_view::npos;
// Texts up to this size are also checked for blocks the decoder missed.
constexpr std::size_t kCompleteUpTo = 4096;

bool IsTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() && IsTrailingBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One line of the text, without its line break, and where the next one starts
// (the text's size after the last line).
struct Line {
  std::string_view text;
  std::size_t next;
};

Line LineAt(std::string_view text, std::size_t at) {
  const std::size_t nl = text.find('\n', at);
  if (nl == kNone) return {text.substr(at), text.size()};
  return {text.substr(at, nl - at), nl + 1};
}

// The TYPE of a line "<marker>TYPE-----" with only blanks after the dashes.
std::optional<std::string_view> MarkerType(std::string_view line, std::string_view marker) {
  if (line.substr(0, marker.size()) != marker) return std::nullopt;
  const std::string_view rest = TrimEnd(line.substr(marker.size()));
  if (rest.size() < kDashes.size() || rest.substr(rest.size() - kDashes.size()) != kDashes) return std::nullopt;
  return rest.substr(0, rest.size() - kDashes.size());
}

// Standard Base64 with padding, line breaks, spaces and tabs left out: the
// digits, then at most two "=", a whole number of quanta in all.
std::optional<std::string> Base64Digits(std::string_view body) {
  std::string digits;
  std::size_t pad = 0;
  for (const char c : body) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    const bool digit =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      ++pad;
    } else if (!digit || pad != 0) {
      return std::nullopt;
    }
    digits.push_back(c);
  }
  if (pad > 2 || digits.size() % 4 != 0) return std::nullopt;
  return digits;
}

// The bytes of valid Base64 digits, decoded by OpenSSL rather than by the code
// under test. It decodes every quantum to three bytes, padding included.
std::string DecodeDigits(const std::string& digits) {
  std::string out(digits.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(digits.data()), static_cast<int>(digits.size()));
  check(n == static_cast<int>(out.size()), "OpenSSL decodes Base64 that the rules accept");
  std::size_t pad = 0;
  for (std::size_t i = digits.size(); i > 0 && digits[i - 1] == '='; --i) ++pad;
  out.resize(out.size() - pad);
  return out;
}

struct Block {
  std::string_view type;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::string bytes;
  std::size_t next = 0;  // where the text after its END line starts
};

// The block whose BEGIN line starts at `begin`, read by the rules above.
std::optional<Block> ReadAt(std::string_view text, std::size_t begin) {
  const Line first = LineAt(text, begin);
  const auto type = MarkerType(first.text, kBegin);
  if (!type) return std::nullopt;
  Block block;
  block.type = *type;
  std::size_t at = first.next;
  for (; at < text.size(); at = LineAt(text, at).next) {
    const std::string_view line = TrimEnd(LineAt(text, at).text);
    const std::size_t colon = line.find(':');
    if (colon == kNone) break;
    block.headers.emplace_back(TrimSpacesAndTabs(line.substr(0, colon)), TrimSpacesAndTabs(line.substr(colon + 1)));
  }
  const std::size_t bodyStart = at;
  if (bodyStart >= text.size()) return std::nullopt;
  std::size_t endLine = bodyStart;
  if (!block.headers.empty() || LineAt(text, bodyStart).text.substr(0, kEnd.size()) != kEnd) {
    endLine = LineAt(text, bodyStart).next;
    while (endLine < text.size() && LineAt(text, endLine).text.substr(0, kEnd.size()) != kEnd) {
      endLine = LineAt(text, endLine).next;
    }
    if (endLine >= text.size()) return std::nullopt;
  }
  const Line end = LineAt(text, endLine);
  if (MarkerType(end.text, kEnd) != block.type) return std::nullopt;
  // The line break before the END line belongs to neither the body nor the END line.
  const std::string_view body = endLine == bodyStart ? "" : text.substr(bodyStart, endLine - 1 - bodyStart);
  const auto digits = Base64Digits(body);
  if (!digits) return std::nullopt;
  block.bytes = DecodeDigits(*digits);
  block.next = end.next;
  return block;
}

bool StartsLine(std::string_view text, std::size_t at) { return at == 0 || text[at - 1] == '\n'; }

// No BEGIN line at a line start in [from, to) starts a block.
void CheckNoneMissed(std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t at = text.find(kBegin, from); at < to; at = text.find(kBegin, at + 1)) {
    if (StartsLine(text, at)) check(!ReadAt(text, at), "every BEGIN line the decoder passes over starts no block");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool complete = size <= kCompleteUpTo;
  std::size_t from = 0;
  const auto status = quorl::tls::ForEachPemBlock(text, [&](quorl::tls::PemBlock& got) {
    check(got.begin >= from && got.begin < size && StartsLine(text, got.begin),
          "a block starts at a line start after the block before");
    if (complete) CheckNoneMissed(text, from, got.begin);
    const auto want = ReadAt(text, got.begin);
    check(want.has_value(), "a block reported is a block by the rules");
    check(got.type == want->type, "a block's type is the one its BEGIN and END lines name");
    check(got.headers.size() == want->headers.size(), "a block's headers are the lines holding \":\" after BEGIN");
    for (std::size_t i = 0; i < got.headers.size(); ++i) {
      check(got.headers[i].first == want->headers[i].first && got.headers[i].second == want->headers[i].second,
            "a header's name and value are the trimmed text around its first \":\"");
    }
    check(got.bytes == want->bytes, "a block's bytes are its Base64 body, decoded");
    from = want->next;
    return quorl::OkStatus();
  });
  check(status.ok(), "the decoder ends only with the visitor's error");
  if (complete) CheckNoneMissed(text, from, size);
  return 0;
}
