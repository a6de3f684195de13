#pragma once

// The TLS 1.3 client settings built from a loaded TlsClient and the server URI.
// (Interface agreed between the TLS and delivery code; the TLS side implements it.)

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/uri.hpp"
#include "tls/types.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace quorl::tls {

// Move-only. Owns the OpenSSL context (TLS 1.3 only, client certificates, roots,
// verification mode, key log) and the key log file.
class TlsSettings {
 public:
  TlsSettings();
  ~TlsSettings();
  TlsSettings(TlsSettings&&) noexcept;
  TlsSettings& operator=(TlsSettings&&) noexcept;

  // The name to present and verify; may be empty (the dialled host is used then).
  [[nodiscard]] const std::string& ServerName() const;
  [[nodiscard]] std::size_t ClientCertCount() const;
  [[nodiscard]] bool SkipVerify() const;

  // The context that connections are made from. Owned by the settings.
  [[nodiscard]] ssl_ctx_st* Context() const;

  // Prepares one connection to present and verify `name`: SNI only for DNS
  // names, host-name checks for DNS names, IP SAN checks for IP literals (given
  // without brackets), nothing checked when SkipVerify() is on.
  [[nodiscard]] Status PrepareConnection(ssl_st* ssl, const std::string& name) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend struct TlsSettingsAccess;
};

// The outcome of ToTlsConfig: settings and error together when only the key log
// could not be set up; otherwise exactly one of the two.
struct TlsConfigResult {
  std::optional<TlsSettings> settings;
  Status status;
};

// Builds the settings for `client` (whose certificate paths are resolved in place)
// and the normalised server URI.
[[nodiscard]] TlsConfigResult ToTlsConfig(TlsClient& client, const Uri& srvUri);

}  // namespace quorl::tls
