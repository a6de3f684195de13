#include "delivery/tls_io.hpp"

#include <poll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

#include "common/io.hpp"

namespace quorl::delivery {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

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
      step.end = TlsStepEnd::Failed;
      step.sslError = err;
      step.errnoValue = savedErrno;
      return step;
    }
    step.end = WaitForSocket(ssl, err, deadline, step.errnoValue);
    if (step.end != TlsStepEnd::Done) return step;
  }
  return step;
}

}  // namespace

TlsStep TlsHandshake(ssl_st* ssl, Deadline deadline) {
  return Drive(ssl, 0, true, deadline, [ssl](std::size_t, std::size_t&) { return SSL_do_handshake(ssl); });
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

}  // namespace quorl::delivery
