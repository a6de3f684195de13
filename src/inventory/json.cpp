#include "inventory/json.hpp"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstring>

#include "inventory/uuid.hpp"

namespace quorl::inventory {
namespace {

// The longest form one input byte can take in a JSON string: "\u00XX" and
// "\ufffd" are six characters, and U+2028 (three bytes) also becomes six.
constexpr std::size_t kMaxEscapeGrowth = 6;

// Room for the member names, punctuation, nulls, the UUID and the runtime ID of
// one VM object; generous on purpose, since the buffer is trimmed at the end.
constexpr std::size_t kVmFixedBound = 192;
constexpr std::size_t kReportFixedBound = 128;

constexpr std::size_t StringBound(std::size_t n) { return n * kMaxEscapeGrowth + 2; }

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

// The length of the valid UTF-8 sequence at the start of `s` (at most `n` bytes),
// or 0 when its first byte starts no valid sequence. Overlong forms, surrogates and
// code points above U+10FFFF are invalid.
std::size_t Utf8SequenceLength(const unsigned char* s, std::size_t n) {
  const unsigned char c = s[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    const unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    const unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

char* WriteRaw(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* WriteString(char* p, std::string_view in) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  *p++ = '"';
  std::size_t start = 0;  // the first byte not yet copied
  std::size_t i = 0;
  auto flush = [&] {
    std::memcpy(p, s + start, i - start);
    p += i - start;
  };
  while (i < n) {
    const unsigned char c = s[i];
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = Utf8SequenceLength(s + i, n - i);
      // U+2028 and U+2029 end lines in JavaScript, so they are escaped too.
      const bool lineSeparator = len == 3 && c == 0xe2 && s[i + 1] == 0x80 && (s[i + 2] == 0xa8 || s[i + 2] == 0xa9);
      if (len != 0 && !lineSeparator) {
        i += len;
        continue;
      }
      flush();
      if (lineSeparator) {
        p = WriteRaw(p, s[i + 2] == 0xa8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        p = WriteRaw(p, "\\ufffd");
        ++i;
      }
      start = i;
      continue;
    }
    flush();
    switch (c) {
      case '"': p = WriteRaw(p, "\\\""); break;
      case '\\': p = WriteRaw(p, "\\\\"); break;
      case '\b': p = WriteRaw(p, "\\b"); break;
      case '\f': p = WriteRaw(p, "\\f"); break;
      case '\n': p = WriteRaw(p, "\\n"); break;
      case '\r': p = WriteRaw(p, "\\r"); break;
      case '\t': p = WriteRaw(p, "\\t"); break;
      default:
        // The remaining control bytes and <, > and &.
        p = WriteRaw(p, "\\u00");
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0x0f];
        break;
    }
    ++i;
    start = i;
  }
  flush();
  *p++ = '"';
  return p;
}

char* WriteNumber(char* p, std::uint64_t v) {
  // 20 digits always suffice for 64 bits; the caller's bound reserves them.
  return std::to_chars(p, p + 20, v).ptr;
}

// Writes padded Base64 of `in` between quotes. EVP_EncodeBlock takes an int
// length and adds a NUL after its output, which the closing quote overwrites.
char* WriteBase64(char* p, std::string_view in) {
  constexpr std::size_t kChunk = 3u << 28;  // a multiple of 3 below INT_MAX
  static_assert(kChunk < INT_MAX);
  *p++ = '"';
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    const std::size_t take = left < kChunk ? left : kChunk;
    p += EVP_EncodeBlock(reinterpret_cast<unsigned char*>(p), s, static_cast<int>(take));
    s += take;
    left -= take;
  }
  *p++ = '"';
  return p;
}

char* WriteOptionalString(char* p, const std::optional<std::string>& v) {
  return v ? WriteString(p, *v) : WriteRaw(p, "null");
}

char* WriteVm(char* p, const VM& vm) {
  p = WriteRaw(p, "{\"name\":");
  p = WriteString(p, vm.Name);
  p = WriteRaw(p, ",\"title\":");
  p = WriteOptionalString(p, vm.Title);
  p = WriteRaw(p, ",\"uuid\":\"");
  FormatUuid(vm.UUID, p);
  p += kUuidTextLength;
  p = WriteRaw(p, "\",\"id\":");
  p = vm.RuntimeId ? WriteNumber(p, *vm.RuntimeId) : WriteRaw(p, "null");
  p = WriteRaw(p, ",\"desc\":");
  p = WriteOptionalString(p, vm.Desc);
  p = WriteRaw(p, ",\"dom_spec\":");
  p = vm.DomSpec ? WriteBase64(p, *vm.DomSpec) : WriteRaw(p, "null");
  *p++ = '}';
  return p;
}

std::size_t OptionalBound(const std::optional<std::string>& v) { return v ? StringBound(v->size()) : 0; }

// An upper bound of the encoded size of `report`, so that the document is
// written into one buffer without growing it.
std::size_t DocumentBound(const VmList& report) {
  std::size_t n = kReportFixedBound + StringBound(report.Version.size()) + StringBound(report.HV.Name.size()) +
                  StringBound(report.HV.FQDN.size()) + StringBound(report.HV.Type.size());
  if (!report.VMs) return n;
  for (const auto& [key, vm] : *report.VMs) {
    n += kVmFixedBound + StringBound(key.size()) + StringBound(vm.Name.size()) + OptionalBound(vm.Title) +
         OptionalBound(vm.Desc) + (vm.DomSpec ? Base64Length(vm.DomSpec->size()) + 2 : 0);
  }
  return n;
}

char* WriteReport(char* p, const VmList& report) {
  p = WriteRaw(p, "{\"version\":");
  p = WriteString(p, report.Version);
  p = WriteRaw(p, ",\"hv\":{\"name\":");
  p = WriteString(p, report.HV.Name);
  p = WriteRaw(p, ",\"fqdn\":");
  p = WriteString(p, report.HV.FQDN);
  p = WriteRaw(p, ",\"version\":");
  p = WriteNumber(p, report.HV.Version);
  p = WriteRaw(p, ",\"type\":");
  p = WriteString(p, report.HV.Type);
  p = WriteRaw(p, "},\"vms\":");
  if (!report.VMs) {
    p = WriteRaw(p, "null");
  } else {
    // std::map iterates its keys in ascending byte order, the order the document needs.
    *p++ = '{';
    bool first = true;
    for (const auto& [key, vm] : *report.VMs) {
      if (!first) *p++ = ',';
      first = false;
      p = WriteString(p, key);
      *p++ = ':';
      p = WriteVm(p, vm);
    }
    *p++ = '}';
  }
  *p++ = '}';
  return p;
}

}  // namespace

std::string EncodeJson(const std::optional<VmList>& report) {
  if (!report) return "null";
  std::string out(DocumentBound(*report), '\0');
  char* end = WriteReport(out.data(), *report);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

void AppendJsonString(std::string& out, std::string_view in) {
  const std::size_t old = out.size();
  out.resize(old + StringBound(in.size()));
  char* end = WriteString(out.data() + old, in);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string Base64Encode(std::string_view in) {
  // One more byte for the quote that WriteBase64 puts at each end; both are
  // dropped again below.
  std::string out(Base64Length(in.size()) + 2, '\0');
  WriteBase64(out.data(), in);
  return out.substr(1, out.size() - 2);
}

}  // namespace quorl::inventory
