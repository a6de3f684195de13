/*
 * Keeps a normalised prefix and the descriptor given at construction, and hands both to the writer
 * in Setup.
 */
#include "log/stream_logger.hpp"

namespace quorl::log {

StreamLogger::StreamLogger(DebugSwitch debug, int fd) : StreamLogger(debug, fd, stdlibLogFlags(debug)) {}

StreamLogger::StreamLogger(DebugSwitch debug, int fd, unsigned header_flags)
    : Backend(debug), fd_(fd), writer_(header_flags) {}

Status StreamLogger::SetPrefix(std::string_view prefix) {
  prefix_ = NormalizeRecordPrefix(prefix);
  writer_.SetPrefix(prefix_);
  return OkStatus();
}

Status StreamLogger::Setup() {
  // The prefix goes first, so the writer has it before it is given the descriptor.
  writer_.SetPrefix(prefix_);
  writer_.SetFd(fd_);
  return OkStatus();
}

}  // namespace quorl::log
