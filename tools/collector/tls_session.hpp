#pragma once

// The collector's TLS side: a server context that insists on TLS 1.3 and on a
// client certificate from the configured CA, and one session per accepted
// socket whose every step is bounded by an absolute deadline.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "tls/openssl_handles.hpp"
#include "tls_io/tls_io.hpp"

namespace quorl::collector {

using Clock = std::chrono::steady_clock;

// Loads the certificate chain, its key and the CA file that client
// certificates are verified against.
[[nodiscard]] Result<tls::SslCtxPtr> NewServerContext(const std::string& certFile, const std::string& keyFile,
                                                      const std::string& caFile);

// One accepted connection. Owns the socket and the TLS state.
class TlsSession {
 public:
  // Takes `fd`, an accepted non-blocking socket.
  TlsSession(UniqueFd fd, SSL_CTX* ctx);
  ~TlsSession() { Close(); }
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Runs the server handshake, verifying the client certificate.
  [[nodiscard]] Status Accept(Clock::time_point deadline);
  // The subject of the verified client certificate, one line.
  [[nodiscard]] std::string PeerSubject() const;
  // Fills `buf` completely; a close before that is an error.
  [[nodiscard]] Status ReadExact(std::span<char> buf, Clock::time_point deadline);
  [[nodiscard]] Status Write(std::string_view data, Clock::time_point deadline);
  // Sends close-notify when the session is healthy, then lets the client's
  // pending data drain briefly before closing, so that a refusal alert is not
  // overtaken by a reset.
  void Close();

 private:
  // The status of a step that ended with `step`, in the words of `what`.
  [[nodiscard]] Status Outcome(const tls::TlsStep& step, const char* what);

  UniqueFd fd_;
  tls::SslPtr ssl_;
  bool healthy_ = false;
};

}  // namespace quorl::collector
