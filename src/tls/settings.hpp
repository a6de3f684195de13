#pragma once

// The TLS 1.3 client settings built from a loaded TlsClient and the server URI.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/uri.hpp"
#include "tls/types.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace quorl::tls {

struct TlsConfigResult;

// Move-only. Owns the OpenSSL context (TLS 1.3 only, client certificates, roots,
// verification mode, key log), which owns the key log file. Only ToTlsConfig
// makes settings with a context; a default-made value has none, and no
// connection can be made from it.
class TlsSettings {
 public:
  TlsSettings() = default;

  // The name to present and verify; may be empty (the dialled host is used then).
  [[nodiscard]] const std::string& ServerName() const { return serverName_; }
  [[nodiscard]] std::size_t ClientCertCount() const;
  [[nodiscard]] bool SkipVerify() const { return skipVerify_; }
  // How many self-issued CA certificates are trusted; zero means the system
  // trust store is used instead.
  [[nodiscard]] std::size_t RootCount() const { return rootCount_; }
  // Whether a key log file is open and receives this context's TLS secrets.
  [[nodiscard]] bool KeyLogActive() const;
  // The key log's resolved path; empty when there is none.
  [[nodiscard]] const std::string& KeyLogPath() const;
  // What the operator should hear about the client certificates, one text per
  // finding: a leaf that has expired or is not valid yet, a key that does not
  // belong to its leaf. The connection is still tried; the collector decides.
  [[nodiscard]] const std::vector<std::string>& CertificateWarnings() const { return certificateWarnings_; }

  // The context that connections are made from. Owned by the settings.
  [[nodiscard]] ssl_ctx_st* Context() const { return ctx_.get(); }

  // Prepares one connection to present and verify `name`: SNI only for DNS
  // names, host-name checks for DNS names, IP SAN checks for IP literals (given
  // with or without brackets), nothing checked when SkipVerify() is on. A final
  // dot is dropped first, so "name." is "name" and "127.0.0.1." an address. A
  // name that is not ASCII is refused and nothing is set: "tls: the server name
  // "bücher.test" is not ASCII: ...". Nothing here touches the network, so a
  // connection is prepared before it is dialled.
  [[nodiscard]] Status PrepareConnection(ssl_st* ssl, const std::string& name) const;

 private:
  friend TlsConfigResult ToTlsConfig(const TlsClient& client, const Uri& srvUri);

  struct ContextFree {
    void operator()(ssl_ctx_st* ctx) const;
  };

  std::unique_ptr<ssl_ctx_st, ContextFree> ctx_;
  std::string serverName_;
  bool skipVerify_ = false;
  std::size_t rootCount_ = 0;
  std::vector<std::string> certificateWarnings_;
};

// The outcome of ToTlsConfig: settings and error together when only the key log
// could not be set up; otherwise exactly one of the two.
struct TlsConfigResult {
  std::optional<TlsSettings> settings;
  Status status;
};

// Builds the settings for `client` and the normalised server URI: TLS 1.3 only
// at OpenSSL's security level 2, the client certificates of `client` (read from
// their resolved paths), the roots (its self-issued CA certificates, or the
// system trust store when there are none), the CRLs of its CA files, the server
// name (ServerCertName when present, even empty; otherwise the URI's host name),
// verification unless AllowInvalid is set (including the collector
// certificate's key usage, which must allow digital signatures when it is
// given), and the key log named by SSLKEYLOGFILE, set to mode 0600. When only
// the key log fails, the settings come back whole, together with that error.
//
// When the server asks for a client certificate, entries whose key cannot sign
// with any of the signature algorithms the server accepts are passed over. Of
// the rest, the first (in pair order) is sent whose chain holds a certificate
// issued by one of the CAs the server names; when the server names none, or
// none matches, the first of the rest is sent and the server decides. When no
// entry is left, none is sent.
[[nodiscard]] TlsConfigResult ToTlsConfig(const TlsClient& client, const Uri& srvUri);

}  // namespace quorl::tls
