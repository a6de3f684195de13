#pragma once

// A real libvirtd for the tests: started in a private mount namespace (tmpfs over
// /run and /var, its own configuration and socket directory, no hypervisor
// driver modules) serving libvirt's test driver, and stopped by its pid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "log/unix_socket.hpp"
#include "support/pki.hpp"
#include "support/test_support.hpp"

namespace quorl::test {

using namespace std::chrono_literals;

inline constexpr const char* kLibvirtd = "/usr/sbin/libvirtd";
inline constexpr const char* kUnshare = "/usr/bin/unshare";

// Waits up to `limit` for the child `pid` to end, and reaps it when it has;
// false when it still runs. Its end is an event: a pidfd becomes readable when
// the process exits.
inline bool WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  ::close(pidfd);
  if (ended) ::waitpid(pid, nullptr, 0);
  return ended;
}

// Ends the child `pid` with `sig`, or with SIGKILL when it still runs after
// `grace`, and reaps it.
inline void EndChild(pid_t pid, int sig, std::chrono::milliseconds grace) {
  ::kill(pid, sig);
  if (WaitExit(pid, grace)) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A libvirtd process, stopped by its pid when the owner goes.
class Daemon {
 public:
  Daemon(const ScopedTempDir& dir) : socket_(dir.File("sock/libvirt-sock")) {
    ::mkdir(dir.File("sock").c_str(), 0700);
    ::mkdir(dir.File("nodrivers").c_str(), 0700);
    const std::string conf = dir.File("libvirtd.conf");
    WriteFile(conf, "listen_tls = 0\nlisten_tcp = 0\n"
                                 "unix_sock_dir = \"" + dir.File("sock") + "\"\n"
                                 "unix_sock_rw_perms = \"0700\"\n"
                                 "auth_unix_rw = \"none\"\nauth_unix_ro = \"none\"\n"
                                 "log_outputs = \"3:file:" + dir.File("libvirtd.log") + "\"\n");
    // With an empty driver directory the daemon loads no hypervisor drivers and
    // serves only the built-in test driver.
    const std::string drivers = "LIBVIRT_DRIVER_DIR=" + dir.File("nodrivers");
    const std::string script =
        "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var && exec " + std::string(kLibvirtd) + " -f " + conf;
    // Everything the child needs is built before the fork, which then only execs.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(drivers.c_str()));
    env.push_back(nullptr);
    const char* argv[] = {"unshare", "-m", "--propagation", "private", "sh", "-c", script.c_str(), nullptr};
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execve(kUnshare, const_cast<char**>(argv), env.data());
      ::_exit(127);
    }
    ::close(null);
  }

  ~Daemon() {
    if (pid_ <= 0) return;
    // A stopped daemon would not act on SIGTERM until continued.
    ::kill(pid_, SIGCONT);
    EndChild(pid_, SIGTERM, 5s);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Waits up to 30 s until the daemon listens on its socket; false when it
  // ended or never listened. The socket file exists a moment before the daemon
  // listens on it, so readiness is a connection that succeeds; a libvirt client
  // connecting after that waits, if need be, until the daemon serves.
  bool WaitReady() {
    for (int i = 0; i < 300; ++i) {
      if (log::ConnectUnix(SOCK_STREAM, socket_).get() >= 0) return true;
      if (WaitExit(pid_, 100ms)) {
        pid_ = -1;
        return false;
      }
    }
    return false;
  }

  [[nodiscard]] std::string Uri() const { return "test+unix:///default?socket=" + socket_; }
  [[nodiscard]] const std::string& Socket() const { return socket_; }

  // Stops and continues the daemon, as a hung host would leave it.
  void Stop() const { ::kill(pid_, SIGSTOP); }
  void Continue() const { ::kill(pid_, SIGCONT); }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// Runs the built agent in dump mode (-D, -nhv) against the libvirt `uri`, with
// `extra` options, a client configuration made from a fresh test PKI in `dir`,
// and `dir`/run as its working directory.
inline ProcessResult RunAgentDump(const ScopedTempDir& dir, const std::string& uri,
                                  const std::vector<std::string>& extra = {}, int timeoutS = 120) {
  Pki pki(dir.Path());
  const auto client = pki.Client("client");
  WriteFile(dir.File("client.json"),
            R"({"certs":[{"cert":")" + client.certPath + R"(","key":")" + client.keyPath + R"("}]})");
  ::mkdir(dir.File("run").c_str(), 0700);
  std::vector<std::string> argv{std::string(QUORL_BINARY_DIR) + "/quorl_agent", "-D", "-nhv"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("-c" + dir.File("client.json"));
  argv.push_back("-l" + uri);
  const std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  return RunProcess(argv, &env, dir.File("run"), timeoutS);
}

}  // namespace quorl::test
