#pragma once

// A socket BIO that writes with MSG_NOSIGNAL. OpenSSL's own socket BIO uses
// plain write(), which raises SIGPIPE and kills the process when the collector
// has already closed its end; this one reports EPIPE as an ordinary error.

struct bio_st;

namespace quorl::delivery {

// A new BIO over `fd`, which stays owned by the caller. Null when OpenSSL
// cannot allocate it.
[[nodiscard]] bio_st* NewNoSignalSocketBio(int fd);

}  // namespace quorl::delivery
