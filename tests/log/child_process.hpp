#pragma once

// Runs a test body in a forked child, optionally inside a private mount
// namespace, with its standard output and standard error captured. Whatever the
// body mounts (a tmpfs on /run or /dev, a daemon's socket) is gone when the
// child ends, and the host's mounts are never touched.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/io.hpp"
#include "log/logger.hpp"

namespace quorl::test {

enum class MountNs { Shared, Private };

struct ChildResult {
  pid_t pid = -1;
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline std::string ReadWholeFd(int fd) {
  std::string data;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Waits for `pid` up to `timeout`, then kills it by pid. Returns the exit status,
// or 128 + signal.
inline int WaitOrKill(pid_t pid, std::chrono::milliseconds timeout) {
  // The pidfd becomes readable when the process ends; without one, the process
  // is killed at once rather than waited for without a limit. (glibc 2.36's
  // pidfd_open wrapper is declared without C linkage, so the call goes direct.)
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pidfd, POLLIN, 0};
  if (pidfd < 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) != 1) ::kill(pid, SIGKILL);
  if (pidfd >= 0) ::close(pidfd);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// Forks; the child enters the namespace (when asked), runs `body` and exits with
// its result. A body that cannot enter the namespace exits with 97.
inline ChildResult RunInChild(const std::function<int()>& body, MountNs ns = MountNs::Shared, int timeout_s = 60) {
  ChildResult result;
  const int out = ::memfd_create("child-stdout", MFD_CLOEXEC);
  const int err = ::memfd_create("child-stderr", MFD_CLOEXEC);
  // Output the parent still holds in its stdio buffers would otherwise be
  // copied into the child and written there as if the child had produced it.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (ns == MountNs::Private) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        const std::string why = std::string("private mount namespace: ") + std::strerror(errno) + "\n";
        static_cast<void>(WriteAll(STDERR_FILENO, why));
        ::_exit(97);
      }
    }
    int rc = 98;
    try {
      rc = body();
    } catch (const std::exception& e) {
      const std::string why = std::string("exception: ") + e.what() + "\n";
      static_cast<void>(WriteAll(STDERR_FILENO, why));
    }
    ::_exit(rc);
  }
  result.pid = pid;
  if (pid > 0) result.status = WaitOrKill(pid, std::chrono::seconds(timeout_s));
  result.out = ReadWholeFd(out);
  result.err = ReadWholeFd(err);
  ::close(out);
  ::close(err);
  return result;
}

// Fails the body with a reason on its standard error.
inline int Fail(const std::string& why) {
  const std::string line = "child failed: " + why + ": " + std::strerror(errno) + "\n";
  static_cast<void>(WriteAll(STDERR_FILENO, line));
  return 1;
}

// Starts a daemon in the foreground of its own child; it dies with the process
// that started it, so a body that ends early leaves nothing behind.
inline pid_t StartDaemon(const std::vector<std::string>& argv) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Ends a daemon started above, by pid.
inline void StopDaemon(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  WaitOrKill(pid, std::chrono::seconds(10));
}

// Polls `ready` every 20 ms until it holds or `timeout` passes.
inline bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Starts the daemon `argv` as StartDaemon does and waits up to 15 seconds for
// the socket it serves at `socket`. A daemon that has not created it by then is
// stopped, and the result is -1.
inline pid_t StartServing(const std::vector<std::string>& argv, const std::string& socket) {
  const pid_t pid = StartDaemon(argv);
  if (WaitFor([&] { return IsSocket(socket); }, std::chrono::seconds(15))) return pid;
  StopDaemon(pid);
  return -1;
}

// The logger getLogger chooses, when it is of `type`. Otherwise `daemon` is
// stopped, and the error is the type chosen or why there was none.
inline Result<std::unique_ptr<log::Logger>> LoggerOfType(const std::string& type, log::DebugSwitch debug,
                                                         pid_t daemon) {
  auto logger = log::getLogger(debug);
  if (logger && (*logger)->TypeName() == type) return logger;
  StopDaemon(daemon);
  return Error(logger ? (*logger)->TypeName() : logger.error().Text());
}

// A Unix socket of `type` bound at `path` (listening, for a stream socket).
inline int BindUnix(int type, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Mounts an empty tmpfs on `path`; inside a private mount namespace only.
inline bool MountTmpfs(const std::string& path) {
  return ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID, "mode=0755") == 0;
}

// Replaces /dev with an empty tmpfs and binds null, zero and urandom from the
// real one back into it, so that /dev/log is the test's to shape. `scratch` is
// an empty directory that holds the real /dev meanwhile.
inline bool PrivateDev(const std::string& scratch) {
  const std::string old_dev = scratch + "/olddev";
  if (::mkdir(old_dev.c_str(), 0700) != 0) return false;
  if (::mount("/dev", old_dev.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  if (!MountTmpfs("/dev")) return false;
  for (const char* name : {"null", "zero", "urandom"}) {
    const std::string target = std::string("/dev/") + name;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    if (::mount((old_dev + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  return true;
}

// An empty /run (and with it no journal socket) and a /dev of the child's own,
// as PrivateDev makes it; 0, or the body's failure.
inline int PrivateRunAndDev(const std::string& scratch) {
  if (!MountTmpfs("/run")) return Fail("tmpfs on /run");
  if (!PrivateDev(scratch)) return Fail("private /dev");
  return 0;
}

// Runs `body` in a child in a private mount namespace where /run (and with it
// any journal socket) is empty and /dev holds only null, zero and urandom, as
// PrivateRunAndDev makes them with `scratch`.
inline ChildResult RunWithPrivateRunAndDev(const std::string& scratch, const std::function<int()>& body) {
  return RunInChild(
      [&]() -> int {
        if (int rc = PrivateRunAndDev(scratch); rc != 0) return rc;
        return body();
      },
      MountNs::Private);
}

}  // namespace quorl::test
