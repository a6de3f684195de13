#pragma once

// A decoder for PEM text: the blocks of a buffer in order, each with its type
// and decoded bytes. Text outside blocks, and anything that looks like a block
// but does not form a valid one, is skipped without an error, so a file with
// comments or a damaged block still yields its good blocks.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace quorl::tls {

struct PemBlock {
  std::string type;  // as written between "BEGIN " and the closing dashes
  std::vector<std::pair<std::string, std::string>> headers;  // RFC 1421 "Name: value" lines
  std::string bytes;  // the Base64 body, decoded
  std::size_t begin = 0;  // where its BEGIN line starts in the text
};

// Calls `visit` with every valid block of `text`, in order, and stops at the
// first error it returns. A block is a line "-----BEGIN TYPE-----", optional
// header lines holding ":", a Base64 body (spaces, tabs and line breaks
// ignored, standard alphabet with padding) and a line "-----END TYPE-----" with
// the same type and only white space after it. The time taken grows linearly
// with the size of `text`, whatever it holds. Only one decoded block is held at
// a time, so files of many blocks cost no more than their text and what the
// caller keeps.
[[nodiscard]] Status ForEachPemBlock(std::string_view text, const std::function<Status(PemBlock&)>& visit);

}  // namespace quorl::tls
