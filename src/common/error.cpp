#include "common/error.hpp"

#include <cstring>

namespace quorl {

std::string CombinedError::Text() const {
  std::string out;
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    if (i != 0) out += '\n';
    out += errors_[i].Text();
  }
  return out;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

Error PathError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + ErrnoText(err), err);
}

}  // namespace quorl
