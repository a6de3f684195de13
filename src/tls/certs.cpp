#include "tls/certs.hpp"

#include <openssl/crypto.h>
#include <openssl/decoder.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/text.hpp"
#include "tls/pem.hpp"
#include "common/resolve_path.hpp"
#include "common/safe_file.hpp"

namespace quorl::tls {

namespace {

// PEM files hold a handful of certificates; the cap keeps a path that names a
// huge file from exhausting memory on its own.
constexpr std::size_t kMaxPemFile = 16 * 1024 * 1024;

using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, OpenSslDeleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, OpenSslDeleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;

// Appends the whole content of the file at `path` to `buffer` and takes its size
// from `budget`. The file's owner and mode must pass `guard`; they are given back
// in `seen` when it is not null.
Status AppendFile(const std::string& path, std::string& buffer, TlsFilesBudget& budget, FileGuard guard,
                  FileOwnership* seen = nullptr) {
  const std::size_t limit = std::min(kMaxPemFile, budget.left);
  const std::size_t before = buffer.size();
  if (Status s = AppendFileContent(path, limit, buffer, guard, seen); !s) {
    if (s.error().Code() != EFBIG) return s;
    if (limit == kMaxPemFile) return Error("read " + path + ": file too large for a PEM file (more than 16 MiB)", EFBIG);
    return Error("read " + path + ": certificate, key and CA files together larger than " +
                     std::to_string(budget.total) + " bytes",
                 EFBIG);
  }
  budget.left -= buffer.size() - before;
  return OkStatus();
}

// Wipes a buffer that may hold key bytes when it goes out of scope, on every
// way out.
class CleansedOnExit {
 public:
  explicit CleansedOnExit(std::string& s) : s_(s) {}
  ~CleansedOnExit() { WipeStorage(s_); }
  CleansedOnExit(const CleansedOnExit&) = delete;
  CleansedOnExit& operator=(const CleansedOnExit&) = delete;

 private:
  std::string& s_;
};

// Parses one DER object with `d2i`, a parser of OpenSSL's d2i_ shape; `what`
// names it in errors.
template <class Ptr, auto D2i>
Result<Ptr> ParseDer(const std::string& der, const std::string& what) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Ptr object(D2i(nullptr, &p, static_cast<long>(der.size())));
  if (!object) return TakeOpenSslError(what + ": malformed DER encoding");
  // The DER parser stops after the object; bytes after it mean the block was
  // not one object.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error(what + ": trailing data after the DER encoding");
  }
  return object;
}

Result<X509Ptr> ParseCertificate(const std::string& der) { return ParseDer<X509Ptr, d2i_X509>(der, "certificate"); }

// Parses a DER private key of the given structure ("PrivateKeyInfo" for PKCS #8,
// "type-specific" for SEC 1 and PKCS #1) and key type (null: any).
Result<EvpPkeyPtr> ParseKey(const std::string& der, const char* structure, const char* keyType) {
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

Result<EvpPkeyPtr> ParseKeyBlock(const std::string& type, const std::string& der) {
  if (type == "PRIVATE KEY") return ParseKey(der, "PrivateKeyInfo", nullptr);
  if (type == "EC PRIVATE KEY") return ParseKey(der, "type-specific", "EC");
  return ParseKey(der, "type-specific", "RSA");
}

bool IsKeyType(const std::string& type) {
  return type == "PRIVATE KEY" || type == "EC PRIVATE KEY" || type == "RSA PRIVATE KEY";
}

// Another owner of `cert`, which its first owner keeps as well.
Result<X509Ptr> Share(X509* cert) {
  if (X509_up_ref(cert) != 1) return TakeOpenSslError("certificate: cannot take a reference");
  return X509Ptr(cert);
}

// A certificate time as "2026-01-31 23:59:59 UTC".
std::string UtcText(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable time";
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(text, n);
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

namespace {

// Reads a pair's certificate file, and its key file when one is named, into
// `buffer`, resolving both paths in `pair`. Gives where the certificate file's
// text ends in the buffer.
Result<std::size_t> ReadPairFiles(TlsCertPair& pair, std::string& buffer, TlsFilesBudget& budget,
                                  FileOwnership& certOwnership) {
  if (Status s = ResolvePath(pair.Certificate); !s) return s.error();
  // The certificate file may hold the key too; whether others may read it
  // is known only once a key block is met in it.
  if (Status s = AppendFile(pair.Certificate, buffer, budget, FileGuard::Trusted, &certOwnership); !s) {
    return s.error();
  }
  // A certificate file without a final line break would otherwise glue its
  // last END line to the key file's first BEGIN line. The room is made by
  // hand, so that growing cannot leave a copy of a key behind.
  ReserveWiping(buffer, buffer.size() + 1);
  buffer.push_back('\n');
  const std::size_t certEnd = buffer.size();
  if (pair.Key && !pair.Key->empty()) {
    if (Status s = ResolvePath(*pair.Key); !s) return s.error();
    if (Status s = AppendFile(*pair.Key, buffer, budget, FileGuard::Secret); !s) return s.error();
  }
  return certEnd;
}

// What the blocks of one pair's files hold: its certificates in the order met,
// of which the last that is not a CA certificate is the leaf, and its key.
// Self-issued CA certificates are also taken as roots.
class PairBlocks {
 public:
  PairBlocks(const TlsCertPair& pair, std::size_t certEnd, const FileOwnership& certOwnership,
             std::vector<X509Ptr>& roots)
      : pair_(pair), certEnd_(certEnd), certOwnership_(certOwnership), roots_(roots) {}

  Status Take(PemBlock& block) {
    // A key block's DER is the key itself.
    const CleansedOnExit cleanseBlock(block.bytes);
    const std::string type = AsciiUppered(block.type);
    if (type == "CERTIFICATE") return TakeCertificate(block);
    if (!IsKeyType(type)) return OkStatus();
    if (block.begin < certEnd_) {
      if (Status s = CheckOwnership(pair_.Certificate, certOwnership_, FileGuard::Secret); !s) return s;
    }
    auto parsed = ParseKeyBlock(type, block.bytes);
    if (!parsed) return parsed.error();
    key_ = std::move(*parsed);
    keyInKeyFile_ = block.begin >= certEnd_;
    return OkStatus();
  }

  // The client certificate the pair makes, when it holds a leaf and a key.
  std::optional<ClientCert> Finish() {
    if (!leafAt_ || !key_) return std::nullopt;
    ClientCert entry;
    entry.leaf = std::move(certs_[*leafAt_]);
    entry.key = std::move(key_);
    entry.leafFile = leafInKeyFile_ ? *pair_.Key : pair_.Certificate;
    entry.keyFile = keyInKeyFile_ ? *pair_.Key : pair_.Certificate;
    for (X509Ptr& cert : certs_) {
      if (cert) entry.others.push_back(std::move(cert));
    }
    return entry;
  }

 private:
  Status TakeCertificate(const PemBlock& block) {
    auto cert = ParseCertificate(block.bytes);
    if (!cert) return cert.error();
    if (!IsCaCertificate(cert->get())) {
      leafAt_ = certs_.size();
      leafInKeyFile_ = block.begin >= certEnd_;
    } else if (IsSelfIssued(cert->get())) {
      auto root = Share(cert->get());
      if (!root) return root.error();
      roots_.push_back(std::move(*root));
    }
    certs_.push_back(std::move(*cert));
    return OkStatus();
  }

  const TlsCertPair& pair_;
  std::size_t certEnd_;
  const FileOwnership& certOwnership_;
  std::vector<X509Ptr>& roots_;
  std::vector<X509Ptr> certs_;
  std::optional<std::size_t> leafAt_;
  EvpPkeyPtr key_;
  bool leafInKeyFile_ = false;
  bool keyInKeyFile_ = false;
};

}  // namespace

Result<LoadedCerts> getCerts(const TlsCommon& common, TlsFilesBudget& budget) {
  LoadedCerts out;
  // One buffer serves every pair; it is emptied before each. It holds the text
  // of key files, so it is cleansed when the loading ends, whichever way.
  std::string buffer;
  const CleansedOnExit cleanseBuffer(buffer);
  if (common.Certs) {
    const auto& pairs = *common.Certs;
    out.pairs.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (!pairs[i]) {
        return Error("certificate entry " + std::to_string(i) + " is null: each entry must name a certificate file");
      }
      TlsCertPair& pair = out.pairs.emplace_back(*pairs[i]);
      buffer.clear();
      FileOwnership certOwnership;
      const auto certEnd = ReadPairFiles(pair, buffer, budget, certOwnership);
      if (!certEnd) return certEnd.error();
      PairBlocks blocks(pair, *certEnd, certOwnership, out.roots);
      if (Status s = ForEachPemBlock(buffer, [&blocks](PemBlock& block) { return blocks.Take(block); }); !s) {
        return s.error();
      }
      if (auto entry = blocks.Finish()) out.certs.push_back(std::move(*entry));
    }
  }
  if (out.certs.empty()) return ErrNoCert;
  return out;
}

std::vector<std::string> CheckClientCerts(const std::vector<ClientCert>& certs) {
  std::vector<std::string> findings;
  for (const ClientCert& cert : certs) {
    const ASN1_TIME* notBefore = X509_get0_notBefore(cert.leaf.get());
    const ASN1_TIME* notAfter = X509_get0_notAfter(cert.leaf.get());
    const std::string dates = "it is valid from " + UtcText(notBefore) + " to " + UtcText(notAfter) + ".";
    // X509_cmp_current_time gives 0 for a time it cannot read; such a leaf is
    // left to the collector.
    if (X509_cmp_current_time(notAfter) < 0) {
      findings.push_back("The client certificate in '" + cert.leafFile + "' has expired: " + dates);
    } else if (X509_cmp_current_time(notBefore) > 0) {
      findings.push_back("The client certificate in '" + cert.leafFile + "' is not valid yet: " + dates);
    }
    if (X509_check_private_key(cert.leaf.get(), cert.key.get()) != 1) {
      findings.push_back("The private key in '" + cert.keyFile + "' does not belong to the client certificate in '" +
                         cert.leafFile + "'.");
    }
    ERR_clear_error();
  }
  return findings;
}

Result<std::vector<X509Ptr>> parseCaPems(const std::vector<std::string>& paths, TlsFilesBudget& budget,
                                         std::vector<X509CrlPtr>* crls) {
  // Every file is read before any is parsed, so a missing file is reported even
  // when an earlier file holds a bad block.
  std::string buffer;
  for (const std::string& configured : paths) {
    std::string path = configured;
    if (Status s = ResolvePath(path); !s) return s.error();
    if (Status s = AppendFile(path, buffer, budget, FileGuard::Trusted); !s) return s.error();
    buffer.push_back('\n');
  }
  // Blocks are parsed one at a time and only the roots are kept. A certificate
  // met again (a file named twice, a bundle that repeats itself) is not parsed
  // again: the list gets another reference to the one parsed before, so
  // repetition costs neither the parser's time nor its memory.
  std::vector<X509Ptr> roots;
  std::unordered_map<std::string, X509*> seen;  // DER to its root, or null when it is none
  std::unordered_set<std::string> seenCrls;     // the DER of every CRL met
  const Status decoded = ForEachPemBlock(buffer, [&roots, &seen, &seenCrls, crls](PemBlock& block) -> Status {
    if (block.type == "X509 CRL" && crls != nullptr) {
      if (seenCrls.contains(block.bytes)) return OkStatus();
      auto crl = ParseDer<X509CrlPtr, d2i_X509_CRL>(block.bytes, "CRL");
      if (!crl) return crl.error();
      crls->push_back(std::move(*crl));
      seenCrls.insert(std::move(block.bytes));
      return OkStatus();
    }
    if (block.type != "CERTIFICATE") return OkStatus();
    if (const auto it = seen.find(block.bytes); it != seen.end()) {
      if (it->second == nullptr) return OkStatus();
      auto root = Share(it->second);
      if (!root) return root.error();
      roots.push_back(std::move(*root));
      return OkStatus();
    }
    auto cert = ParseCertificate(block.bytes);
    if (!cert) return cert.error();
    X509* root = nullptr;
    if (IsCaCertificate(cert->get()) && IsSelfIssued(cert->get())) {
      root = cert->get();
      roots.push_back(std::move(*cert));
    }
    seen.emplace(std::move(block.bytes), root);
    return OkStatus();
  });
  if (!decoded) return decoded.error();
  return roots;
}

}  // namespace quorl::tls
