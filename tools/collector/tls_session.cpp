/*
 * Builds the TLS 1.3 server context and runs one client connection over it, from handshake to an
 * orderly close. The context is made once and each session derives its own SSL object from it.
 * Accept has to succeed before ReadExact or Write is used, since it is the step that reports a
 * missing SSL object. Handshake, reads and writes pass their result through Outcome, which turns
 * it into a status and clears the flag that Close consults before sending close-notify.
 */
#include "tls_session.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/io.hpp"
#include "tls_io/tls_io.hpp"

namespace quorl::collector {

using tls::TlsFailure;
using tls::TlsStepEnd;

Result<tls::SslCtxPtr> NewServerContext(const std::string& certFile, const std::string& keyFile,
                                        const std::string& caFile) {
  tls::SslCtxPtr owner(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = owner.get();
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
  // VERIFY_PEER alone would still admit a client that sends no certificate; the second flag makes
  // that a handshake failure.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Every agent connects once; tickets would only cost a round of writes.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // A client CA list that fails to load is tolerated, but its queued errors must not turn up in a
  // later, unrelated message.
  ERR_clear_error();
  return owner;
}

TlsSession::TlsSession(UniqueFd fd, SSL_CTX* ctx) : fd_(std::move(fd)), ssl_(SSL_new(ctx)) {
  // A constructor cannot return a status, so the null pointer stays and Accept reports it.
  if (ssl_ == nullptr) return;
  SSL_set_fd(ssl_.get(), fd_.get());
  SSL_set_accept_state(ssl_.get());
}

Status TlsSession::Outcome(const tls::TlsStep& step, const char* what) {
  switch (step.end) {
    case TlsStepEnd::Done:
      return OkStatus();
    case TlsStepEnd::Timeout:
      return Error(std::string(what) + ": timed out");
    case TlsStepEnd::PollFailed:
      return Error(std::string(what) + ": poll: " + ErrnoText(step.errnoValue));
    case TlsStepEnd::Failed:
      break;
  }
  // Only a Failed step gets here. A timeout or poll failure returns earlier and leaves the flag as
  // it was, so Close may still send close-notify.
  healthy_ = false;
  const std::string verify = step.verifyError.empty() ? "" : " (" + step.verifyError + ")";
  switch (step.failure) {
    case TlsFailure::CloseNotify:
      return Error(std::string(what) + ": connection closed by client");
    case TlsFailure::Eof:
      if (step.detail.empty()) return Error(std::string(what) + ": unexpected end of stream");
      break;
    case TlsFailure::Socket:
      return Error(std::string(what) + ": " + ErrnoText(step.errnoValue));
    case TlsFailure::None:
    case TlsFailure::PeerAlert:
    case TlsFailure::Tls:
      break;
  }
  // With what "handshake", detail "D" and verifyError "V" this reads "handshake: D (V)".
  return Error(std::string(what) + ": " + step.detail + verify);
}

Status TlsSession::Accept(Clock::time_point deadline) {
  if (ssl_ == nullptr) return Error("handshake: " + tls::DrainOpenSslErrors());
  if (auto st = Outcome(tls::TlsHandshake(ssl_.get(), deadline), "handshake"); !st) return st;
  healthy_ = true;
  return OkStatus();
}

std::string TlsSession::PeerSubject() const {
  // The get1 call hands over a reference, which X509Ptr releases on return.
  const tls::X509Ptr cert(SSL_get1_peer_certificate(ssl_.get()));
  if (cert == nullptr) return "-";
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(cert.get()), buf, sizeof buf);
  return buf;
}

Status TlsSession::ReadExact(std::span<char> buf, Clock::time_point deadline) {
  return Outcome(tls::TlsRead(ssl_.get(), buf, tls::ReadAmount::All, deadline), "read");
}

Status TlsSession::Write(std::string_view data, Clock::time_point deadline) {
  return Outcome(tls::TlsWrite(ssl_.get(), data, deadline), "write");
}

void TlsSession::Close() {
  if (!fd_.Valid()) return;
  // OpenSSL forbids SSL_shutdown after a fatal error, hence the flag.
  if (ssl_ != nullptr && healthy_) SSL_shutdown(ssl_.get());
  // SSL_set_fd leaves the descriptor open when the SSL object is freed, so the socket remains
  // usable for draining.
  ssl_.reset();
  // Closing with unread client data makes the kernel send a reset, which can
  // reach the client before the alert or answer already sent. Stop sending and
  // drain until the client closes, for a few seconds at most, instead.
  ::shutdown(fd_.get(), SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  pollfd p{fd_.get(), POLLIN, 0};
  char sink[4096];
  while (::poll(&p, 1, PollTimeout(deadline)) > 0) {
    // Zero means the client closed and a negative value is an error; both end the drain early.
    if (::read(fd_.get(), sink, sizeof sink) <= 0) break;
  }
  fd_.Reset();
}

}  // namespace quorl::collector
