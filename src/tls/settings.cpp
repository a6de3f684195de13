#include "tls/settings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "tls/certs.hpp"
#include "tls/openssl_handles.hpp"
#include "common/io.hpp"
#include "common/resolve_path.hpp"
#include "common/safe_file.hpp"
#include "common/unique_fd.hpp"

namespace quorl::tls {

namespace {

// One client certificate as the handshake presents it.
struct Presentable {
  X509Ptr leaf;
  EvpPkeyPtr key;
  std::vector<X509Ptr> others;           // the rest of the pair's certificates, in the order met
  std::vector<std::string> issuerNames;  // DER issuer name of every certificate of the pair
};

// What the OpenSSL callbacks need. The context owns it through its ex_data slot,
// so it lives exactly as long as the context, which connections keep alive
// through their own references even after the settings are gone.
struct ContextState {
  std::vector<Presentable> certs;
  UniqueFd keylog;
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

// Splits a loaded pair into the end-entity certificate sent first and the other
// certificates sent after it. The leaf goes first even when the file listed a CA
// certificate before it, because the peer takes the first certificate as the one
// the handshake signature belongs to.
Result<Presentable> MakePresentable(ClientCert& entry) {
  Presentable p;
  p.key = std::move(entry.key);
  std::vector<X509Ptr> parsed;
  for (const std::string& der : entry.chain) {
    const auto* q = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &q, static_cast<long>(der.size())));
    if (!cert) return TakeOpenSslError("certificate: malformed DER encoding");
    p.issuerNames.push_back(NameDer(X509_get_issuer_name(cert.get())));
    parsed.push_back(std::move(cert));
  }
  // The leaf is the last end-entity certificate of the pair, so the last
  // certificate equal to it is the one to leave out of the others.
  std::size_t leafAt = parsed.size();
  for (std::size_t i = parsed.size(); i-- > 0;) {
    if (X509_cmp(parsed[i].get(), entry.leaf.get()) == 0) {
      leafAt = i;
      break;
    }
  }
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (i != leafAt) p.others.push_back(std::move(parsed[i]));
  }
  p.leaf = std::move(entry.leaf);
  return p;
}

bool AcceptedBy(const Presentable& cert, const STACK_OF(X509_NAME) * authorities) {
  for (int i = 0; i < sk_X509_NAME_num(authorities); ++i) {
    const std::string ca = NameDer(sk_X509_NAME_value(authorities, i));
    for (const std::string& issuer : cert.issuerNames) {
      if (issuer == ca) return true;
    }
  }
  return false;
}

struct StackFree {
  void operator()(STACK_OF(X509) * chain) const { sk_X509_free(chain); }
};
// A stack that borrows its certificates: freeing it leaves them alone.
using BorrowedChain = std::unique_ptr<STACK_OF(X509), StackFree>;

BorrowedChain BorrowChain(const Presentable& cert) {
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
bool CanSignFor(SSL* ssl, const Presentable& cert) {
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
  std::vector<const Presentable*> usable;
  for (const Presentable& cert : state->certs) {
    if (CanSignFor(ssl, cert)) usable.push_back(&cert);
  }
  // With nothing that could sign, no certificate goes out and the server decides.
  if (usable.empty()) return 1;
  const Presentable* chosen = usable.front();
  const STACK_OF(X509_NAME)* authorities = SSL_get0_peer_CA_list(ssl);
  if (authorities != nullptr && sk_X509_NAME_num(authorities) > 0) {
    for (const Presentable* cert : usable) {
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
  (void)WriteAll(state->keylog.Get(), text);
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

struct TlsSettings::Impl {
  SslCtxPtr ctx;
  std::string serverName;
  bool skipVerify = false;
  std::size_t clientCertCount = 0;
  std::size_t rootCount = 0;
};

// Builds settings from the pieces made here; the class itself has no such constructor.
struct TlsSettingsAccess {
  static TlsSettings Make(std::unique_ptr<TlsSettings::Impl> impl) {
    TlsSettings s;
    s.impl_ = std::move(impl);
    return s;
  }
  static TlsSettings::Impl& Of(TlsSettings& s) { return *s.impl_; }
};

TlsSettings::TlsSettings() : impl_(std::make_unique<Impl>()) {}
TlsSettings::~TlsSettings() = default;
TlsSettings::TlsSettings(TlsSettings&&) noexcept = default;
TlsSettings& TlsSettings::operator=(TlsSettings&&) noexcept = default;

const std::string& TlsSettings::ServerName() const { return impl_->serverName; }
std::size_t TlsSettings::ClientCertCount() const { return impl_->clientCertCount; }
bool TlsSettings::SkipVerify() const { return impl_->skipVerify; }
std::size_t TlsSettings::RootCount() const { return impl_->rootCount; }
ssl_ctx_st* TlsSettings::Context() const { return impl_->ctx.get(); }

bool TlsSettings::KeyLogActive() const {
  const ContextState* state = impl_->ctx ? StateOf(impl_->ctx.get()) : nullptr;
  return state != nullptr && state->keylog.Valid();
}

Status TlsSettings::PrepareConnection(ssl_st* ssl, const std::string& name) const {
  std::string host = name;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const bool ip = IsIpLiteral(host);
  // "name." is the fully qualified spelling of "name": the same host. Neither
  // SNI nor certificates carry the root's dot, so it goes before both.
  if (!ip && !host.empty() && host.back() == '.') host.pop_back();
  ERR_clear_error();
  // Server Name Indication carries DNS names only; an address is never sent.
  if (!ip && !host.empty() && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return TakeOpenSslError("tls: cannot set the server name " + host);
  }
  if (impl_->skipVerify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return OkStatus();
  }
  // Without a name, any certificate from a trusted CA would pass; refuse rather
  // than connect to whoever answers.
  if (host.empty()) return Error("tls: no server name to verify the server certificate against");
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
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

std::string ServerNameFromHost(const std::string& hostPort) {
  std::string name = hostPort;
  if (const auto colon = name.rfind(':'); colon != std::string::npos) {
    const std::string_view port = std::string_view(name).substr(colon + 1);
    bool digits = true;
    for (const char c : port) digits = digits && c >= '0' && c <= '9';
    if (digits) name.erase(colon);
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return name;
}

TlsConfigResult ToTlsConfig(const TlsCommon& common) {
  ERR_clear_error();
  auto impl = std::make_unique<TlsSettings::Impl>();
  impl->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!impl->ctx) return {std::nullopt, TakeOpenSslError("tls: cannot create a TLS context")};
  SSL_CTX* ctx = impl->ctx.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return {std::nullopt, TakeOpenSslError("tls: cannot require TLS 1.3")};
  }
  auto* state = new ContextState();
  if (SSL_CTX_set_ex_data(ctx, ContextStateIndex(), state) != 1) {
    delete state;
    return {std::nullopt, TakeOpenSslError("tls: cannot attach state to the TLS context")};
  }

  // The certificate, key and CA files share one budget for the whole run.
  TlsFilesBudget budget;
  auto loaded = getCerts(common, budget);
  if (!loaded) return {std::nullopt, loaded.error()};
  std::vector<X509Ptr> rootsSingle = std::move(loaded->roots);
  for (ClientCert& entry : loaded->certs) {
    auto presentable = MakePresentable(entry);
    if (!presentable) return {std::nullopt, presentable.error()};
    state->certs.push_back(std::move(*presentable));
  }
  impl->clientCertCount = state->certs.size();
  SSL_CTX_set_cert_cb(ctx, SelectClientCert, state);

  if (common.CACerts && !common.CACerts->empty()) {
    auto caRoots = parseCaPems(*common.CACerts, budget);
    if (!caRoots) return {std::nullopt, caRoots.error()};
    for (X509Ptr& root : *caRoots) rootsSingle.push_back(std::move(root));
  }

  X509StorePtr roots(X509_STORE_new());
  if (!roots) return {std::nullopt, TakeOpenSslError("tls: cannot create a certificate store")};
  if (!rootsSingle.empty()) {
    for (const X509Ptr& root : rootsSingle) {
      if (X509_STORE_add_cert(roots.get(), root.get()) != 1) {
        return {std::nullopt, TakeOpenSslError("tls: cannot add a root certificate")};
      }
    }
  } else if (X509_STORE_set_default_paths(roots.get()) != 1) {
    return {std::nullopt, TakeOpenSslError("tls: cannot load the system trust store")};
  }
  impl->rootCount = rootsSingle.size();
  SSL_CTX_set_cert_store(ctx, roots.release());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  TlsSettings settings = TlsSettingsAccess::Make(std::move(impl));
  if (const char* keylog = std::getenv("SSLKEYLOGFILE"); keylog != nullptr) {
    std::string path = keylog;
    if (Status s = ResolvePath(path); !s) return {std::move(settings), s};
    // Secrets: a new file is readable by its owner only; an existing file keeps
    // the permissions its owner gave it. A link, a special file or another
    // user's file at the path is refused, never followed, waited on or emptied.
    auto fd = OpenForWrite(path, WriteMode::Truncate);
    if (!fd) return {std::move(settings), fd.error()};
    state->keylog = std::move(*fd);
    SSL_CTX_set_keylog_callback(ctx, WriteKeyLog);
  }
  return {std::move(settings), OkStatus()};
}

TlsConfigResult ToTlsConfig(const TlsClient& client, const Uri& srvUri) {
  TlsConfigResult result = ToTlsConfig(static_cast<const TlsCommon&>(client));
  if (!result.status || !result.settings) return result;
  TlsSettings::Impl& impl = TlsSettingsAccess::Of(*result.settings);
  impl.serverName = client.ServerCertName ? *client.ServerCertName : ServerNameFromHost(srvUri.host);
  impl.skipVerify = client.AllowInvalid;
  SSL_CTX_set_verify(impl.ctx.get(), client.AllowInvalid ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return result;
}

}  // namespace quorl::tls
