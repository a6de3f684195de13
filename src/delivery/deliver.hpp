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

// How Deliver() ended when it did not fail. DeadlineNotSet is kept for callers
// that switch over the outcome; Deliver() reports a deadline that cannot be set
// as an error, since nothing has been sent at that point.
enum class Outcome { Delivered, DeadlineNotSet };

// Limits of the exchange: connecting and the handshake, then the whole
// acknowledgement read, then the whole frame write.
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kReadTimeout{20};
inline constexpr std::chrono::seconds kWriteTimeout{10};

// The largest body a 32-bit length field can describe.
inline constexpr std::uint64_t kMaxFrameBody = 0xFFFFFFFFULL;

// The length field for a body of `size` bytes; an error when it does not fit.
[[nodiscard]] Result<std::array<unsigned char, 4>> EncodeFrameLength(std::uint64_t size);

// `t` in UTC as "2006-01-02 15:04:05.123 +0000 UTC": the fraction of the second
// has up to nine digits without trailing zeros and is left out when zero.
[[nodiscard]] std::string FormatUtcTime(std::chrono::system_clock::time_point t);

// Sends `document` to the collector named by `srvUri` (the network type is its
// scheme, the address its host and port). `srvUriText` is the operator's text,
// used only in the progress message. Every failure is logged through `logger`
// with its own message, and the returned error is the one for the fatal stop.
// Right after connecting, the connection's close is registered as a clean-up
// step (RegisterCleanup), so it stays open until the clean-up steps run.
[[nodiscard]] Result<Outcome> Deliver(std::string_view document, const Uri& srvUri, const std::string& srvUriText,
                                      const tls::TlsSettings& settings, log::Logger& logger);

}  // namespace quorl::delivery
