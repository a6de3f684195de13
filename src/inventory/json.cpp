#include "inventory/json.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "inventory/uuid.hpp"

namespace quorl::inventory {
namespace {

// Bytes that are copied into a string unchanged without further checks: printable
// ASCII except the quote, the backslash and the three characters that HTML treats
// specially. Everything else takes the slow path.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

// The two Base64 characters of every 12-bit value, so that three input bytes
// take two table lookups instead of four.
struct Base64Pairs {
  char pair[4096][2];
};
constexpr Base64Pairs MakeBase64Pairs() {
  Base64Pairs t{};
  for (int v = 0; v < 4096; ++v) {
    t.pair[v][0] = kBase64Alphabet[v >> 6];
    t.pair[v][1] = kBase64Alphabet[v & 63];
  }
  return t;
}
constexpr Base64Pairs kBase64Pairs = MakeBase64Pairs();

// Six input bytes, read as a big-endian 64-bit word whose top 48 bits they fill.
std::uint64_t LoadSixBytes(const unsigned char* s) {
  std::uint64_t w = 0;
  std::memcpy(&w, s, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// Writes padded Base64 of `in` at `p`, Base64Length(n) characters, and returns
// the end. The main loop reads eight bytes to use six, so it stops while at
// least eight are left; the tail takes the rest three at a time.
char* EncodeBase64(char* p, const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  for (; n - i >= 8; i += 6) {
    const std::uint64_t w = LoadSixBytes(s + i);
    char out[8];
    std::memcpy(out, kBase64Pairs.pair[(w >> 52) & 0xfff], 2);
    std::memcpy(out + 2, kBase64Pairs.pair[(w >> 40) & 0xfff], 2);
    std::memcpy(out + 4, kBase64Pairs.pair[(w >> 28) & 0xfff], 2);
    std::memcpy(out + 6, kBase64Pairs.pair[(w >> 16) & 0xfff], 2);
    std::memcpy(p, out, sizeof out);
    p += sizeof out;
  }
  for (; n - i >= 3; i += 3) {
    const std::uint32_t v = std::uint32_t{s[i]} << 16 | std::uint32_t{s[i + 1]} << 8 | s[i + 2];
    std::memcpy(p, kBase64Pairs.pair[v >> 12], 2);
    std::memcpy(p + 2, kBase64Pairs.pair[v & 0xfff], 2);
    p += 4;
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{s[i]} << 4;
    std::memcpy(p, kBase64Pairs.pair[v], 2);
    p[2] = '=';
    p[3] = '=';
    p += 4;
  } else if (n - i == 2) {
    const std::uint32_t v = std::uint32_t{s[i]} << 10 | std::uint32_t{s[i + 1]} << 2;
    std::memcpy(p, kBase64Pairs.pair[v >> 6], 2);
    p[2] = kBase64Alphabet[v & 63];
    p[3] = '=';
    p += 4;
  }
  return p;
}

// The document is produced in two passes over the same code: one with a Counter,
// which adds up the exact size, and one with a Writer into a buffer of exactly
// that size. Sharing the code keeps the two in step, so the buffer is neither
// overrun nor larger than the document.
class Counter {
 public:
  void Raw(std::string_view s) { n_ += s.size(); }
  void Byte(char /*c*/) { ++n_; }
  void Base64(std::string_view in) { n_ += Base64Length(in.size()); }
  void Uuid(const UuidBytes& /*uuid*/) { n_ += kUuidTextLength; }
  [[nodiscard]] std::size_t Size() const { return n_; }

 private:
  std::size_t n_ = 0;
};

class Writer {
 public:
  explicit Writer(char* p) : p_(p) {}
  void Raw(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void Byte(char c) { *p_++ = c; }
  void Base64(std::string_view in) {
    p_ = EncodeBase64(p_, reinterpret_cast<const unsigned char*>(in.data()), in.size());
  }
  void Uuid(const UuidBytes& uuid) {
    FormatUuid(uuid, p_);
    p_ += kUuidTextLength;
  }
  [[nodiscard]] char* End() const { return p_; }

 private:
  char* p_;
};

template <class Out>
void EmitString(Out& out, std::string_view in) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  out.Byte('"');
  std::size_t start = 0;  // the first byte not yet copied
  std::size_t i = 0;
  auto flush = [&] { out.Raw(in.substr(start, i - start)); };
  while (i < n) {
    const unsigned char c = s[i];
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = Utf8SequenceLength(in.substr(i), Utf8Rule::WellFormed);
      // U+2028 and U+2029 end lines in JavaScript, so they are escaped too.
      const bool lineSeparator = len == 3 && c == 0xe2 && s[i + 1] == 0x80 && (s[i + 2] == 0xa8 || s[i + 2] == 0xa9);
      if (len != 0 && !lineSeparator) {
        i += len;
        continue;
      }
      flush();
      if (lineSeparator) {
        out.Raw(s[i + 2] == 0xa8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.Raw("\\ufffd");
        ++i;
      }
      start = i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.Raw("\\\""); break;
      case '\\': out.Raw("\\\\"); break;
      case '\b': out.Raw("\\b"); break;
      case '\f': out.Raw("\\f"); break;
      case '\n': out.Raw("\\n"); break;
      case '\r': out.Raw("\\r"); break;
      case '\t': out.Raw("\\t"); break;
      default: {
        // The remaining control bytes and <, > and &.
        const char escape[] = {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0x0f]};
        out.Raw(std::string_view(escape, sizeof escape));
        break;
      }
    }
    ++i;
    start = i;
  }
  flush();
  out.Byte('"');
}

template <class Out>
void EmitNumber(Out& out, std::uint64_t v) {
  char digits[20];  // enough for any 64-bit value
  const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.Raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

template <class Out>
void EmitOptionalString(Out& out, const std::optional<std::string>& v) {
  if (v) {
    EmitString(out, *v);
  } else {
    out.Raw("null");
  }
}

template <class Out>
void EmitVm(Out& out, const VM& vm) {
  out.Raw("{\"name\":");
  EmitString(out, vm.Name);
  out.Raw(",\"title\":");
  EmitOptionalString(out, vm.Title);
  out.Raw(",\"uuid\":\"");
  out.Uuid(vm.UUID);
  out.Raw("\",\"id\":");
  if (vm.RuntimeId) {
    EmitNumber(out, *vm.RuntimeId);
  } else {
    out.Raw("null");
  }
  out.Raw(",\"desc\":");
  EmitOptionalString(out, vm.Desc);
  out.Raw(",\"dom_spec\":");
  if (vm.DomSpec) {
    out.Byte('"');
    out.Base64(*vm.DomSpec);
    out.Byte('"');
  } else {
    out.Raw("null");
  }
  out.Byte('}');
}

template <class Out>
void EmitReport(Out& out, const VmList& report) {
  out.Raw("{\"version\":");
  EmitString(out, report.Version);
  out.Raw(",\"hv\":{\"name\":");
  EmitString(out, report.HV.Name);
  out.Raw(",\"fqdn\":");
  EmitString(out, report.HV.FQDN);
  out.Raw(",\"version\":");
  EmitNumber(out, report.HV.Version);
  out.Raw(",\"type\":");
  EmitString(out, report.HV.Type);
  out.Raw("},\"vms\":");
  if (!report.VMs) {
    out.Raw("null");
  } else {
    // std::map iterates its keys in ascending byte order, the order the document needs.
    out.Byte('{');
    bool first = true;
    for (const auto& [key, vm] : *report.VMs) {
      if (!first) out.Byte(',');
      first = false;
      EmitString(out, key);
      out.Byte(':');
      EmitVm(out, vm);
    }
    out.Byte('}');
  }
  out.Byte('}');
}

}  // namespace

std::string EncodeJson(const std::optional<VmList>& report) {
  if (!report) return "null";
  Counter counter;
  EmitReport(counter, *report);
  std::string out(counter.Size(), '\0');
  Writer writer(out.data());
  EmitReport(writer, *report);
  return out;
}

}  // namespace quorl::inventory
