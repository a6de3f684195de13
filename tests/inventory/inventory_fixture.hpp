#pragma once

// Helpers shared by the inventory tests: libvirt set-up, the collection with
// its log, node file URIs, the domain XML straight from libvirt, and a Base64
// decoder independent of the encoder under test.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "inventory/collect.hpp"
#include "inventory/libvirt_api.hpp"
#include "support/test_support.hpp"

namespace quorl::inventory::test {

// Sets the test process up as the agent sets itself up: libvirt prepared, and
// SIGPIPE ignored. libvirt writes to its daemon socket with plain write(), so a
// daemon that dropped the connection (one stopped and let go again, say) would
// otherwise end the test process on its next call or its close.
inline void InitLibvirtOnce() {
  ::signal(SIGPIPE, SIG_IGN);
  static const Status status = InitLibvirt();
  ASSERT_TRUE(status.ok()) << status.error().Text();
}

inline std::string NodeUri(const std::string& fixture) {
  return "test://" + std::string(QUORL_TEST_DATA) + "/inventory/" + fixture;
}

inline constexpr const char* kVersion = "1.2.3-test";

// One collection of `uri` through `api`, logged to `logger`, given up after
// `limit` without an answer from libvirt.
inline Result<std::optional<VmList>> CollectThrough(LibvirtApi& api, quorl::test::CaptureLogger& logger,
                                                    const std::optional<std::string>& uri,
                                                    const std::optional<std::string>& nbName,
                                                    std::chrono::milliseconds limit = kAnswerLimit) {
  CollectSetup setup;
  setup.api = &api;
  setup.answerLimit = limit;
  return getVMs(uri, nbName, kVersion, logger, setup);
}

// What `logger` was given at `level`, in order.
inline std::vector<std::string> Messages(const quorl::test::CaptureLogger& logger, log::Level level) {
  std::vector<std::string> out;
  for (const auto& e : logger.Entries()) {
    if (e.level == level) out.push_back(e.message);
  }
  return out;
}

// The fixture of the collection tests: libvirt set up, and one logger that
// keeps what each collection logs.
class CollectFixture : public ::testing::Test {
 protected:
  void SetUp() override { InitLibvirtOnce(); }

  // Collects `uri` through `api` (the real libvirt when null).
  Result<std::optional<VmList>> Collect(const std::optional<std::string>& uri,
                                        const std::optional<std::string>& nbName, LibvirtApi* api = nullptr) {
    return CollectThrough(api != nullptr ? *api : RealLibvirt(), logger, uri, nbName);
  }

  [[nodiscard]] std::vector<std::string> Messages(log::Level level) const { return test::Messages(logger, level); }

  quorl::test::CaptureLogger logger;
};

// Every running domain's XML, by name, as libvirt returns it on its own connection.
inline std::map<std::string, std::string> XmlByName(const std::string& uri) {
  std::map<std::string, std::string> out;
  auto conn = RealLibvirt().Open(uri);
  EXPECT_TRUE(conn.ok()) << conn.error().Text();
  if (!conn.ok()) return out;
  auto domains = RealLibvirt().ListActiveDomains(conn->get());
  EXPECT_TRUE(domains.ok());
  if (!domains.ok()) return out;
  for (auto& d : *domains) out[*RealLibvirt().DomainName(d.get())] = *RealLibvirt().DomainXml(d.get());
  return out;
}

inline std::string DecodeBase64(const std::string& in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : in) {
    if (c == '=') break;
    const auto v = alphabet.find(c);
    if (v == std::string::npos) {
      ADD_FAILURE() << "not Base64: " << c;
      return {};
    }
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

inline std::string EncodeBase64(const std::string& in) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

inline void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace quorl::inventory::test
