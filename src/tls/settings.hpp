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
  // How many self-issued CA certificates are trusted; zero means the system
  // trust store is used instead.
  [[nodiscard]] std::size_t RootCount() const;
  // Whether a key log file is open and receives this context's TLS secrets.
  [[nodiscard]] bool KeyLogActive() const;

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

// Builds everything that does not depend on the server: TLS 1.3 only, the client
// certificates of `common` (read from their resolved paths), the
// roots (its self-issued CA certificates, or the system trust store when there
// are none), verification on, and the key log named by SSLKEYLOGFILE. When only
// the key log fails, the settings come back together with that error.
//
// When the server asks for a client certificate, entries whose key cannot sign
// with any of the signature algorithms the server accepts are passed over. Of
// the rest, the first (in pair order) is sent whose chain holds a certificate
// issued by one of the CAs the server names; when the server names none, or
// none matches, the first of the rest is sent and the server decides. When no
// entry is left, none is sent.
[[nodiscard]] TlsConfigResult ToTlsConfig(const TlsCommon& common);

// Builds the settings for `client` and the normalised server URI: the above, plus the server name (ServerCertName
// when present, even empty; otherwise the URI's host) and the verification switch.
[[nodiscard]] TlsConfigResult ToTlsConfig(const TlsClient& client, const Uri& srvUri);

// The server name taken from a URI's host-and-port text: a trailing ":digits"
// (or a bare ":") is cut off, then one pair of enclosing brackets is removed.
[[nodiscard]] std::string ServerNameFromHost(const std::string& hostPort);

}  // namespace quorl::tls
