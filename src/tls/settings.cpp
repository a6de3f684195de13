#include "tls/settings.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tls/certs.hpp"
#include "tls/openssl_handles.hpp"
#include "common/io.hpp"
#include "common/quote.hpp"
#include "common/resolve_path.hpp"
#include "common/safe_file.hpp"
#include "common/unique_fd.hpp"

namespace quorl::tls {

namespace {

// What the OpenSSL callbacks need. The context owns it through its ex_data slot,
// so it lives exactly as long as the context, which connections keep alive
// through their own references even after the settings are gone.
struct ContextState {
  std::vector<ClientCert> certs;
  UniqueFd keylog;
  std::string keylogPath;  // resolved; empty without a key log
};

void FreeContextState(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                      void* /*argp*/) {
  delete static_cast<ContextState*>(ptr);
}

int ContextStateIndex() {
  static const int index =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, FreeContextState);
  return index;
}

ContextState* StateOf(const SSL_CTX* ctx) {
  return static_cast<ContextState*>(SSL_CTX_get_ex_data(ctx, ContextStateIndex()));
}

std::string NameDer(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t len = 0;
  if (X509_NAME_get0_der(name, &der, &len) != 1) return {};
  return std::string(reinterpret_cast<const char*>(der), len);
}

// Whether a certificate of the pair was issued by one of the CAs the server
// names, comparing the names' encodings byte for byte.
bool AcceptedBy(const ClientCert& cert, const STACK_OF(X509_NAME) * authorities) {
  for (int i = 0; i < sk_X509_NAME_num(authorities); ++i) {
    const std::string ca = NameDer(sk_X509_NAME_value(authorities, i));
    if (NameDer(X509_get_issuer_name(cert.leaf.get())) == ca) return true;
    for (const X509Ptr& other : cert.others) {
      if (NameDer(X509_get_issuer_name(other.get())) == ca) return true;
    }
  }
  return false;
}

struct StackFree {
  void operator()(STACK_OF(X509) * chain) const { sk_X509_free(chain); }
};
// A stack that borrows its certificates: freeing it leaves them alone.
using BorrowedChain = std::unique_ptr<STACK_OF(X509), StackFree>;

BorrowedChain BorrowChain(const ClientCert& cert) {
  BorrowedChain chain(sk_X509_new_null());
  if (!chain) return nullptr;
  for (const X509Ptr& other : cert.others) {
    if (sk_X509_push(chain.get(), other.get()) <= 0) return nullptr;
  }
  return chain;
}

// Whether the pair's key can sign the handshake with one of the signature
// algorithms the server's request allows (an RSA key, say, when the server takes
// ECDSA only). OpenSSL would refuse to send such a pair, failing the handshake.
bool CanSignFor(SSL* ssl, const ClientCert& cert) {
  const BorrowedChain chain = BorrowChain(cert);
  if (!chain) return false;
  const int flags = SSL_check_chain(ssl, cert.leaf.get(), cert.key.get(), chain.get());
  ERR_clear_error();
  return (flags & CERT_PKEY_VALID) != 0;
}

// Called when the server asks for a client certificate.
int SelectClientCert(SSL* ssl, void* arg) {
  const auto* state = static_cast<const ContextState*>(arg);
  if (state == nullptr) return 1;
  std::vector<const ClientCert*> usable;
  for (const ClientCert& cert : state->certs) {
    if (CanSignFor(ssl, cert)) usable.push_back(&cert);
  }
  // With nothing that could sign, no certificate goes out and the server decides.
  if (usable.empty()) return 1;
  const ClientCert* chosen = usable.front();
  const STACK_OF(X509_NAME)* authorities = SSL_get0_peer_CA_list(ssl);
  if (authorities != nullptr && sk_X509_NAME_num(authorities) > 0) {
    for (const ClientCert* cert : usable) {
      if (AcceptedBy(*cert, authorities)) {
        chosen = cert;
        break;
      }
    }
  }
  if (SSL_use_certificate(ssl, chosen->leaf.get()) != 1 || SSL_use_PrivateKey(ssl, chosen->key.get()) != 1) {
    return 0;
  }
  // SSL_set1_chain takes its own references, so the stack only borrows.
  const BorrowedChain chain = BorrowChain(*chosen);
  return chain && SSL_set1_chain(ssl, chain.get()) == 1 ? 1 : 0;
}

// Each line is written with one unbuffered write, so the secrets of a handshake
// are in the file even if the process ends right after it.
void WriteKeyLog(const SSL* ssl, const char* line) {
  const ContextState* state = StateOf(SSL_get_SSL_CTX(ssl));
  if (state == nullptr || !state->keylog.Valid()) return;
  std::string text = line;
  text.push_back('\n');
  // A key log is a debugging aid; a failed write must not break the connection.
  (void)WriteAll(state->keylog.get(), text);
}

// Refuses a collector whose certificate's key usage leaves out digitalSignature:
// in TLS 1.3 the server proves its key with a signature, which such a
// certificate does not allow (RFC 8446, section 4.4.2.2). OpenSSL does not check
// this for a server it connects to. The check runs only while nothing else has
// failed, so a chain refused for another reason keeps that reason's text.
int VerifyServerCertificate(int ok, X509_STORE_CTX* store) {
  if (ok != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return ok;
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  // Without a key-usage extension every usage is allowed, and all bits are set.
  if (leaf != nullptr && (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) == 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE);
    return 0;
  }
  return ok;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

void TlsSettings::ContextFree::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

bool TlsSettings::KeyLogActive() const {
  const ContextState* state = ctx_ ? StateOf(ctx_.get()) : nullptr;
  return state != nullptr && state->keylog.Valid();
}

const std::string& TlsSettings::KeyLogPath() const {
  static const std::string none;
  const ContextState* state = ctx_ ? StateOf(ctx_.get()) : nullptr;
  return state != nullptr ? state->keylogPath : none;
}

std::size_t TlsSettings::ClientCertCount() const {
  const ContextState* state = ctx_ ? StateOf(ctx_.get()) : nullptr;
  return state != nullptr ? state->certs.size() : 0;
}

Status TlsSettings::PrepareConnection(ssl_st* ssl, const std::string& name) const {
  // SNI and certificates carry host names in ASCII only, internationalised ones
  // as their A-labels ("xn--..."). A name in another encoding would go out in
  // SNI as it stands, telling anyone on the path a name no certificate holds.
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return Error("tls: the server name " + QuoteText(name) +
                 " is not ASCII: write an internationalised name as its A-label (xn--...)");
  }
  std::string host = name;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // "name." is the fully qualified spelling of "name": the same host. Neither
  // SNI nor certificates carry the root's dot, so it goes before both, and
  // before the test for an address, so that "127.0.0.1." is one too.
  if (!host.empty() && host.back() == '.') host.pop_back();
  const bool ip = IsIpLiteral(host);
  ERR_clear_error();
  // Server Name Indication carries DNS names only; an address is never sent.
  if (!ip && !host.empty() && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return TakeOpenSslError("tls: cannot set the server name " + host);
  }
  // The connection inherits the context's verification mode; without
  // verification there is no name to check either.
  if (skipVerify_) return OkStatus();
  // Without a name, any certificate from a trusted CA would pass; refuse rather
  // than connect to whoever answers.
  if (host.empty()) return Error("tls: no server name to verify the server certificate against");
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return TakeOpenSslError("tls: cannot check the server address " + host);
    }
    return OkStatus();
  }
  // Names are matched against the DNS entries of the subject alternative names
  // only, with whole-label wildcards, as current TLS clients do.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return TakeOpenSslError("tls: cannot check the server name " + host);
  return OkStatus();
}

namespace {

// The store of whom the collector's certificate may chain to: the self-issued
// CA certificates among the pair files and the CA files, or the system store
// when there are none; with the CRLs of the CA files, checked once any is
// present. Gives how many roots were taken.
Result<std::size_t> SetUpTrust(SSL_CTX* ctx, const TlsClient& client, std::vector<X509Ptr> trusted,
                               TlsFilesBudget& budget) {
  std::vector<X509CrlPtr> crls;
  if (client.CACerts && !client.CACerts->empty()) {
    auto caRoots = parseCaPems(*client.CACerts, budget, &crls);
    if (!caRoots) return caRoots.error();
    for (X509Ptr& root : *caRoots) trusted.push_back(std::move(root));
  }
  X509StorePtr roots(X509_STORE_new());
  if (!roots) return TakeOpenSslError("tls: cannot create a certificate store");
  if (!trusted.empty()) {
    for (const X509Ptr& root : trusted) {
      if (X509_STORE_add_cert(roots.get(), root.get()) != 1) {
        return TakeOpenSslError("tls: cannot add a root certificate");
      }
    }
  } else if (X509_STORE_set_default_paths(roots.get()) != 1) {
    return TakeOpenSslError("tls: cannot load the system trust store");
  }
  // CRLs are how an operator withdraws one collector certificate without
  // replacing its CA. Only the collector's own certificate is checked, against
  // the CRLs of its issuer: checking the CAs above it too would take a current
  // CRL from every CA of the chain, roots included, and a CA that is no longer
  // trusted is taken out of the CA files instead. Once a CRL is present,
  // checking fails closed: a certificate whose issuer has no CRL here ("unable
  // to get certificate CRL"), and a CRL past its next update ("CRL has
  // expired"), fail the handshake, since an old or missing list cannot tell a
  // revoked certificate from a good one. Without any CRL nothing changes.
  for (const X509CrlPtr& crl : crls) {
    if (X509_STORE_add_crl(roots.get(), crl.get()) != 1) return TakeOpenSslError("tls: cannot add a CRL");
  }
  if (!crls.empty() && X509_STORE_set_flags(roots.get(), X509_V_FLAG_CRL_CHECK) != 1) {
    return TakeOpenSslError("tls: cannot switch on CRL checks");
  }
  SSL_CTX_set_cert_store(ctx, roots.release());
  return trusted.size();
}

// Every connection made from the context verifies the server unless the
// configuration switches verification off; the name it checks is set per
// connection by PrepareConnection.
void SetUpVerification(SSL_CTX* ctx, bool allowInvalid) {
  if (allowInvalid) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyServerCertificate);
  }
}

// The key log named by SSLKEYLOGFILE, when it is set.
Status SetUpKeyLog(SSL_CTX* ctx, ContextState& state) {
  const char* keylog = std::getenv("SSLKEYLOGFILE");
  if (keylog == nullptr) return OkStatus();
  std::string path = keylog;
  if (Status s = ResolvePath(path); !s) return s;
  // A link, a special file or another user's file at the path is refused,
  // never followed, waited on or emptied.
  auto fd = OpenForWrite(path, WriteMode::Truncate);
  if (!fd) return fd.error();
  // Secrets: the file is readable by its owner only, also when it existed
  // with wider permissions; it is the agent's own, as the open checked.
  if (::fchmod(fd->get(), 0600) != 0) return PathError("chmod", path, errno);
  state.keylog = std::move(*fd);
  state.keylogPath = std::move(path);
  SSL_CTX_set_keylog_callback(ctx, WriteKeyLog);
  return OkStatus();
}

}  // namespace

TlsConfigResult ToTlsConfig(const TlsClient& client, const Uri& srvUri) {
  ERR_clear_error();
  TlsSettings settings;
  settings.ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!settings.ctx_) return {std::nullopt, TakeOpenSslError("tls: cannot create a TLS context")};
  SSL_CTX* ctx = settings.ctx_.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return {std::nullopt, TakeOpenSslError("tls: cannot require TLS 1.3")};
  }
  // Level 2 refuses keys under 112 bits of strength (RSA below 2048 bits) and
  // SHA-1 signatures, in the collector's chain and in the agent's own. It is
  // set here, after the context took its defaults from the OpenSSL
  // configuration, so that an OPENSSL_CONF asking for a lower level cannot lower it.
  SSL_CTX_set_security_level(ctx, 2);
  auto* state = new ContextState();
  if (SSL_CTX_set_ex_data(ctx, ContextStateIndex(), state) != 1) {
    delete state;
    return {std::nullopt, TakeOpenSslError("tls: cannot attach state to the TLS context")};
  }

  // The certificate, key and CA files share one budget for the whole run.
  TlsFilesBudget budget;
  auto loaded = getCerts(client, budget);
  if (!loaded) return {std::nullopt, loaded.error()};
  state->certs = std::move(loaded->certs);
  settings.certificateWarnings_ = CheckClientCerts(state->certs);
  SSL_CTX_set_cert_cb(ctx, SelectClientCert, state);

  auto roots = SetUpTrust(ctx, client, std::move(loaded->roots), budget);
  if (!roots) return {std::nullopt, roots.error()};
  settings.rootCount_ = *roots;
  settings.skipVerify_ = client.AllowInvalid;
  SetUpVerification(ctx, client.AllowInvalid);
  settings.serverName_ = client.ServerCertName ? *client.ServerCertName : srvUri.Hostname();

  Status keyLog = SetUpKeyLog(ctx, *state);
  return {std::move(settings), std::move(keyLog)};
}

}  // namespace quorl::tls
