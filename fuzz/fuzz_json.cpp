// The inventory encoder with arbitrary bytes in every text field. The document
// must be accepted by a strict JSON parser, must carry no character that HTML or
// JavaScript treat specially, and must decode back to the report, each byte that
// starts no valid UTF-8 sequence replaced by U+FFFD and the domain XML restored
// from its Base64 form.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "inventory/json.hpp"
#include "inventory/types.hpp"
#include "fuzz_check.hpp"

namespace {

using quorl::inventory::VM;
using quorl::inventory::VmList;

using quorl::fuzz::check;
using quorl::fuzz::fail;

// An independent reading of the replacement rule: decode one code point from
// its lead byte, then reject truncated, overlong, surrogate and out-of-range
// forms. A rejected lead byte becomes U+FFFD and decoding resumes after it.
std::string sanitise(std::string_view in) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    }
    // Lead bytes of no known form, 0x80 to 0xBF and 0xF8 to 0xFF, leave the length at 0 and are
    // rejected here. The bounds test has to come before the loop, which reads the continuation
    // bytes without checking again.
    bool valid = len != 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    if (valid) {
      // Smallest code point for each sequence length, indexed by that length. The bytes C0 80
      // decode to 0 with length 2, which is below 0x80, so the form is overlong.
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (valid) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // One byte is dropped, not the whole failed sequence, so its other bytes are each tried as a
      // lead byte. E2 82 41 gives U+FFFD for E2, U+FFFD for 82, then "A".
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

// Strict Base64 with padding: a length that is no multiple of 4, a foreign character or misplaced
// padding gives nullopt. Empty input gives an empty string, which the caller must be able to tell
// from a failure.
std::optional<std::string> base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + static_cast<std::size_t>(k)];
      // Padding counts only in the last two places of the final group; anywhere else "=" falls
      // through to the alphabet lookup and fails.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun nothing else may follow, so "QQ=A" is refused.
      if (pad != 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, and each padding character drops one byte from the end.
    // "TWE=" gives 19, 22, 4, 0, so 0x4D6100 with one pad, which yields 4D 61, or "Ma".
    const std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                               (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

// Bytes are written in stored order, with hyphens before bytes 4, 6, 8 and 10, giving groups of 8,
// 4, 4, 4 and 12 lower-case digits.
std::string uuidText(const std::array<std::uint8_t, 16>& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u[i] >> 4]);
    out.push_back(kHex[u[i] & 0x0f]);
  }
  return out;
}

// The type is checked first because get_ref throws on a value of another type, which would hide
// the name of the failing field.
void checkText(const nlohmann::json& j, const std::string& original, const char* what) {
  check(j.is_string(), what);
  check(j.get_ref<const std::string&>() == sanitise(original), what);
}

// Absent and empty are distinct: no value must be a JSON null, while an empty string must stay a
// string.
void checkOptionalText(const nlohmann::json& j, const std::optional<std::string>& original, const char* what) {
  if (!original) {
    check(j.is_null(), what);
  } else {
    checkText(j, *original, what);
  }
}

// A separate flag decides presence, so both an absent and an empty text can be produced.
std::optional<std::string> maybeString(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  return in.ConsumeRandomLengthString(256);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    check(quorl::inventory::EncodeJson(std::nullopt) == "null", "null report");
  }
  VmList report;
  report.Version = in.ConsumeRandomLengthString(128);
  report.HV.Name = in.ConsumeRandomLengthString(128);
  report.HV.FQDN = in.ConsumeRandomLengthString(128);
  report.HV.Type = in.ConsumeRandomLengthString(32);
  report.HV.Version = in.ConsumeIntegral<std::uint32_t>();
  if (in.ConsumeBool()) {
    report.VMs.emplace();
    // The map may end up with fewer entries than this count, since a repeated key overwrites the
    // earlier VM. A count of 0 exercises a map that is present but empty.
    const int count = in.ConsumeIntegralInRange(0, 4);
    for (int k = 0; k < count; ++k) {
      VM vm;
      vm.Name = in.ConsumeRandomLengthString(128);
      vm.Title = maybeString(in);
      vm.Desc = maybeString(in);
      vm.DomSpec = maybeString(in);
      for (auto& b : vm.UUID) b = in.ConsumeIntegral<std::uint8_t>();
      if (in.ConsumeBool()) vm.RuntimeId = in.ConsumeIntegral<std::uint64_t>();
      // The agent keys each VM by its name; a differing key is also encoded.
      std::string key = in.ConsumeBool() ? vm.Name : in.ConsumeRandomLengthString(64);
      (*report.VMs)[std::move(key)] = std::move(vm);
    }
  }

  const std::string doc = quorl::inventory::EncodeJson(report);
  // These searches need the raw document: parsing turns escapes back into characters, so the later
  // comparisons could not tell whether they were escaped.
  for (const char c : {'<', '>', '&'}) check(doc.find(c) == std::string::npos, "HTML character left raw");
  check(doc.find("\xe2\x80\xa8") == std::string::npos && doc.find("\xe2\x80\xa9") == std::string::npos,
        "line separator left raw");

  nlohmann::json j;
  try {
    j = nlohmann::json::parse(doc);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "fuzz_json: parse error %s\n", e.what());
    fail("document rejected by the parser");
  }
  // Exact member counts catch additions, and the lookups by name below catch a missing or renamed
  // member.
  check(j.is_object() && j.size() == 3, "top-level members");
  checkText(j.at("version"), report.Version, "version");
  const auto& hv = j.at("hv");
  check(hv.is_object() && hv.size() == 4, "hv members");
  checkText(hv.at("name"), report.HV.Name, "hv.name");
  checkText(hv.at("fqdn"), report.HV.FQDN, "hv.fqdn");
  checkText(hv.at("type"), report.HV.Type, "hv.type");
  // Read as 64 bits so that a number too large for the field cannot match by wrapping: 4294967297
  // narrowed to 32 bits would equal 1.
  check(hv.at("version").is_number_unsigned() && hv.at("version").get<std::uint64_t>() == report.HV.Version,
        "hv.version");

  const auto& vms = j.at("vms");
  if (!report.VMs) {
    check(vms.is_null(), "vms null");
    return 0;
  }
  check(vms.is_object(), "vms object");
  // Keys that become equal once replaced collide; the parser keeps the last,
  // which is the last in the map's byte order, as this map does too.
  std::map<std::string, const VM*> expected;
  // Keys "\x80" and "\x81" both become U+FFFD, leaving one entry that points to the VM of "\x81".
  // The pointers stay valid because the report is not changed from here on.
  for (const auto& [key, vm] : *report.VMs) expected[sanitise(key)] = &vm;
  // Equal sizes, with each expected key found below, mean the document holds no other VM.
  check(vms.size() == expected.size(), "vm count");
  for (const auto& [key, vmPtr] : expected) {
    const VM& vm = *vmPtr;
    check(vms.contains(key), "vm key");
    const auto& v = vms.at(key);
    check(v.is_object() && v.size() == 6, "vm members");
    checkText(v.at("name"), vm.Name, "vm.name");
    checkOptionalText(v.at("title"), vm.Title, "vm.title");
    checkOptionalText(v.at("desc"), vm.Desc, "vm.desc");
    check(v.at("uuid") == uuidText(vm.UUID), "vm.uuid");
    if (vm.RuntimeId) {
      check(v.at("id").is_number_unsigned() && v.at("id").get<std::uint64_t>() == *vm.RuntimeId, "vm.id");
    } else {
      check(v.at("id").is_null(), "vm.id null");
    }
    if (vm.DomSpec) {
      check(v.at("dom_spec").is_string(), "dom_spec string");
      // Compared with the original bytes, not the sanitised text, because Base64 can carry invalid
      // UTF-8 intact. A failed decode is nullopt and so never equals the value present here.
      check(base64Decode(v.at("dom_spec").get_ref<const std::string&>()) == vm.DomSpec, "dom_spec bytes");
    } else {
      check(v.at("dom_spec").is_null(), "dom_spec null");
    }
  }
  return 0;
}
