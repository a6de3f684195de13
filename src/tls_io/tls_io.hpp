#pragma once

// One TLS operation over a non-blocking socket, driven to its end before an
// absolute deadline: OpenSSL is called again each time poll() says the socket
// is ready for what it asked, and never once the deadline has passed. The
// socket is the one given to SSL_set_fd(). The agent's connection and the
// reference collector both move their bytes through here, and each words the
// outcome its own way.

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

struct ssl_st;

namespace quorl::delivery {

enum class TlsStepEnd {
  Done,        // the operation completed
  Timeout,     // the deadline passed first
  PollFailed,  // poll() failed; errnoValue holds why
  Failed,      // OpenSSL reported an error other than wanting more I/O
};

struct TlsStep {
  TlsStepEnd end = TlsStepEnd::Done;
  std::size_t count = 0;  // bytes read or written before the end
  // For Failed: SSL_get_error() of the failing call, and errno right after it.
  // OpenSSL's error queue still holds the failure's entries for the caller.
  int sslError = 0;
  int errnoValue = 0;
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

}  // namespace quorl::delivery
