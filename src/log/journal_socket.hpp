#pragma once

// The journal's native protocol: an entry is a list of fields, sent to the
// journal socket as one datagram, or, when too large for one, written to a
// sealed memory file whose descriptor is passed instead.

#include <sys/un.h>

#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace quorl::log {

struct JournalField {
  std::string_view name;
  std::string_view value;
};

// "NAME=value\n" per field; a value holding a line feed is written as "NAME\n",
// its length as a 64-bit little-endian number, the value and "\n".
[[nodiscard]] std::string EncodeJournalEntry(std::span<const JournalField> fields);

class JournalSocket {
 public:
  explicit JournalSocket(std::string path);

  // Sends one encoded entry. Unlike libsystemd's sender, a journal that is not
  // there is an error: the caller must learn that the entry was lost.
  [[nodiscard]] Status Send(std::string_view entry) const;

  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  // Sends `entry` in a file passed to the journal at `addr`.
  [[nodiscard]] Status SendAsFile(std::string_view entry, sockaddr_un& addr) const;

  std::string path_;
  UniqueFd fd_;
};

}  // namespace quorl::log
