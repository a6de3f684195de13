#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unique_fd.hpp"
#include "tls/config_readers.hpp"

namespace quorl::tls {
Result<std::string> ReadConfigFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the type
  // check below then refuses it. It changes nothing for regular files.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) return PathError("open", path, errno);

  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");

  // Read one byte past the limit to tell a file of exactly the limit from a
  // larger one, also when the size changes while it is read. The buffer starts at
  // the size the file has now plus that byte, and grows only if the file does, so
  // a small file does not cost a zero-filled buffer of the whole limit.
  constexpr std::size_t kReadLimit = kMaxConfigBytes + 1;
  const auto statSize = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
  std::string data(std::min(statSize + 1, kReadLimit), '\0');
  std::size_t got = 0;
  while (got < kReadLimit) {
    if (got == data.size()) data.resize(std::min(data.size() * 2, kReadLimit));
    const ssize_t n = ::read(fd.Get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxConfigBytes) {
    return Error("read " + path + ": file larger than " + std::to_string(kMaxConfigBytes) + " bytes");
  }
  data.resize(got);
  return data;
}

}  // namespace quorl::tls
