#include "tls/pem.hpp"

#include <array>
#include <optional>

#include "common/text.hpp"

namespace quorl::tls {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kEndMarker = "\n-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::size_t kNone = std::string_view::npos;

bool IsTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view TrimTrailingBlanks(std::string_view s) {
  while (!s.empty() && IsTrailingBlank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::array<signed char, 256> MakeDecodeTable() {
  std::array<signed char, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
  }
  return table;
}

constexpr auto kDecodeTable = MakeDecodeTable();

bool IsBodyBlank(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

// Standard Base64 with padding. Line breaks, spaces and tabs are ignored; any
// other stray character, a "=" anywhere but in the last one or two places, or a
// length that is not a whole number of quanta makes the body invalid. The check
// stops at the first bad character, so a body that runs into the next BEGIN line
// costs no more than the text before it.
bool IsValidBase64(std::string_view body) {
  std::size_t count = 0;
  int pad = 0;
  for (const char c : body) {
    if (IsBodyBlank(c)) continue;
    if (c == '=') {
      if (++pad > 2) return false;
    } else if (pad != 0 || kDecodeTable[static_cast<unsigned char>(c)] < 0) {
      return false;
    }
    ++count;
  }
  return count % 4 == 0;
}

// Decodes a body that IsValidBase64 accepted.
std::string DecodeBase64(std::string_view body) {
  std::string out;
  out.reserve(body.size() / 4 * 3);
  unsigned quantum = 0;
  int have = 0;
  int pad = 0;
  for (const char c : body) {
    if (IsBodyBlank(c)) continue;
    quantum <<= 6;
    if (c == '=') {
      ++pad;
    } else {
      quantum |= static_cast<unsigned>(kDecodeTable[static_cast<unsigned char>(c)]);
    }
    if (++have < 4) continue;
    out.push_back(static_cast<char>((quantum >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((quantum >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(quantum & 0xff));
    quantum = 0;
    have = 0;
  }
  return out;
}

// Where the next BEGIN line starts: at the very start of `text` or right after a
// line break.
std::size_t FindBegin(std::string_view text, std::size_t from) {
  while (from < text.size()) {
    const auto at = text.find(kBegin, from);
    if (at == kNone) return at;
    if (at == 0 || text[at - 1] == '\n') return at;
    from = at + 1;
  }
  return kNone;
}

// Reads the blocks of one text. Every BEGIN line is a candidate block, and in
// hostile text (a file of nothing but BEGIN lines, say) most candidates fail.
// Candidates come in order of position, and those that fail share what they look
// at: the run of header lines after them, the first END line after their
// headers, that line's tail, and a body that did not decode. Each of these is
// worked out once and kept until a later candidate lies beyond it, so the whole
// text is read a bounded number of times however many candidates it holds.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads the block whose BEGIN line starts at `begin` into `block`, and returns
  // where the text after its END line starts, or nothing when it is no valid block.
  std::optional<std::size_t> ReadBlock(std::size_t begin, PemBlock& block) {
    const std::size_t typeStart = begin + kBegin.size();
    const std::size_t typeEnd = LineEnd(typeStart);
    const std::string_view typeLine = TrimTrailingBlanks(text_.substr(typeStart, typeEnd - typeStart));
    if (typeLine.size() < kDashes.size() || typeLine.substr(typeLine.size() - kDashes.size()) != kDashes) {
      return std::nullopt;
    }
    const std::string_view type = typeLine.substr(0, typeLine.size() - kDashes.size());

    // Header lines (those holding ":") come first; the first line without one
    // starts the body.
    const std::size_t headersStart = NextLine(typeEnd);
    const std::size_t bodyStart = HeadersEnd(headersStart);

    // The END line either begins the body directly (an empty block without
    // headers) or follows a line break.
    std::size_t bodyEnd = 0;
    std::size_t trailer = 0;
    if (bodyStart == headersStart && text_.substr(bodyStart, kEnd.size()) == kEnd) {
      bodyEnd = bodyStart;
      trailer = bodyStart + kEnd.size();
    } else {
      bodyEnd = EndMarkerFrom(bodyStart);
      if (bodyEnd == kNone) return std::nullopt;
      trailer = bodyEnd + kEndMarker.size();
    }
    if (text_.substr(trailer, type.size()) != type ||
        text_.substr(trailer + type.size(), kDashes.size()) != kDashes) {
      return std::nullopt;
    }
    // Only blanks may follow the END line's closing dashes.
    const std::size_t afterDashes = trailer + type.size() + kDashes.size();
    const EndLine& end = EndLineAt(trailer);
    if (end.lastNonBlank != kNone && end.lastNonBlank >= afterDashes) return std::nullopt;

    const std::string_view body = text_.substr(bodyStart, bodyEnd - bodyStart);
    if (bodyStart == badBodyStart_ && bodyEnd == badBodyEnd_) return std::nullopt;
    if (!IsValidBase64(body)) {
      badBodyStart_ = bodyStart;
      badBodyEnd_ = bodyEnd;
      return std::nullopt;
    }

    block.type = std::string(type);
    block.headers.clear();
    for (std::size_t at = headersStart; at < bodyStart;) {
      const std::size_t stop = LineEnd(at);
      const std::string_view line = TrimTrailingBlanks(text_.substr(at, stop - at));
      const auto colon = line.find(':');
      block.headers.emplace_back(TrimSpacesAndTabs(line.substr(0, colon)), TrimSpacesAndTabs(line.substr(colon + 1)));
      at = NextLine(stop);
    }
    block.bytes = DecodeBase64(body);
    return NextLine(end.stop);
  }

 private:
  // The line break that ends the line holding `at`, or the end of the text.
  [[nodiscard]] std::size_t LineEnd(std::size_t at) const {
    const auto nl = text_.find('\n', at);
    return nl == kNone ? text_.size() : nl;
  }

  // The start of the line after the one that ends at `stop`.
  [[nodiscard]] std::size_t NextLine(std::size_t stop) const { return stop < text_.size() ? stop + 1 : stop; }

  // Where the run of header lines starting at line start `from` ends. A start
  // inside the run seen last ends where that run ends.
  std::size_t HeadersEnd(std::size_t from) {
    if (runStart_ != kNone && from >= runStart_ && from <= runEnd_) return runEnd_;
    std::size_t at = from;
    while (at < text_.size()) {
      const std::size_t stop = LineEnd(at);
      if (TrimTrailingBlanks(text_.substr(at, stop - at)).find(':') == kNone) break;
      at = NextLine(stop);
    }
    runStart_ = from;
    runEnd_ = at;
    return at;
  }

  // The first line break followed by "-----END " at or after `from`. The answer
  // for an earlier start holds for every start up to it.
  std::size_t EndMarkerFrom(std::size_t from) {
    if (markerFrom_ != kNone && from >= markerFrom_ && (markerAt_ == kNone || from <= markerAt_)) return markerAt_;
    markerFrom_ = from;
    markerAt_ = text_.find(kEndMarker, from);
    return markerAt_;
  }

  struct EndLine {
    std::size_t start = kNone;         // where the text after "-----END " starts
    std::size_t stop = 0;              // the line's break, or the end of the text
    std::size_t lastNonBlank = kNone;  // the line's last character that is not a trailing blank
  };

  // The END line whose type starts at `start`, looked at once however many
  // candidates end at it.
  const EndLine& EndLineAt(std::size_t start) {
    if (endLine_.start == start) return endLine_;
    endLine_.start = start;
    endLine_.stop = LineEnd(start);
    endLine_.lastNonBlank = kNone;
    for (std::size_t i = endLine_.stop; i > start; --i) {
      if (!IsTrailingBlank(text_[i - 1])) {
        endLine_.lastNonBlank = i - 1;
        break;
      }
    }
    return endLine_;
  }

  std::string_view text_;
  std::size_t runStart_ = kNone;
  std::size_t runEnd_ = kNone;
  std::size_t markerFrom_ = kNone;
  std::size_t markerAt_ = kNone;
  EndLine endLine_;
  std::size_t badBodyStart_ = kNone;
  std::size_t badBodyEnd_ = kNone;
};

}  // namespace

Status ForEachPemBlock(std::string_view text, const std::function<Status(PemBlock&)>& visit) {
  Reader reader(text);
  std::size_t pos = 0;
  while (true) {
    const auto begin = FindBegin(text, pos);
    if (begin == kNone) break;
    PemBlock block;
    block.begin = begin;
    if (const auto next = reader.ReadBlock(begin, block)) {
      if (Status s = visit(block); !s) return s;
      pos = *next;
    } else {
      // Not a valid block: look for the next BEGIN line after this one.
      pos = begin + kBegin.size();
    }
  }
  return OkStatus();
}

}  // namespace quorl::tls
