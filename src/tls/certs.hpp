#pragma once

// Loading the agent's client certificates and keys, and the CA certificates it
// trusts, from PEM files. Internal to the TLS code: the session settings are
// built from what these return.

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tls/openssl_handles.hpp"
#include "tls/types.hpp"

namespace quorl::tls {

// One client certificate the agent can present, in the order the handshake
// sends it.
struct ClientCert {
  // The last certificate of the pair that is not a CA certificate, sent first
  // even when the file listed a CA certificate before it, because the peer takes
  // the first certificate as the one the handshake signature belongs to.
  X509Ptr leaf;
  // The key of the last private key block of the pair.
  EvpPkeyPtr key;
  // The pair's other certificates, CA certificates included, in the order met
  // (certificate file first, then key file), sent after the leaf.
  std::vector<X509Ptr> others;
  // The resolved paths of the files the leaf and the key were read from (the
  // pair's certificate file or its key file), for messages.
  std::string leafFile;
  std::string keyFile;
};

// What an operator should hear about the client certificates before they are
// used: a leaf outside its validity period, naming its file and its dates, and
// a key that does not belong to its leaf, naming both files. One text per
// finding, in pair order; none when all is well. The collector decides what
// to do with such a certificate, so these are no errors.
[[nodiscard]] std::vector<std::string> CheckClientCerts(const std::vector<ClientCert>& certs);

// What the certificate, key and CA files of one run may hold together. Each
// file is also capped on its own, but a configuration can name one large file
// many times; the budget bounds the memory such a list can take.
struct TlsFilesBudget {
  static constexpr std::size_t kDefaultBytes = std::size_t{64} << 20;
  explicit TlsFilesBudget(std::size_t bytes = kDefaultBytes) : total(bytes), left(bytes) {}
  std::size_t total;
  std::size_t left;
};

struct LoadedCerts {
  std::vector<ClientCert> certs;   // one per usable pair, in pair order
  std::vector<X509Ptr> roots;      // self-issued CA certificates met in the pair files
  std::vector<TlsCertPair> pairs;  // every pair read, its paths in resolved form
};

// Reads every pair of `common.Certs`: the certificate file, a newline, then the
// key file when one is named. Each path is resolved; the pairs come back in
// `pairs` with their resolved paths, and `common` is not changed. A pair
// without both a leaf and a key yields no entry; when no pair yields one, the
// result is ErrNoCert. A null pair, a file
// that cannot be read and a certificate or key block that does not parse end
// the operation with that error. The files' bytes are taken from `budget`; the
// file that would exceed it ends the operation with an error naming it.
//
// Every file must be owned by root or the effective user and writable by no one
// else (FileGuard::Trusted); a key file, and a certificate file in which a
// private key block is met, must also be unreadable by others
// (FileGuard::Secret), which is checked before the key is parsed. The buffers
// that held a key's text or DER are cleansed before they are freed.
[[nodiscard]] Result<LoadedCerts> getCerts(const TlsCommon& common, TlsFilesBudget& budget);

// Reads the CA files at `paths` (resolved copies; the list is not changed) and
// returns their self-issued CA certificates in order. Only blocks typed exactly
// "CERTIFICATE" are looked at, and "X509 CRL" when `crls` is not null; every one
// of them must parse. The CRLs are appended to `crls` in order, each distinct
// one once. The files' bytes are taken from `budget`, as for getCerts, and each
// file must be owned by root or the effective user and writable by no one else
// (FileGuard::Trusted).
[[nodiscard]] Result<std::vector<X509Ptr>> parseCaPems(const std::vector<std::string>& paths, TlsFilesBudget& budget,
                                                       std::vector<X509CrlPtr>* crls = nullptr);

// Whether the basic-constraints extension of `cert` has the CA flag set. A
// certificate without the extension is never a CA, even when self-signed.
[[nodiscard]] bool IsCaCertificate(X509* cert);

// Whether the issuer name of `cert` equals its subject name byte for byte.
[[nodiscard]] bool IsSelfIssued(X509* cert);

}  // namespace quorl::tls
