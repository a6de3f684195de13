#pragma once

// The framed exchange with the collector: one connection, one frame (a 4-byte
// big-endian length and the document), one acknowledgement byte.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/uri.hpp"
#include "log/logger.hpp"
#include "tls/settings.hpp"

namespace quorl::delivery {

// How long each part of the exchange may take: connecting and the handshake,
// then the whole acknowledgement read, then the whole frame write. The read and
// write limits start together, once the handshake is done.
struct Limits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;
  std::chrono::milliseconds write;
};

// The limits of a real run.
inline constexpr Limits kLimits{std::chrono::seconds(30), std::chrono::seconds(20), std::chrono::seconds(10)};

// The largest body a 32-bit length field can describe.
inline constexpr std::uint64_t kMaxFrameBody = 0xFFFFFFFFULL;

// The length field for a body of `size` bytes; an error when it does not fit.
[[nodiscard]] Result<std::array<unsigned char, 4>> EncodeFrameLength(std::uint64_t size);

// Sends `document` to the collector named by `srvUri` (the network type is its
// scheme, the address its host and port) within `limits`. `srvUriText` is the
// operator's text, used only in the progress message. Every failure is logged
// through `logger` with its own message, and the returned error is the one for
// the fatal stop. The connection lives only inside the call: it is closed on
// every way out, before the caller goes on to end the run.
[[nodiscard]] Status Deliver(std::string_view document, const Uri& srvUri, const std::string& srvUriText,
                             const tls::TlsSettings& settings, log::Logger& logger, const Limits& limits);

}  // namespace quorl::delivery
