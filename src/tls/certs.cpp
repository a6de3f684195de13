#include "tls/certs.hpp"

#include <openssl/decoder.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "tls/pem.hpp"
#include "common/resolve_path.hpp"
#include "common/unique_fd.hpp"

namespace quorl::tls {

namespace {

// PEM files hold a handful of certificates; the cap keeps a path that names a
// device such as /dev/zero from exhausting memory.
constexpr std::size_t kMaxPemFile = 16 * 1024 * 1024;

using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, OpenSslDeleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, OpenSslDeleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;

// Appends the whole content of the file at `path` to `buffer`.
Status appendFile(const std::string& path, std::string& buffer) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return PathError("open", path, errno);
  std::size_t total = 0;
  char chunk[16384];
  while (true) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > kMaxPemFile) return Error("read " + path + ": file too large for a PEM file (more than 16 MiB)");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  if (fd.Close() != 0) return PathError("close", path, errno);
  return OkStatus();
}

std::string upperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

Result<X509Ptr> parseCertificate(const std::string& der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return TakeOpenSslError("certificate: malformed DER encoding");
  // The DER parser stops after the certificate; bytes after it mean the block
  // was not one certificate.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error("certificate: trailing data after the DER encoding");
  }
  return cert;
}

// Parses a DER private key of the given structure ("PrivateKeyInfo" for PKCS #8,
// "type-specific" for SEC 1 and PKCS #1) and key type (null: any).
Result<EvpPkeyPtr> parseKey(const std::string& der, const char* structure, const char* keyType) {
  ERR_clear_error();
  EVP_PKEY* raw = nullptr;
  DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx) return TakeOpenSslError("private key: no decoder available");
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  const int ok = OSSL_DECODER_from_data(ctx.get(), &data, &left);
  EvpPkeyPtr key(raw);
  if (ok != 1 || !key) return TakeOpenSslError("private key: malformed DER encoding");
  if (left != 0) return Error("private key: trailing data after the DER encoding");
  return key;
}

Result<EvpPkeyPtr> parseKeyBlock(const std::string& type, const std::string& der) {
  if (type == "PRIVATE KEY") return parseKey(der, "PrivateKeyInfo", nullptr);
  if (type == "EC PRIVATE KEY") return parseKey(der, "type-specific", "EC");
  return parseKey(der, "type-specific", "RSA");
}

bool isKeyType(const std::string& type) {
  return type == "PRIVATE KEY" || type == "EC PRIVATE KEY" || type == "RSA PRIVATE KEY";
}

}  // namespace

bool IsCaCertificate(X509* cert) {
  int critical = 0;
  BasicConstraintsPtr bc(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, &critical, nullptr)));
  return bc && bc->ca != 0;
}

bool IsSelfIssued(X509* cert) {
  const unsigned char* issuer = nullptr;
  const unsigned char* subject = nullptr;
  std::size_t issuerLen = 0;
  std::size_t subjectLen = 0;
  if (X509_NAME_get0_der(X509_get_issuer_name(cert), &issuer, &issuerLen) != 1 ||
      X509_NAME_get0_der(X509_get_subject_name(cert), &subject, &subjectLen) != 1) {
    return false;
  }
  return std::string_view(reinterpret_cast<const char*>(issuer), issuerLen) ==
         std::string_view(reinterpret_cast<const char*>(subject), subjectLen);
}

Result<LoadedCerts> getCerts(TlsCommon& common) {
  LoadedCerts out;
  // One buffer serves every pair; it is emptied before each.
  std::string buffer;
  if (common.Certs) {
    auto& pairs = *common.Certs;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (!pairs[i]) {
        return Error("certificate entry " + std::to_string(i) + " is null: each entry must name a certificate file");
      }
      TlsCertPair& pair = *pairs[i];
      buffer.clear();
      if (Status s = ResolvePath(pair.Certificate); !s) return s;
      if (Status s = appendFile(pair.Certificate, buffer); !s) return s;
      // A certificate file without a final line break would otherwise glue its
      // last END line to the key file's first BEGIN line.
      buffer.push_back('\n');
      if (pair.Key && !pair.Key->empty()) {
        if (Status s = ResolvePath(*pair.Key); !s) return s;
        if (Status s = appendFile(*pair.Key, buffer); !s) return s;
      }

      ClientCert entry;
      for (PemBlock& block : DecodePem(buffer)) {
        const std::string type = upperAscii(block.type);
        if (type == "CERTIFICATE") {
          auto cert = parseCertificate(block.bytes);
          if (!cert) return cert.error();
          entry.chain.push_back(std::move(block.bytes));
          if (IsCaCertificate(cert->get())) {
            if (IsSelfIssued(cert->get())) out.roots.push_back(std::move(*cert));
          } else {
            entry.leaf = std::move(*cert);
          }
        } else if (isKeyType(type)) {
          auto key = parseKeyBlock(type, block.bytes);
          if (!key) return key.error();
          entry.key = std::move(*key);
        }
      }
      if (entry.leaf && entry.key) out.certs.push_back(std::move(entry));
    }
  }
  if (out.certs.empty()) return ErrNoCert;
  return out;
}

Result<std::vector<X509Ptr>> parseCaPems(const std::vector<std::string>& paths) {
  // Every file is read before any is parsed, so a missing file is reported even
  // when an earlier file holds a bad block.
  std::string buffer;
  for (const std::string& configured : paths) {
    std::string path = configured;
    if (Status s = ResolvePath(path); !s) return s;
    if (Status s = appendFile(path, buffer); !s) return s;
    buffer.push_back('\n');
  }
  std::vector<X509Ptr> roots;
  for (const PemBlock& block : DecodePem(buffer)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = parseCertificate(block.bytes);
    if (!cert) return cert.error();
    if (IsCaCertificate(cert->get()) && IsSelfIssued(cert->get())) roots.push_back(std::move(*cert));
  }
  return roots;
}

}  // namespace quorl::tls
