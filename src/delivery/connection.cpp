#include "delivery/connection.hpp"

#include <poll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>

#include "delivery/nosignal_bio.hpp"
#include "tls/openssl_handles.hpp"

namespace quorl::delivery {
namespace {

const Error kClosed("use of closed network connection");

// True when the oldest queued error says that the peer sent a fatal alert.
// OpenSSL encodes a received alert as a reason of SSL_AD_REASON_OFFSET plus
// the alert's code.
bool PeekPeerAlert() {
  const unsigned long code = ERR_peek_error();
  return code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) >= SSL_AD_REASON_OFFSET;
}

bool PeekUnexpectedEof() {
  const unsigned long code = ERR_peek_error();
  return code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

void Connection::SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

Connection::Connection(UniqueFd fd, std::unique_ptr<ssl_st, SslFree> ssl)
    : fd_(std::move(fd)), ssl_(std::move(ssl)), local_(LocalAddress(fd_.Get())), remote_(RemoteAddress(fd_.Get())) {}

Connection::~Connection() {
  if (fd_.Valid()) (void)Close();
}

Result<std::unique_ptr<Connection>> Connection::Connect(std::string_view network, std::string_view address,
                                                        const tls::TlsSettings& settings,
                                                        Clock::time_point deadline) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  auto fd = DialTcp(network, address, deadline);
  if (!fd) return fd.error();
  ERR_clear_error();
  std::unique_ptr<ssl_st, SslFree> ssl(SSL_new(settings.Context()));
  if (!ssl) return Error("tls: " + tls::DrainOpenSslErrors());
  BIO* bio = NewNoSignalSocketBio(fd->Get());
  if (bio == nullptr) return Error("tls: " + tls::DrainOpenSslErrors());
  SSL_set_bio(ssl.get(), bio, bio);
  // Partial writes let Write() count what really went out when a deadline
  // interrupts a large body.
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  const std::string name = settings.ServerName().empty() ? hp->host : settings.ServerName();
  if (auto st = settings.PrepareConnection(ssl.get(), name); !st) return st.error();
  SSL_set_connect_state(ssl.get());
  std::unique_ptr<Connection> conn(new Connection(std::move(*fd), std::move(ssl)));
  conn->readDeadline_ = deadline;
  conn->writeDeadline_ = deadline;
  if (auto st = conn->Handshake(deadline); !st) return st.error();
  conn->sessionIntact_ = true;
  return conn;
}

Status Connection::Handshake(Clock::time_point deadline) {
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) return OkStatus();
    const int err = SSL_get_error(ssl_.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      int poll_errno = 0;
      if (!WaitReady(err, deadline, poll_errno)) {
        return poll_errno != 0 ? Error("tls: handshake: poll: " + ErrnoText(poll_errno), poll_errno)
                               : Error("tls: handshake with " + remote_ + ": i/o timeout");
      }
      continue;
    }
    IoResult failed = Failure("handshake", rc, 0);
    std::string text = failed.error.Text();
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    return Error(text, failed.error.Code());
  }
}

Status Connection::SetDeadline(Clock::time_point t) {
  if (!fd_.Valid()) return kClosed;
  readDeadline_ = t;
  writeDeadline_ = t;
  return OkStatus();
}

Status Connection::SetReadDeadline(Clock::time_point t) {
  if (!fd_.Valid()) return kClosed;
  readDeadline_ = t;
  return OkStatus();
}

Status Connection::SetWriteDeadline(Clock::time_point t) {
  if (!fd_.Valid()) return kClosed;
  writeDeadline_ = t;
  return OkStatus();
}

bool Connection::WaitReady(int sslError, Clock::time_point deadline, int& pollErrno) const {
  pollfd p{fd_.Get(), static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int wait = PollTimeout(deadline);
    if (wait == 0) return false;
    const int rc = ::poll(&p, 1, wait);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) {
      pollErrno = errno;
      return false;
    }
  }
}

Error Connection::TimeoutError(const char* op) const {
  return Error(std::string(op) + " tcp " + local_ + "->" + remote_ + ": i/o timeout", ETIMEDOUT);
}

IoResult Connection::Failure(const char* op, int rc, std::size_t count) {
  const int saved_errno = errno;
  const int err = SSL_get_error(ssl_.get(), rc);
  const std::string where = std::string(op) + " tcp " + local_ + "->" + remote_ + ": ";
  if (err == SSL_ERROR_ZERO_RETURN) return {count, IoEnd::Closed, Error("EOF")};
  // After any other error OpenSSL must not be asked to send close-notify.
  sessionIntact_ = false;
  if (err == SSL_ERROR_SYSCALL) {
    const std::string queued = tls::DrainOpenSslErrors();
    if (!queued.empty()) return {count, IoEnd::Failed, Error(where + queued)};
    if (saved_errno == 0) return {count, IoEnd::Closed, Error("unexpected EOF")};
    return {count, IoEnd::Failed, Error(where + ErrnoText(saved_errno), saved_errno)};
  }
  if (err == SSL_ERROR_SSL) {
    if (PeekUnexpectedEof()) {
      tls::DrainOpenSslErrors();
      return {count, IoEnd::Closed, Error("unexpected EOF")};
    }
    const bool alert = PeekPeerAlert();
    return {count, alert ? IoEnd::PeerAlert : IoEnd::Failed, Error(where + tls::DrainOpenSslErrors())};
  }
  return {count, IoEnd::Failed, Error(where + "TLS error " + std::to_string(err))};
}

IoResult Connection::Write(std::string_view data) {
  if (!fd_.Valid()) return {0, IoEnd::Failed, kClosed};
  std::size_t sent = 0;
  while (sent < data.size()) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int rc = SSL_write_ex(ssl_.get(), data.data() + sent, data.size() - sent, &n);
    if (rc == 1) {
      sent += n;
      continue;
    }
    const int err = SSL_get_error(ssl_.get(), rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Failure("write", rc, sent);
    int poll_errno = 0;
    if (!WaitReady(err, writeDeadline_, poll_errno)) {
      if (poll_errno != 0) return {sent, IoEnd::Failed, Error("write: poll: " + ErrnoText(poll_errno), poll_errno)};
      return {sent, IoEnd::Timeout, TimeoutError("write")};
    }
  }
  return {sent, IoEnd::Ok, {}};
}

IoResult Connection::Read(std::span<char> buf) {
  if (!fd_.Valid()) return {0, IoEnd::Failed, kClosed};
  if (buf.empty()) return {0, IoEnd::Ok, {}};
  for (;;) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int rc = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
    if (rc == 1) return {n, IoEnd::Ok, {}};
    const int err = SSL_get_error(ssl_.get(), rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Failure("read", rc, 0);
    int poll_errno = 0;
    if (!WaitReady(err, readDeadline_, poll_errno)) {
      if (poll_errno != 0) return {0, IoEnd::Failed, Error("read: poll: " + ErrnoText(poll_errno), poll_errno)};
      return {0, IoEnd::Timeout, TimeoutError("read")};
    }
  }
}

Status Connection::Close() {
  if (!fd_.Valid()) return kClosed;
  if (sessionIntact_) {
    // One attempt only: close-notify is a courtesy, and waiting here could hold
    // the run on a peer that stopped reading.
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    sessionIntact_ = false;
  }
  const int rc = fd_.Close();
  if (rc != 0) return Error("close tcp " + local_ + "->" + remote_ + ": " + ErrnoText(errno), errno);
  return OkStatus();
}

}  // namespace quorl::delivery
