#include "tls_session.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tls/openssl_handles.hpp"

namespace quorl::collector {
namespace {

int MillisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

}  // namespace

void ServerContext::Free::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

Result<ServerContext> ServerContext::Create(const std::string& certFile, const std::string& keyFile,
                                            const std::string& caFile) {
  ServerContext out;
  out.ctx_.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = out.ctx_.get();
  if (ctx == nullptr) return Error("creating TLS context: " + tls::DrainOpenSslErrors());
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return Error("restricting to TLS 1.3: " + tls::DrainOpenSslErrors());
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    return Error("loading certificate " + certFile + ": " + tls::DrainOpenSslErrors());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Error("loading key " + keyFile + ": " + tls::DrainOpenSslErrors());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) return Error("key does not match certificate: " + tls::DrainOpenSslErrors());
  if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    return Error("loading CA file " + caFile + ": " + tls::DrainOpenSslErrors());
  }
  // Advertise the accepted CAs so that clients holding several certificates can pick.
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(caFile.c_str())) SSL_CTX_set_client_CA_list(ctx, names);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Every agent connects once; tickets would only cost a round of writes.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  ERR_clear_error();
  return out;
}

TlsSession::TlsSession(int fd, const ServerContext& ctx) : fd_(fd) {
  const int flags = ::fcntl(fd_.Get(), F_GETFL);
  ::fcntl(fd_.Get(), F_SETFL, flags | O_NONBLOCK);
  ssl_ = SSL_new(ctx.get());
  if (ssl_ != nullptr) SSL_set_fd(ssl_, fd_.Get());
}

TlsSession::~TlsSession() { Close(); }

Status TlsSession::WaitFor(int sslError, Clock::time_point deadline, const char* what) {
  pollfd p{fd_.Get(), static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int wait = MillisUntil(deadline);
    if (wait == 0) return Error(std::string(what) + ": timed out");
    const int rc = ::poll(&p, 1, wait);
    if (rc > 0) return OkStatus();
    if (rc < 0 && errno != EINTR) return Error(std::string(what) + ": poll: " + ErrnoText(errno));
  }
}

Status TlsSession::Failure(int rc, const char* what) {
  const int err = SSL_get_error(ssl_, rc);
  healthy_ = false;
  if (err == SSL_ERROR_ZERO_RETURN) return Error(std::string(what) + ": connection closed by client");
  if (err == SSL_ERROR_SYSCALL) {
    const int saved = errno;
    const std::string queued = tls::DrainOpenSslErrors();
    if (!queued.empty()) return Error(std::string(what) + ": " + queued);
    return Error(std::string(what) + (saved != 0 ? ": " + ErrnoText(saved) : ": unexpected end of stream"));
  }
  std::string text = tls::DrainOpenSslErrors();
  const long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
  return Error(std::string(what) + ": " + (text.empty() ? "TLS error " + std::to_string(err) : text));
}

Status TlsSession::Accept(Clock::time_point deadline) {
  if (ssl_ == nullptr) return Error("handshake: " + tls::DrainOpenSslErrors());
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_accept(ssl_);
    if (rc == 1) {
      healthy_ = true;
      return OkStatus();
    }
    const int err = SSL_get_error(ssl_, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Failure(rc, "handshake");
    if (auto st = WaitFor(err, deadline, "handshake"); !st) return st;
  }
}

std::string TlsSession::PeerSubject() const {
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return "-";
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  X509_free(cert);
  return buf;
}

Status TlsSession::ReadExact(char* buf, std::size_t size, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    ERR_clear_error();
    std::size_t n = 0;
    const int rc = SSL_read_ex(ssl_, buf + got, size - got, &n);
    if (rc == 1) {
      got += n;
      continue;
    }
    const int err = SSL_get_error(ssl_, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Failure(rc, "read");
    if (auto st = WaitFor(err, deadline, "read"); !st) return st;
  }
  return OkStatus();
}

Status TlsSession::WriteAll(const char* buf, std::size_t size, Clock::time_point deadline) {
  std::size_t put = 0;
  while (put < size) {
    ERR_clear_error();
    std::size_t n = 0;
    const int rc = SSL_write_ex(ssl_, buf + put, size - put, &n);
    if (rc == 1) {
      put += n;
      continue;
    }
    const int err = SSL_get_error(ssl_, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Failure(rc, "write");
    if (auto st = WaitFor(err, deadline, "write"); !st) return st;
  }
  return OkStatus();
}

void TlsSession::Close() {
  if (!fd_.Valid()) return;
  if (ssl_ != nullptr) {
    if (healthy_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  // Closing with unread client data makes the kernel send a reset, which can
  // reach the client before the alert or answer already sent. Stop sending and
  // drain until the client closes, for a few seconds at most, instead.
  ::shutdown(fd_.Get(), SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  pollfd p{fd_.Get(), POLLIN, 0};
  char sink[4096];
  while (::poll(&p, 1, MillisUntil(deadline)) > 0) {
    if (::read(fd_.Get(), sink, sizeof sink) <= 0) break;
  }
  fd_.Reset();
}

}  // namespace quorl::collector
