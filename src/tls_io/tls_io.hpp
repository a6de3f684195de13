#pragma once

// TLS over a non-blocking socket, for the agent's connection and the reference
// collector alike: the owner of a session, each operation driven to its end
// before an absolute deadline, and the one reading of how an operation that
// failed ended. OpenSSL is called again each time poll() says the socket is
// ready for what it asked, and never once the deadline has passed. The socket
// is the one given to SSL_set_fd(). Each end words the outcome its own way.
//
// OpenSSL's headers stay out of this one, so that the connection types holding
// a session keep them out of their own headers too.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct ssl_st;

namespace quorl::tls {

// The owner of one TLS session (OpenSSL's SSL).
struct SslFree {
  void operator()(ssl_st* ssl) const noexcept;
};
using SslPtr = std::unique_ptr<ssl_st, SslFree>;

// Takes every queued OpenSSL error, oldest first, as one text joined by "; ",
// and leaves the queue empty.
[[nodiscard]] std::string DrainOpenSslErrors();

enum class TlsStepEnd {
  Done,        // the operation completed
  Timeout,     // the deadline passed first
  PollFailed,  // poll() failed; errnoValue holds why
  Failed,      // OpenSSL reported an error other than wanting more I/O; failure says which
};

// Why a step ended Failed.
enum class TlsFailure {
  None,
  CloseNotify,  // the peer ended the session with close-notify; the session may still be shut down
  Eof,          // the peer closed the connection without close-notify
  PeerAlert,    // the peer sent a fatal TLS alert (for instance refusing our certificate)
  Socket,       // the socket failed; errnoValue holds why
  Tls,          // any other TLS error
};

struct TlsStep {
  TlsStepEnd end = TlsStepEnd::Done;
  std::size_t count = 0;  // bytes read or written before the end
  TlsFailure failure = TlsFailure::None;
  // For PollFailed and a Socket failure: errno.
  int errnoValue = 0;
  // For a failure: OpenSSL's queued errors about it, oldest first; for Tls and
  // PeerAlert never empty ("TLS error N" with SSL_get_error()'s code when
  // nothing was queued). The queue is left empty.
  std::string detail;
  // For a failed handshake: why the peer's certificate was refused, when it was.
  std::string verifyError;
};

enum class ReadAmount {
  Some,  // return after the first read that delivers anything
  All,   // fill the whole buffer
};

// Runs the handshake in the role set by SSL_set_connect_state() or SSL_set_accept_state().
[[nodiscard]] TlsStep TlsHandshake(ssl_st* ssl, std::chrono::steady_clock::time_point deadline);
[[nodiscard]] TlsStep TlsRead(ssl_st* ssl, std::span<char> buf, ReadAmount amount,
                              std::chrono::steady_clock::time_point deadline);
// Writes all of `data`.
[[nodiscard]] TlsStep TlsWrite(ssl_st* ssl, std::string_view data, std::chrono::steady_clock::time_point deadline);

}  // namespace quorl::tls
