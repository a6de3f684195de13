#pragma once

// A TLS 1.3 client connection with absolute deadlines.
//
// The socket is non-blocking and every read or write waits with poll() against
// one fixed instant per direction, so a peer that trickles bytes cannot stretch
// an operation past its deadline the way a per-call socket timeout would allow.

#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "delivery/dial.hpp"
#include "tls/settings.hpp"
#include "tls_io/tls_io.hpp"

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

// The agent's connection to its collector. Destroying it closes it.
class TlsConnection {
 public:
  // Dials `address` ("host:port", IPv6 literals in brackets) over `network`
  // ("tcp", "tcp4", "tcp6") and completes the TLS handshake with `settings`,
  // all before `deadline`. The settings' server name is presented and verified;
  // when it is empty, the host part of `address` is used instead. A name that
  // cannot be presented or checked (one that is not ASCII, say) is refused
  // before anything is dialled.
  [[nodiscard]] static Result<TlsConnection> Connect(std::string_view network, std::string_view address,
                                                     const tls::TlsSettings& settings, Clock::time_point deadline);

  ~TlsConnection();
  TlsConnection(TlsConnection&&) noexcept = default;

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

 private:
  TlsConnection(UniqueFd fd, tls::SslPtr ssl);

  [[nodiscard]] Status Handshake(Clock::time_point deadline);
  // The result of a read or write that ended with `step`.
  [[nodiscard]] IoResult Ended(const char* op, const tls::TlsStep& step);
  [[nodiscard]] IoResult Failure(const char* op, const tls::TlsStep& step);

  UniqueFd fd_;
  tls::SslPtr ssl_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  // False after a fatal TLS error, when OpenSSL forbids sending close-notify.
  bool sessionIntact_ = false;
  // Both ends as "ip:port", for messages.
  std::string local_;
  std::string remote_;
};

}  // namespace quorl::delivery
