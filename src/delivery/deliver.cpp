#include "delivery/deliver.hpp"

#include "common/utc_time.hpp"
#include "delivery/connection.hpp"

namespace quorl::delivery {

Result<std::array<unsigned char, 4>> EncodeFrameLength(std::uint64_t size) {
  if (size > kMaxFrameBody) {
    return Error("the document of " + std::to_string(size) + " bytes exceeds the largest frame body of " +
                 std::to_string(kMaxFrameBody) + " bytes");
  }
  return std::array<unsigned char, 4>{static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                                      static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
}

namespace {

// Without deadlines the exchange could hang the run for good, and nothing has
// been sent yet: not being able to set one is a failed delivery.
Status SetDeadlines(TlsConnection& conn, const Limits& limits, log::Logger& logger) {
  if (auto st = conn.SetDeadline(Clock::now() + limits.connect); !st) {
    logger.Err("cmd.quorl.Server.handler: Failed to set deadline: %v", st.error());
    return st.error();
  }
  if (auto st = conn.SetReadDeadline(Clock::now() + limits.read); !st) {
    logger.Err("cmd.quorl.Server.handler: Failed to set read deadline: %v", st.error());
    return st.error();
  }
  if (auto st = conn.SetWriteDeadline(Clock::now() + limits.write); !st) {
    logger.Err("cmd.quorl.Server.handler: Failed to set write deadline: %v", st.error());
    return st.error();
  }
  return OkStatus();
}

}  // namespace

Status Deliver(std::string_view document, const Uri& srvUri, const std::string& srvUriText,
               const tls::TlsSettings& settings, log::Logger& logger, const Limits& limits) {
  logger.Debug("main: Sending %v bytes to '%v'.", document.size(), srvUriText);
  // A length that does not fit would be sent truncated and desynchronise the
  // collector; refuse before connecting.
  auto length = EncodeFrameLength(document.size());
  if (!length) {
    logger.Err("main: Received error framing VMList: %v", length.error());
    return length.error();
  }

  auto connected = TlsConnection::Connect(srvUri.scheme, srvUri.host, settings, Clock::now() + limits.connect);
  if (!connected) {
    logger.Err("main: Received error connecting to server: %v", connected.error());
    return connected.error();
  }
  // Destroying the connection closes it (close-notify, then the socket), so it
  // is closed on every way out of here, before the caller's fatal stop or exit
  // shuts the logger down.
  TlsConnection& conn = *connected;

  if (Status st = SetDeadlines(conn, limits, logger); !st) return st;

  const IoResult head = conn.Write(std::string_view(reinterpret_cast<const char*>(length->data()), length->size()));
  if (!head.ok()) {
    logger.Err("main: Received error sending VMList size: %v", head.error);
    return head.error;
  }
  // A write ends Ok only once all of its bytes went out, so there is no short
  // count left to check after it.
  const IoResult body = conn.Write(document);
  if (!body.ok()) {
    logger.Err("main: Received error sending VMList: %v", body.error);
    return body.error;
  }
  logger.Debug("main: Sent %v bytes.", body.count);

  // The byte's value means nothing, and a close or silence still counts as
  // delivered. A fatal alert does not: in TLS 1.3 the collector checks our
  // certificate only after our side of the handshake has finished, so its
  // refusal arrives here.
  char ack[1];
  const IoResult answer = conn.Read(ack);
  if (answer.end == IoEnd::PeerAlert) {
    logger.Err("main: Received error reading acknowledgement: %v", answer.error);
    return answer.error;
  }
  logger.Debug("main: Finished at %v.", quorl::FormatUtcTime(std::chrono::system_clock::now()));
  return OkStatus();
}

}  // namespace quorl::delivery
