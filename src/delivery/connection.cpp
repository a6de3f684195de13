#include "delivery/connection.hpp"

#include <cerrno>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quorl::delivery {
namespace {

using tls::TlsFailure;
using tls::TlsStep;
using tls::TlsStepEnd;

const Error kClosed("use of closed network connection");

}  // namespace

TlsConnection::TlsConnection(UniqueFd fd, tls::SslPtr ssl)
    : fd_(std::move(fd)),
      ssl_(std::move(ssl)),
      local_(LocalAddressText(fd_.get())),
      remote_(RemoteAddressText(fd_.get())) {}

TlsConnection::~TlsConnection() {
  if (fd_.Valid()) (void)Close();
}

Result<TlsConnection> TlsConnection::Connect(std::string_view network, std::string_view address,
                                             const tls::TlsSettings& settings, Clock::time_point deadline) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  const std::string name = settings.ServerName().empty() ? hp->host : settings.ServerName();
  // The session is given its name before anything is dialled, so that a name
  // it cannot present or check is refused before the collector hears of it.
  // Settings without a context cannot make a session at all; that is reported
  // once the address has been tried, as a failure of the TLS layer.
  ERR_clear_error();
  tls::SslPtr ssl(SSL_new(settings.Context()));
  if (ssl) {
    if (auto st = settings.PrepareConnection(ssl.get(), name); !st) return st.error();
  }
  auto fd = DialTcp(network, address, *hp, deadline);
  if (!fd) return fd.error();
  if (!ssl) return Error("tls: " + tls::DrainOpenSslErrors());
  // A write to a peer that has gone raises SIGPIPE here; the agent ignores
  // that signal from its start, so the write fails with EPIPE instead.
  if (SSL_set_fd(ssl.get(), fd->get()) != 1) return Error("tls: " + tls::DrainOpenSslErrors());
  // Partial writes let Write() count what really went out when a deadline
  // interrupts a large body.
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_set_connect_state(ssl.get());
  TlsConnection conn(std::move(*fd), std::move(ssl));
  conn.readDeadline_ = deadline;
  conn.writeDeadline_ = deadline;
  if (auto st = conn.Handshake(deadline); !st) return st.error();
  conn.sessionIntact_ = true;
  return conn;
}

Status TlsConnection::Handshake(Clock::time_point deadline) {
  const TlsStep step = tls::TlsHandshake(ssl_.get(), deadline);
  switch (step.end) {
    case TlsStepEnd::Done:
      return OkStatus();
    case TlsStepEnd::Timeout:
      return Error("tls: handshake with " + remote_ + ": i/o timeout");
    case TlsStepEnd::PollFailed:
      return Error("tls: handshake: poll: " + ErrnoText(step.errnoValue), step.errnoValue);
    case TlsStepEnd::Failed:
      break;
  }
  const IoResult failed = Failure("handshake", step);
  std::string text = failed.error.Text();
  if (!step.verifyError.empty()) text += " (" + step.verifyError + ")";
  return Error(text, failed.error.Code());
}

Status TlsConnection::SetDeadline(Clock::time_point t) {
  if (!fd_.Valid()) return kClosed;
  readDeadline_ = t;
  writeDeadline_ = t;
  return OkStatus();
}

Status TlsConnection::SetReadDeadline(Clock::time_point t) {
  if (!fd_.Valid()) return kClosed;
  readDeadline_ = t;
  return OkStatus();
}

Status TlsConnection::SetWriteDeadline(Clock::time_point t) {
  if (!fd_.Valid()) return kClosed;
  writeDeadline_ = t;
  return OkStatus();
}

IoResult TlsConnection::Ended(const char* op, const TlsStep& step) {
  switch (step.end) {
    case TlsStepEnd::Done:
      return {step.count, IoEnd::Ok, {}};
    case TlsStepEnd::Timeout:
      return {step.count, IoEnd::Timeout,
              Error(std::string(op) + " tcp " + local_ + "->" + remote_ + ": i/o timeout", ETIMEDOUT)};
    case TlsStepEnd::PollFailed:
      return {step.count, IoEnd::Failed,
              Error(std::string(op) + ": poll: " + ErrnoText(step.errnoValue), step.errnoValue)};
    case TlsStepEnd::Failed:
      break;
  }
  return Failure(op, step);
}

IoResult TlsConnection::Failure(const char* op, const TlsStep& step) {
  const std::size_t count = step.count;
  // After any error but the peer's close-notify, OpenSSL must not be asked to
  // send close-notify.
  if (step.failure != TlsFailure::CloseNotify) sessionIntact_ = false;
  const std::string where = std::string(op) + " tcp " + local_ + "->" + remote_ + ": ";
  switch (step.failure) {
    case TlsFailure::CloseNotify:
      return {count, IoEnd::Closed, Error("EOF")};
    case TlsFailure::Eof:
      return {count, IoEnd::Closed, Error("unexpected EOF")};
    case TlsFailure::Socket:
      return {count, IoEnd::Failed, Error(where + ErrnoText(step.errnoValue), step.errnoValue)};
    case TlsFailure::PeerAlert:
      return {count, IoEnd::PeerAlert, Error(where + step.detail)};
    case TlsFailure::None:
    case TlsFailure::Tls:
      break;
  }
  return {count, IoEnd::Failed, Error(where + step.detail)};
}

IoResult TlsConnection::Write(std::string_view data) {
  if (!fd_.Valid()) return {0, IoEnd::Failed, kClosed};
  return Ended("write", tls::TlsWrite(ssl_.get(), data, writeDeadline_));
}

IoResult TlsConnection::Read(std::span<char> buf) {
  if (!fd_.Valid()) return {0, IoEnd::Failed, kClosed};
  return Ended("read", tls::TlsRead(ssl_.get(), buf, tls::ReadAmount::Some, readDeadline_));
}

Status TlsConnection::Close() {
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
