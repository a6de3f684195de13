/*
 * Serialises fields into journald's native format and delivers the bytes over one datagram socket.
 * Send tries a plain datagram first; when the kernel finds it too large, SendAsFile puts the same
 * bytes in a memory file and passes its descriptor. The socket is never connected: each message
 * names its destination, so a restarted journal is reached without reopening anything.
 */
#include "log/journal_socket.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/io.hpp"
#include "log/unix_socket.hpp"

namespace quorl::log {

std::string EncodeJournalEntry(std::span<const JournalField> fields) {
  std::string out;
  std::size_t size = 0;
  // Ten extra bytes cover the longer form: two line feeds and an eight-byte length.
  for (const auto& f : fields) size += f.name.size() + f.value.size() + 10;
  out.reserve(size);
  for (const auto& f : fields) {
    out.append(f.name);
    if (f.value.find('\n') == std::string_view::npos) {
      out.push_back('=');
    } else {
      out.push_back('\n');
      const auto len = static_cast<std::uint64_t>(f.value.size());
      // Shifting puts the lowest byte first on any host: a length of 300 becomes 44, 1 and six
      // zeros.
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xffU));
    }
    out.append(f.value);
    out.push_back('\n');
  }
  return out;
}

JournalSocket::JournalSocket(std::string path)
    : path_(std::move(path)), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

Status JournalSocket::Send(std::string_view entry) const {
  // The constructor cannot report a failed socket call, so it surfaces here.
  if (!fd_.Valid()) return Error("no socket for the journal");
  auto addr = UnixAddress(path_);
  if (!addr) return Error("journal socket path too long");
  iovec iov{const_cast<char*>(entry.data()), entry.size()};
  msghdr msg{};
  msg.msg_name = &*addr;
  msg.msg_namelen = sizeof *addr;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (;;) {
    if (::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL) >= 0) return OkStatus();
    if (errno == EINTR) continue;
    if (errno == EMSGSIZE || errno == ENOBUFS) return SendAsFile(entry, *addr);
    return Error(ErrnoText(errno), errno);
  }
}

Status JournalSocket::SendAsFile(std::string_view entry, sockaddr_un& addr) const {
  // A sealed memory file, which journald maps without copying.
  const UniqueFd file(::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file.Valid()) return Error(ErrnoText(errno), errno);
  if (Status s = WriteAll(file.get(), entry); !s) return s;
  // Sealing must follow the write, since F_SEAL_WRITE would make WriteAll fail.
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
    return Error(ErrnoText(errno), errno);
  }

  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // No data buffer is set: the datagram is empty and carries only the descriptor.
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = sizeof addr;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  const int passed = file.get();
  std::memcpy(CMSG_DATA(cmsg), &passed, sizeof passed);
  for (;;) {
    if (::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL) >= 0) return OkStatus();
    if (errno == EINTR) continue;
    return Error(ErrnoText(errno), errno);
  }
}

}  // namespace quorl::log
