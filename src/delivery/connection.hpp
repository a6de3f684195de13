#pragma once

// A TLS 1.3 client connection with absolute deadlines.
//
// The socket is non-blocking and every read or write waits with poll() against
// one fixed instant per direction, so a peer that trickles bytes cannot stretch
// an operation past its deadline the way a per-call socket timeout would allow.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "delivery/dial.hpp"
#include "tls/settings.hpp"

struct ssl_st;

namespace quorl::delivery {

// How a read or write ended.
enum class IoEnd {
  Ok,         // the operation completed
  Timeout,    // the direction's deadline passed
  Closed,     // the peer closed the connection, with or without close-notify
  PeerAlert,  // the peer sent a fatal TLS alert (for instance refusing our certificate)
  Failed,     // any other transport or TLS error
};

struct IoResult {
  std::size_t count = 0;  // bytes transferred before the operation ended
  IoEnd end = IoEnd::Ok;
  Error error;  // set unless end is Ok

  [[nodiscard]] bool ok() const { return end == IoEnd::Ok; }
};

class Connection {
 public:
  // Dials `address` ("host:port", IPv6 literals in brackets) over `network`
  // ("tcp", "tcp4", "tcp6") and completes the TLS handshake with `settings`,
  // all before `deadline`. The settings' server name is presented and verified;
  // when it is empty, the host part of `address` is used instead.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> Connect(std::string_view network,
                                                                   std::string_view address,
                                                                   const tls::TlsSettings& settings,
                                                                   Clock::time_point deadline);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Deadlines are absolute instants; Clock::time_point::max() means none.
  // They fail only once the connection is closed.
  [[nodiscard]] Status SetDeadline(Clock::time_point t);
  [[nodiscard]] Status SetReadDeadline(Clock::time_point t);
  [[nodiscard]] Status SetWriteDeadline(Clock::time_point t);

  // Writes all of `data` unless an error or the write deadline intervenes; the
  // count says how much went out in complete TLS records.
  [[nodiscard]] IoResult Write(std::string_view data);

  // Reads what is available, at least one byte, into `buf`.
  [[nodiscard]] IoResult Read(std::span<char> buf);

  // Sends close-notify when the session is intact and closes the socket.
  // Never waits. A second call reports the connection as already closed.
  Status Close();

  [[nodiscard]] const std::string& LocalAddr() const { return local_; }
  [[nodiscard]] const std::string& RemoteAddr() const { return remote_; }

 private:
  struct SslFree {
    void operator()(ssl_st* ssl) const;
  };

  Connection(UniqueFd fd, std::unique_ptr<ssl_st, SslFree> ssl);

  [[nodiscard]] Status Handshake(Clock::time_point deadline);
  // Waits for readiness after WANT_READ/WANT_WRITE; false when the deadline passed.
  [[nodiscard]] bool WaitReady(int sslError, Clock::time_point deadline, int& pollErrno) const;
  [[nodiscard]] IoResult Failure(const char* op, int rc, std::size_t count);
  [[nodiscard]] Error TimeoutError(const char* op) const;

  UniqueFd fd_;
  std::unique_ptr<ssl_st, SslFree> ssl_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  // False after a fatal TLS error, when OpenSSL forbids sending close-notify.
  bool sessionIntact_ = false;
  std::string local_;
  std::string remote_;
};

}  // namespace quorl::delivery
