#include "tls_io/tls_io.hpp"

#include <poll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <string>

#include "common/io.hpp"

namespace quorl::tls {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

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

// Records in `step` how a call that failed with `sslError` (from
// SSL_get_error()) and `savedErrno` ended, while the error queue still holds
// what OpenSSL said about it, and empties the queue.
void RecordFailure(int sslError, int savedErrno, TlsStep& step) {
  step.end = TlsStepEnd::Failed;
  const bool alert = PeekPeerAlert();
  const bool eof = PeekUnexpectedEof();
  step.detail = DrainOpenSslErrors();
  if (sslError == SSL_ERROR_ZERO_RETURN) {
    step.failure = TlsFailure::CloseNotify;
  } else if (sslError == SSL_ERROR_SYSCALL && step.detail.empty()) {
    // A system call failed and OpenSSL said nothing more: errno tells why,
    // and without one the peer simply closed the connection.
    step.failure = savedErrno != 0 ? TlsFailure::Socket : TlsFailure::Eof;
    step.errnoValue = savedErrno;
  } else if (sslError == SSL_ERROR_SSL && eof) {
    step.failure = TlsFailure::Eof;
  } else {
    step.failure = sslError == SSL_ERROR_SSL && alert ? TlsFailure::PeerAlert : TlsFailure::Tls;
    if (step.detail.empty()) step.detail = "TLS error " + std::to_string(sslError);
  }
}

// Waits until the socket is ready for what OpenSSL asked for with `sslError`.
TlsStepEnd WaitForSocket(SSL* ssl, int sslError, Deadline deadline, int& pollErrno) {
  pollfd p{SSL_get_fd(ssl), static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int wait = PollTimeout(deadline);
    if (wait == 0) return TlsStepEnd::Timeout;
    const int rc = ::poll(&p, 1, wait);
    if (rc > 0) return TlsStepEnd::Done;
    if (rc < 0 && errno != EINTR) {
      pollErrno = errno;
      return TlsStepEnd::PollFailed;
    }
  }
}

// Calls `call(done, n)`, an OpenSSL function that returns 1 once it has moved
// `n` more bytes, until `want` bytes have moved, or only until its first
// success when `once` is set.
template <class Call>
TlsStep Drive(SSL* ssl, std::size_t want, bool once, Deadline deadline, Call call) {
  TlsStep step;
  while (once || step.count < want) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int rc = call(step.count, n);
    if (rc == 1) {
      step.count += n;
      if (once) break;
      continue;
    }
    const int savedErrno = errno;
    const int err = SSL_get_error(ssl, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      RecordFailure(err, savedErrno, step);
      return step;
    }
    step.end = WaitForSocket(ssl, err, deadline, step.errnoValue);
    if (step.end != TlsStepEnd::Done) return step;
  }
  return step;
}

}  // namespace

void SslFree::operator()(ssl_st* ssl) const noexcept { SSL_free(ssl); }

std::string DrainOpenSslErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

TlsStep TlsHandshake(ssl_st* ssl, Deadline deadline) {
  TlsStep step = Drive(ssl, 0, true, deadline, [ssl](std::size_t, std::size_t&) { return SSL_do_handshake(ssl); });
  if (step.end == TlsStepEnd::Failed) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) step.verifyError = X509_verify_cert_error_string(verify);
  }
  return step;
}

TlsStep TlsRead(ssl_st* ssl, std::span<char> buf, ReadAmount amount, Deadline deadline) {
  if (buf.empty()) return {};
  return Drive(ssl, buf.size(), amount == ReadAmount::Some, deadline, [&](std::size_t done, std::size_t& n) {
    return SSL_read_ex(ssl, buf.data() + done, buf.size() - done, &n);
  });
}

TlsStep TlsWrite(ssl_st* ssl, std::string_view data, Deadline deadline) {
  return Drive(ssl, data.size(), false, deadline, [&](std::size_t done, std::size_t& n) {
    return SSL_write_ex(ssl, data.data() + done, data.size() - done, &n);
  });
}

}  // namespace quorl::tls
