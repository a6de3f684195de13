#pragma once

// A test PKI and helpers that turn it into client TLS settings and URIs.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/uri.hpp"
#include "support/pki.hpp"
#include "support/test_support.hpp"
#include "tls/settings.hpp"

namespace quorl::test {

// These tests run the delivery in their own process, set up as the agent sets
// itself up: with SIGPIPE ignored, so that a write to a peer that has gone
// fails instead of ending the process. (The end-to-end tests leave the signal
// alone, so that the agent they start shows its own defence.)
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
inline ::testing::Environment* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

struct SettingsChoice {
  std::optional<std::string> serverName;  // ServerCertName; absent: taken from the URI
  bool allowInvalid = false;
};

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest()
      : pki_(dir_.Path()),
        server_(pki_.Server("server")),
        client_(pki_.Client("client")) {}

  [[nodiscard]] static Uri MakeUri(const std::string& text) {
    auto uri = ParseUri(text);
    EXPECT_TRUE(uri.ok()) << text;
    return uri.ok() ? *uri : Uri{};
  }

  [[nodiscard]] tls::TlsSettings Settings(const std::string& uriText, const SettingsChoice& choice = {}) {
    tls::TlsClient client;
    client.Certs = std::vector<std::optional<tls::TlsCertPair>>{tls::TlsCertPair{client_.certPath, client_.keyPath}};
    client.CACerts = std::vector<std::string>{pki_.Root().certPath};
    client.ServerCertName = choice.serverName;
    client.AllowInvalid = choice.allowInvalid;
    auto made = tls::ToTlsConfig(client, MakeUri(uriText));
    EXPECT_TRUE(made.status.ok()) << made.status.error().Text();
    if (!made.settings) throw std::runtime_error("no TLS settings");
    return std::move(*made.settings);
  }

  ScopedTempDir dir_;
  Pki pki_;
  Identity server_;
  Identity client_;
};

// The lines a capture logger holds, for messages that must appear.
inline bool Logged(const CaptureLogger& logger, const std::string& prefix) {
  for (const auto& e : logger.Entries()) {
    if (e.message.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

inline std::string AllMessages(const CaptureLogger& logger) {
  std::string all;
  for (const auto& e : logger.Entries()) all += e.message + "\n";
  return all;
}

// A compact JSON document of about `size` bytes.
inline std::string Document(std::size_t size) {
  std::string doc = R"({"version":"1.0.0","hv":{"name":"hv1","fqdn":"hv1","version":1,"type":"libvirt"},"vms":{"a":{"name":"a","title":null,"uuid":"00000000-0000-0000-0000-000000000001","id":1,"desc":null,"dom_spec":")";
  if (doc.size() + 4 < size) doc.append(size - 4 - doc.size(), 'A');
  doc += "\"}}}";
  return doc;
}

}  // namespace quorl::test
