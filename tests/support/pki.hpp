#pragma once

// A throwaway public-key infrastructure for tests: a root CA, intermediates,
// server and client certificates, expired and self-signed ones, and a second
// CA that nothing trusts. Everything is made in memory with OpenSSL and written
// as PEM files into a directory the test owns. Failures throw
// std::runtime_error, which GoogleTest reports as a test failure.
//
//   quorl::test::ScopedTempDir dir;
//   quorl::test::Pki pki(dir.Path());                // root.crt, root.key
//   auto server = pki.Server("server");              // localhost, 127.0.0.1, ::1
//   auto client = pki.Client("client");
//   quorl::test::Pki other(dir.Path(), "evil-root"); // an untrusted CA

#include <memory>
#include <string>
#include <vector>

namespace quorl::test {

enum class KeyAlgo { EcP256, Rsa2048 };

// How a private key is written: PKCS #8 ("PRIVATE KEY"), the algorithm's own
// form (SEC 1 "EC PRIVATE KEY" or PKCS #1 "RSA PRIVATE KEY"), or encrypted
// PKCS #8 ("ENCRYPTED PRIVATE KEY", password "secret").
enum class KeyFormat { Pkcs8, Traditional, EncryptedPkcs8 };

enum class Usage { Server, Client, Any };

struct CertOptions {
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  bool isCa = false;
  // When false the certificate has no basic-constraints extension at all, which
  // makes it an end-entity certificate even when it is self-signed.
  bool basicConstraints = true;
  bool expired = false;
  // Valid from a day after it is made; wins over `expired`.
  bool notYetValid = false;
  Usage usage = Usage::Any;
  KeyAlgo keyAlgo = KeyAlgo::EcP256;
  // Zero picks the next serial number of the Pki; any other value, negative
  // ones included, is used as given.
  long serial = 0;
};

struct PkiMaterial;  // the parsed certificate and key, for issuing

// One certificate with its key, in memory and on disk.
struct Identity {
  std::string name;
  std::string certPath;   // <dir>/<name>.crt: this certificate alone
  std::string keyPath;    // <dir>/<name>.key: the key as PKCS #8, mode 0600
  std::string chainPath;  // <dir>/<name>-chain.crt: this certificate, then its issuers up to, not including, the root
  std::string certPem;
  std::string keyPem;     // PKCS #8
  std::string chainPem;
  std::string certDer;    // the DER bytes of the certificate
  std::shared_ptr<const PkiMaterial> material;

  // The key written in `format`.
  [[nodiscard]] std::string KeyPem(KeyFormat format) const;
};

class Pki {
 public:
  // Makes a self-signed root CA called `rootName` and writes it into `dir`.
  explicit Pki(std::string dir, const std::string& rootName = "root");

  [[nodiscard]] const Identity& Root() const { return root_; }
  [[nodiscard]] const std::string& Dir() const { return dir_; }

  // A CA certificate issued by `issuer` (the root when null).
  Identity Intermediate(const std::string& name, const Identity* issuer = nullptr);

  // A server certificate for the given names, issued by `issuer` (the root when null).
  Identity Server(const std::string& name, std::vector<std::string> dnsNames = {"localhost"},
                  std::vector<std::string> ipAddresses = {"127.0.0.1", "::1"},
                  const Identity* issuer = nullptr);

  // A client certificate issued by `issuer` (the root when null).
  Identity Client(const std::string& name, const Identity* issuer = nullptr);

  // Any certificate, issued by `issuer` (the root when null).
  Identity Issue(const std::string& name, const CertOptions& options, const Identity* issuer = nullptr);

  // A certificate signed with its own key (issuer == subject).
  Identity SelfSigned(const std::string& name, const CertOptions& options);

 private:
  Identity make(const std::string& name, const CertOptions& options, const Identity* issuer);

  std::string dir_;
  long nextSerial_ = 1;
  Identity root_;
};

}  // namespace quorl::test
