#pragma once

// The TLS client configuration records as read from the configuration file.

#include <optional>
#include <string>
#include <vector>

namespace quorl::tls {

struct TlsCertPair {
  std::string Certificate;
  std::optional<std::string> Key;  // absent: no separate key file; present may be empty

  friend bool operator==(const TlsCertPair&, const TlsCertPair&) = default;
};

struct TlsCommon {
  std::optional<std::string> ServerCertName;  // absent and present-but-empty differ
  // Absent when the key is missing or null. An entry is absent when the file gave
  // a null entry, which ValidateTlsClient (and so NewClient) rejects.
  std::optional<std::vector<std::optional<TlsCertPair>>> Certs;
  std::optional<std::vector<std::string>> CACerts;

  friend bool operator==(const TlsCommon&, const TlsCommon&) = default;
};

struct TlsClient : TlsCommon {
  bool AllowInvalid = false;

  friend bool operator==(const TlsClient&, const TlsClient&) = default;
};

}  // namespace quorl::tls
