/*
 * Makes X.509 certificates and keys with OpenSSL for tests and writes them as PEM files into one
 * directory. The public calls only fill in options and choose an issuer; make does the building,
 * signing and writing. Issuers must exist first, because their certificate and key sign the new
 * one, and a null issuer means the root in Issue but self-signed in make. Failed OpenSSL calls are
 * turned into a std::runtime_error by fail.
 */
#include "support/pki.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <stdexcept>
#include <utility>

#include "support/test_support.hpp"
#include "tls/openssl_handles.hpp"

namespace quorl::test {

using tls::Asn1IntegerPtr;
using tls::BioPtr;
using tls::EvpPkeyPtr;
using tls::X509ExtensionPtr;
using tls::X509Ptr;

// Shared by the copies of an Identity, so a copied issuer can still sign.
struct PkiMaterial {
  X509Ptr cert;
  EvpPkeyPtr key;
  bool selfSigned = false;
};

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::string text = "pki: " + what;
  // Reports the earliest queued OpenSSL error; the queue is then cleared so that leftovers are not
  // blamed on a later failure.
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  throw std::runtime_error(text);
}

EvpPkeyPtr generateKey(KeyAlgo algo) {
  EVP_PKEY* key = nullptr;
  if (algo == KeyAlgo::Rsa2048) {
    // The bit count travels through a variadic argument that is read as size_t, so a plain int
    // would have the wrong type.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  }
  if (key == nullptr) fail("key generation");
  return EvpPkeyPtr(key);
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before the caller
  // frees the BIO.
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

BioPtr memBio() {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("BIO_new");
  return bio;
}

std::string certToPem(X509* cert) {
  BioPtr bio = memBio();
  if (PEM_write_bio_X509(bio.get(), cert) != 1) fail("PEM_write_bio_X509");
  return drain(bio.get());
}

std::string certToDer(X509* cert) {
  // A null pointer makes i2d_X509 allocate the buffer, which must then be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) fail("i2d_X509");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context is where "hash" finds the subject's public key and "keyid" the issuer's key
  // identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) fail("extension " + value);
  // X509_add_ext stores a copy, so ext still frees its own; -1 appends at the end.
  if (X509_add_ext(cert, ext.get(), -1) != 1) fail("X509_add_ext");
}

std::string joinSans(const CertOptions& options) {
  std::string sans;
  for (const auto& dns : options.dnsNames) sans += (sans.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : options.ipAddresses) sans += (sans.empty() ? "IP:" : ",IP:") + ip;
  return sans;
}

void writePrivate(const std::string& path, const std::string& content) {
  WriteFile(path, content);
  ::chmod(path.c_str(), 0600);
}

}  // namespace

std::string Identity::KeyPem(KeyFormat format) const {
  BioPtr bio = memBio();
  EVP_PKEY* key = material->key.get();
  // Stays 0 for a format the switch does not handle, which ends in fail.
  int ok = 0;
  switch (format) {
    case KeyFormat::Pkcs8:
      ok = PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyFormat::Traditional:
      ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyFormat::EncryptedPkcs8: {
      static char password[] = "secret";
      // The length leaves out the terminating null, which is not part of the password.
      ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), password, sizeof password - 1,
                                         nullptr, nullptr);
      break;
    }
  }
  if (ok != 1) fail("writing key");
  return drain(bio.get());
}

Pki::Pki(std::string dir, const std::string& rootName) : dir_(std::move(dir)) {
  CertOptions options;
  options.isCa = true;
  root_ = make(rootName, options, nullptr);
}

Identity Pki::Intermediate(const std::string& name, const Identity* issuer) {
  CertOptions options;
  options.isCa = true;
  return Issue(name, options, issuer);
}

Identity Pki::Server(const std::string& name, std::vector<std::string> dnsNames,
                     std::vector<std::string> ipAddresses, const Identity* issuer) {
  CertOptions options;
  options.dnsNames = std::move(dnsNames);
  options.ipAddresses = std::move(ipAddresses);
  options.usage = Usage::Server;
  return Issue(name, options, issuer);
}

Identity Pki::Client(const std::string& name, const Identity* issuer) {
  CertOptions options;
  options.usage = Usage::Client;
  return Issue(name, options, issuer);
}

Identity Pki::Issue(const std::string& name, const CertOptions& options, const Identity* issuer) {
  return make(name, options, issuer != nullptr ? issuer : &root_);
}

// Calls make directly, since Issue would replace the null issuer with the root.
Identity Pki::SelfSigned(const std::string& name, const CertOptions& options) {
  return make(name, options, nullptr);
}

Identity Pki::make(const std::string& name, const CertOptions& options, const Identity* issuer) {
  auto material = std::make_shared<PkiMaterial>();
  material->key = generateKey(options.keyAlgo);
  material->selfSigned = issuer == nullptr;
  material->cert.reset(X509_new());
  X509* cert = material->cert.get();
  if (cert == nullptr) fail("X509_new");

  if (X509_set_version(cert, X509_VERSION_3) != 1) fail("X509_set_version");
  // Serial 0 asks for the next number; an explicit serial does not advance the counter.
  const long serial = options.serial != 0 ? options.serial : nextSerial_++;
  Asn1IntegerPtr serialInt(ASN1_INTEGER_new());
  if (!serialInt || ASN1_INTEGER_set_int64(serialInt.get(), serial) != 1 ||
      X509_set_serialNumber(cert, serialInt.get()) != 1) {
    fail("serial number");
  }

  const long day = 24L * 60 * 60;
  // Offsets from now, in seconds: normally -1 to +365 days, expired -3 to -1, not yet valid +1 to
  // +365. With both flags set, not yet valid wins.
  const long notBefore = options.notYetValid ? day : options.expired ? -3 * day : -day;
  const long notAfter = options.expired && !options.notYetValid ? -day : 365 * day;
  if (X509_gmtime_adj(X509_getm_notBefore(cert), notBefore) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert), notAfter) == nullptr) {
    fail("validity");
  }

  X509_NAME* subject = X509_get_subject_name(cert);
  if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("QUORL Test PKI"), -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) != 1) {
    fail("subject name");
  }
  // A self-signed certificate is its own issuer, so its subject must be filled in before the
  // issuer name is copied from it.
  X509* issuerCert = issuer != nullptr ? issuer->material->cert.get() : cert;
  EVP_PKEY* issuerKey = issuer != nullptr ? issuer->material->key.get() : material->key.get();
  if (X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) != 1) fail("issuer name");
  // Must come before the subject key identifier, which is a hash of this key.
  if (X509_set_pubkey(cert, material->key.get()) != 1) fail("X509_set_pubkey");

  if (options.basicConstraints) {
    addExtension(cert, issuerCert, NID_basic_constraints, options.isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
  }
  addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  // "always" makes this fail if the issuer's certificate has no subject key identifier to copy.
  if (issuer != nullptr) addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (options.isCa) {
    addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    // Key encipherment is for RSA key exchange; an EC key only signs here.
    const bool rsa = options.keyAlgo == KeyAlgo::Rsa2048;
    addExtension(cert, issuerCert, NID_key_usage,
                 rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature");
    switch (options.usage) {
      case Usage::Server: addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth"); break;
      case Usage::Client: addExtension(cert, issuerCert, NID_ext_key_usage, "clientAuth"); break;
      case Usage::Any: addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth"); break;
    }
  }
  if (const std::string sans = joinSans(options); !sans.empty()) {
    addExtension(cert, issuerCert, NID_subject_alt_name, sans);
  }
  // The signature covers the extensions, so nothing may be added after this. The call returns the
  // signature's size, hence the test for <= 0.
  if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0) fail("X509_sign");

  Identity id;
  id.name = name;
  id.certPath = dir_ + "/" + name + ".crt";
  id.keyPath = dir_ + "/" + name + ".key";
  id.chainPath = dir_ + "/" + name + "-chain.crt";
  id.certPem = certToPem(cert);
  id.certDer = certToDer(cert);
  id.chainPem = id.certPem;
  if (issuer != nullptr && !issuer->material->selfSigned) id.chainPem += issuer->chainPem;
  // KeyPem reads the key through material, so this has to be set before the next line.
  id.material = material;
  id.keyPem = id.KeyPem(KeyFormat::Pkcs8);
  WriteFile(id.certPath, id.certPem);
  WriteFile(id.chainPath, id.chainPem);
  writePrivate(id.keyPath, id.keyPem);
  return id;
}

}  // namespace quorl::test
