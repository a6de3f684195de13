#include "common/safe_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <vector>

namespace quorl {
namespace {

Status CheckReadable(const struct stat& st, const std::string& path) {
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  return OkStatus();
}

Status CheckWritable(const struct stat& st, const std::string& path) {
  if (S_ISLNK(st.st_mode)) return Error("open " + path + ": is a symbolic link");
  if (S_ISDIR(st.st_mode)) return PathError("open", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  const uid_t self = ::geteuid();
  if (st.st_uid != self) {
    return Error("open " + path + ": owned by uid " + std::to_string(st.st_uid) + ", not by the agent's uid " +
                 std::to_string(self));
  }
  // A second name for the file may be a hard link to one of the agent's own
  // files, made by someone who could not have opened it.
  if (st.st_nlink != 1) return Error("open " + path + ": has " + std::to_string(st.st_nlink) + " hard links");
  return OkStatus();
}

int OpenRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The descriptor was opened non-blocking only so that the open itself could not
// block; once it is known to be a regular file it goes on as a plain one.
Status ClearNonBlocking(int fd, const std::string& path) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return PathError("fcntl", path, errno);
  return OkStatus();
}

// "uid 65534 (nobody)", or "uid 65534" when the user database has no name for it.
std::string OwnerText(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    text += " (" + std::string(found->pw_name) + ")";
  }
  return text;
}

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

void WipeStorage(std::string& s) {
  s.resize(s.capacity());
  // explicit_bzero, unlike a plain fill, is never left out because the storage
  // is freed right after.
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

void ReserveWiping(std::string& out, std::size_t size) {
  if (out.capacity() >= size) return;
  std::string grown;
  grown.reserve(std::max(size, out.capacity() * 2));
  grown.append(out);
  WipeStorage(out);
  out.swap(grown);
}

Status CheckOwnership(const std::string& path, const FileOwnership& ownership, FileGuard guard) {
  if (guard == FileGuard::None) return OkStatus();
  const uid_t self = ::geteuid();
  std::string broken;
  if (ownership.uid != 0 && ownership.uid != self) {
    broken = self == 0 ? "not owned by root" : "owned by neither root nor the agent's uid " + std::to_string(self);
  } else if ((ownership.mode & (S_IWGRP | S_IWOTH)) != 0) {
    broken = "writable by its group or others";
  } else if (guard == FileGuard::Secret && (ownership.mode & S_IROTH) != 0) {
    broken = "a private key readable by others";
  } else {
    return OkStatus();
  }
  return Error("read " + path + ": owner " + OwnerText(ownership.uid) + ", mode " + OctalMode(ownership.mode) + ": " +
               broken);
}

Result<UniqueFd> OpenReadOnly(const std::string& path) {
  struct stat st {};
  // The look before the open keeps devices from being opened at all, since the
  // open of some has effects of its own. When the look fails, the open reports
  // why.
  if (::stat(path.c_str(), &st) == 0) {
    if (Status s = CheckReadable(st, path); !s) return s.error();
  }
  UniqueFd fd(OpenRetrying(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.Valid()) return PathError("open", path, errno);
  // The path may have changed since the look; what counts is what was opened.
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (Status s = CheckReadable(st, path); !s) return s.error();
  if (Status s = ClearNonBlocking(fd.get(), path); !s) return s.error();
  return fd;
}

Status AppendFileContent(const std::string& path, std::size_t limit, std::string& out, FileGuard guard,
                         FileOwnership* seen) {
  auto fd = OpenReadOnly(path);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return PathError("stat", path, errno);
  // The owner and mode are those of the file that was opened and is about to be
  // read, so a file swapped in after a look at the path cannot slip through.
  const FileOwnership ownership{st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
  if (Status s = CheckOwnership(path, ownership, guard); !s) return s;
  if (seen != nullptr) *seen = ownership;

  // One byte past the limit is read to tell a file of exactly the limit from a
  // larger one, also when the file grows while it is read. Room is made for the
  // size the file has now plus that byte, and more only if it grows, so that a
  // small file costs no buffer of the whole limit.
  const std::size_t readLimit = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  const auto statSize = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
  const std::size_t start = out.size();
  std::size_t room = std::min(statSize + 1, readLimit);
  std::size_t got = 0;
  ReserveWiping(out, start + room);
  out.resize(start + room);
  while (got < readLimit) {
    if (got == room) {
      room = std::min(room * 2, readLimit);
      ReserveWiping(out, start + room);
      out.resize(start + room);
    }
    const ssize_t n = ::read(fd->get(), out.data() + start + got, room - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.resize(start);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) {
    out.resize(start);
    return Error("read " + path + ": file larger than " + std::to_string(limit) + " bytes", EFBIG);
  }
  out.resize(start + got);
  if (fd->Close() != 0) {
    const int err = errno;
    out.resize(start);
    return PathError("close", path, err);
  }
  return OkStatus();
}

Result<UniqueFd> OpenForWrite(const std::string& path, WriteMode mode) {
  struct stat st {};
  // The look before the open refuses what is plainly wrong without opening it.
  if (::lstat(path.c_str(), &st) == 0) {
    if (Status s = CheckWritable(st, path); !s) return s.error();
  }
  // O_NOFOLLOW makes a symbolic link planted after the look fail the open, and
  // O_NONBLOCK keeps a FIFO planted there from blocking it. Emptying waits for
  // the checks below: O_TRUNC would empty whatever the path led to.
  const int append = mode == WriteMode::Append ? O_APPEND : 0;
  UniqueFd fd(OpenRetrying(path, O_WRONLY | O_CREAT | append | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.Valid()) return PathError("open", path, errno);
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (Status s = CheckWritable(st, path); !s) return s.error();
  if (mode == WriteMode::Truncate && ::ftruncate(fd.get(), 0) != 0) return PathError("truncate", path, errno);
  if (Status s = ClearNonBlocking(fd.get(), path); !s) return s.error();
  return fd;
}

}  // namespace quorl
