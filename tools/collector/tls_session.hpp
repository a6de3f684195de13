#pragma once

// The collector's TLS side: a server context that insists on TLS 1.3 and on a
// client certificate from the configured CA, and one session per accepted
// socket whose every step is bounded by an absolute deadline.

#include <chrono>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace quorl::collector {

using Clock = std::chrono::steady_clock;

class ServerContext {
 public:
  // Loads the certificate chain, its key and the CA file that client
  // certificates are verified against.
  [[nodiscard]] static Result<ServerContext> Create(const std::string& certFile, const std::string& keyFile,
                                                    const std::string& caFile);

  [[nodiscard]] ssl_ctx_st* get() const { return ctx_.get(); }

 private:
  struct Free {
    void operator()(ssl_ctx_st* ctx) const;
  };
  std::unique_ptr<ssl_ctx_st, Free> ctx_;
};

// One accepted connection. Owns the socket and the TLS state.
class TlsSession {
 public:
  // Takes ownership of `fd`, which is made non-blocking.
  TlsSession(int fd, const ServerContext& ctx);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Runs the server handshake, verifying the client certificate.
  [[nodiscard]] Status Accept(Clock::time_point deadline);
  // The subject of the verified client certificate, one line.
  [[nodiscard]] std::string PeerSubject() const;
  // Fills `buf` completely; a close before that is an error.
  [[nodiscard]] Status ReadExact(char* buf, std::size_t size, Clock::time_point deadline);
  [[nodiscard]] Status WriteAll(const char* buf, std::size_t size, Clock::time_point deadline);
  // Sends close-notify when the session is healthy, then lets the client's
  // pending data drain briefly before closing, so that a refusal alert is not
  // overtaken by a reset.
  void Close();

 private:
  // Waits until the socket is ready for what OpenSSL asked for; false on timeout.
  [[nodiscard]] Status WaitFor(int sslError, Clock::time_point deadline, const char* what);
  [[nodiscard]] Status Failure(int rc, const char* what);

  UniqueFd fd_;
  ssl_st* ssl_ = nullptr;
  bool healthy_ = false;
};

}  // namespace quorl::collector
