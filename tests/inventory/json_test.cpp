/*
 * Checks, character for character, the JSON that EncodeJson writes for a report, and which texts
 * ParseUuid takes. The two helpers put a single text into an otherwise default report, encode the
 * whole report and cut the written value back out, so escaping and Base64 are tested through
 * EncodeJson itself. They cut at the fixed text around the value, so a change in member names or
 * order breaks them along with the tests that compare whole documents.
 */
#include "inventory/json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "inventory/uuid.hpp"

namespace quorl::inventory {
namespace {

using namespace std::string_literals;

TEST(EncodeJson, NoReportIsNull) { EXPECT_EQ(EncodeJson(std::nullopt), "null"); }

// The written form of `text`, as the encoder writes it for the report's version.
std::string Encoded(const std::string& text) {
  VmList report;
  report.Version = text;
  const std::string doc = EncodeJson(report);
  const std::string head = "{\"version\":";
  // A quote inside the text is written as \" and so cannot form this marker; the last match is the
  // real start of the host object.
  const auto tail = doc.rfind(",\"hv\":{");
  // With position 0, rfind only tests whether the document starts with the head.
  EXPECT_EQ(doc.rfind(head, 0), 0u) << doc;
  EXPECT_NE(tail, std::string::npos) << doc;
  // The surrounding quotes stay in the result, which is why the expected values in the tables
  // carry them.
  return doc.substr(head.size(), tail - head.size());
}

// The domain XML `xml` as the encoder writes it.
std::string EncodedSpec(const std::string& xml) {
  VmList report;
  VM vm;
  vm.DomSpec = xml;
  report.VMs.emplace();
  // An empty key and an otherwise default VM leave dom_spec as the one value that varies.
  report.VMs->emplace("", vm);
  const std::string doc = EncodeJson(report);
  const std::string head = "\"dom_spec\":\"";
  const auto at = doc.find(head);
  EXPECT_NE(at, std::string::npos) << doc;
  // dom_spec is the last member, so what follows it is the closing quote and the braces of the VM,
  // the map and the report: four characters to drop.
  return doc.substr(at + head.size(), doc.size() - at - head.size() - std::string("\"}}}").size());
}

TEST(EncodeJsonString, EscapeTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f"s + "\0"s, R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      // Valid multi-byte text is copied as it is, U+FFFD and the largest code point included.
      {"Zürich — 東京 😀 \xef\xbf\xbd \xf4\x8f\xbf\xbf", "\"Zürich — 東京 😀 \xef\xbf\xbd \xf4\x8f\xbf\xbf\""},
      // Each byte that starts no valid sequence is replaced on its own.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\x80\xbf", R"("\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                  // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},        // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encoded(c.in), c.out) << "input bytes: " << c.in.size();
}

TEST(Base64, StandardPaddedVectors) {
  // The lengths cover all three remainders modulo 3, hence two, one or no padding characters. The
  // bytes fb ff fe split into the six-bit values 62, 63, 63, 62, which exercises both
  // non-alphanumeric characters.
  const std::pair<std::string, std::string> cases[] = {
      {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "+//+"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EncodedSpec(in), out) << in;
  // Long input stays on one line.
  const std::string long64 = EncodedSpec(std::string(3000, 'x'));
  // 3000 bytes are 1000 groups of three, each written as four characters.
  EXPECT_EQ(long64.size(), 4000u);
  EXPECT_EQ(long64.find('\n'), std::string::npos);
}

TEST(EncodeJson, MemberOrderNullsAndNumbers) {
  VmList report;
  report.Version = "0.9.1";
  report.HV.Name = "";
  report.HV.FQDN = "host.example";
  report.HV.Version = 0;
  report.HV.ip = "\x7f\0\0\x01"s;  // never written
  EXPECT_EQ(EncodeJson(report),
            R"({"version":"0.9.1","hv":{"name":"","fqdn":"host.example","version":0,"type":"libvirt"},"vms":null})");

  // Title, description, id and domain XML are left unset and must come out as null, while the UUID
  // is written as zeros.
  VM bare;
  bare.Name = "b";
  VM full;
  full.Name = "B";
  full.Title = "T";
  full.Desc = "D";
  full.UUID = {0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAB, 0xCD};
  // The largest 32-bit unsigned value; passing through a signed type would change it.
  full.RuntimeId = 4294967295u;
  full.DomSpec = "<domain/>";
  report.HV.Version = 9000000;
  report.VMs.emplace();
  // Inserted first but expected second: "B" (0x42) sorts before "b" (0x62).
  report.VMs->emplace("b", bare);
  report.VMs->emplace("B", full);
  EXPECT_EQ(EncodeJson(report),
            R"({"version":"0.9.1","hv":{"name":"","fqdn":"host.example","version":9000000,"type":"libvirt"},"vms":{)"
            R"("B":{"name":"B","title":"T","uuid":"deadbeef-0001-0203-0405-06070809abcd","id":4294967295,"desc":"D","dom_spec":"PGRvbWFpbi8+"},)"
            R"("b":{"name":"b","title":null,"uuid":"00000000-0000-0000-0000-000000000000","id":null,"desc":null,"dom_spec":null}}})");
}

TEST(EncodeJson, EscapesMapKeysAndSortsThemByBytes) {
  VmList report;
  report.VMs.emplace();
  for (const std::string name : {"z", "\xc3\xa9", "A&B", "a"}) {
    VM vm;
    vm.Name = name;
    vm.RuntimeId = 0;
    report.VMs->emplace(name, vm);
  }
  const std::string doc = EncodeJson(report);
  // Matching up to the opening brace finds the map key and not the equal name value, which a comma
  // follows.
  const auto at = [&](const std::string& key) { return doc.find("\"" + key + "\":{"); };
  ASSERT_NE(at("A\\u0026B"), std::string::npos) << doc;
  EXPECT_LT(at("A\\u0026B"), at("a"));
  EXPECT_LT(at("a"), at("z"));
  // 0xc3 comes after "z" (0x7a) only when bytes compare as unsigned.
  EXPECT_LT(at("z"), at("\xc3\xa9"));
  // An id of 0 is a value and must not turn into null.
  EXPECT_NE(doc.find("\"id\":0,"), std::string::npos);
}

TEST(EncodeJson, WorstCaseExpansionFitsAndStaysExact) {
  // Every byte of these texts takes its longest written form.
  const std::string controls(997, '\x01');
  const std::string invalid(1001, '\xff');
  VmList report;
  report.Version = controls;
  report.HV.Name = invalid;
  report.HV.FQDN = std::string(500, '<');
  report.VMs.emplace();
  VM vm;
  vm.Name = invalid;
  vm.Title = controls;
  vm.Desc = std::string(999, '&');
  // One byte becomes four Base64 characters, the largest growth that encoding has.
  vm.DomSpec = std::string(1, '\0');
  // The key is the invalid text too, so keys are expanded to their longest form as well.
  report.VMs->emplace(vm.Name, vm);
  const std::string doc = EncodeJson(report);

  // The longest forms, spelt out.
  const auto times = [](const std::string& form, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += form;
    return out;
  };
  const std::string controlsOut = "\"" + times("\\u0001", 997) + "\"";
  const std::string invalidOut = "\"" + times("\\ufffd", 1001) + "\"";
  std::string expected = "{\"version\":" + controlsOut;
  expected += ",\"hv\":{\"name\":" + invalidOut;
  expected += ",\"fqdn\":\"" + times("\\u003c", 500) + "\"";
  expected += ",\"version\":0,\"type\":\"libvirt\"},\"vms\":{" + invalidOut;
  expected += ":{\"name\":" + invalidOut;
  expected += ",\"title\":" + controlsOut;
  expected += ",\"uuid\":\"00000000-0000-0000-0000-000000000000\",\"id\":null,\"desc\":\"" + times("\\u0026", 999) + "\"";
  expected += ",\"dom_spec\":\"AA==\"}}}";
  EXPECT_EQ(doc, expected);
  const auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = doc.find(needle); pos != std::string::npos; pos = doc.find(needle, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\\u0001"), 2u * 997);
  // Once each for the host name, the map key and the VM name; the control text above occurs twice,
  // as version and title.
  EXPECT_EQ(count("\\ufffd"), 3u * 1001);
  EXPECT_EQ(count("\\u003c"), 500u);
  EXPECT_EQ(count("\\u0026"), 999u);
}

TEST(Uuid, ParsesCanonicalTextInEitherCaseAndRejectsTheRest) {
  const auto lower = ParseUuid("6695eb01-f6a4-8304-79aa-97f2502e193f");
  const auto upper = ParseUuid("6695EB01-F6A4-8304-79AA-97F2502E193F");
  ASSERT_TRUE(lower.ok());
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*lower, *upper);
  char text[kUuidTextLength];
  FormatUuid(*upper, text);
  // The text is read by its length, 36 characters, so no terminating NUL is relied on.
  EXPECT_EQ(std::string(text, sizeof text), "6695eb01-f6a4-8304-79aa-97f2502e193f");

  // In order: empty, no dashes, one digit short, one too many, a wrong separator, a non-hex digit
  // and a leading brace. The last three have the right length, so a length check alone would let
  // them through.
  for (const char* bad : {"", "6695eb01f6a4830479aa97f2502e193f", "6695eb01-f6a4-8304-79aa-97f2502e193",
                          "6695eb01-f6a4-8304-79aa-97f2502e193fa", "6695eb01-f6a4-8304-79aa_97f2502e193f",
                          "6695eb0g-f6a4-8304-79aa-97f2502e193f", "{695eb01-f6a4-8304-79aa-97f2502e193f"}) {
    const auto r = ParseUuid(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid UUID format");
  }
}

}  // namespace
}  // namespace quorl::inventory
