#pragma once

// Real peers for the delivery and collector tests: child processes killed by
// pid, the reference collector, an in-process TLS 1.3 server whose behaviour
// after the handshake is chosen by the test, a TCP listener that never speaks
// TLS, and a relay that throttles one direction. Everything listens on
// loopback only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/test_support.hpp"
#include "tls/openssl_handles.hpp"

namespace quorl::test {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process with standard output and error in files and standard input
// on a pipe that stays open until the process is killed.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& dir, const std::string& name)
      : out_path_(dir + "/" + name + ".out"), err_path_(dir + "/" + name + ".err") {
    int in_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const UniqueFd child_stdin(in_pipe[0]);
    stdin_ = UniqueFd(in_pipe[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in_pipe[0], 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // The process's end is an event: its pidfd becomes readable.
    pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!pidfd_.Valid()) {
      Kill();
      throw std::runtime_error("pidfd_open");
    }
  }
  ~BackgroundProcess() { Kill(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The process's id, or -1 once it has ended.
  [[nodiscard]] pid_t Pid() const { return pid_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits for the process to end by itself; returns its exit status or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    if (pid_ <= 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void WriteStdin(const std::string& text) {
    if (::write(stdin_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("cannot write to the child's standard input");
    }
  }
  [[nodiscard]] std::string Out() const { return Slurp(out_path_); }
  [[nodiscard]] std::string Err() const { return Slurp(err_path_); }
  // Waits until standard output or error holds `text`; gives up at once when
  // the process has ended without writing it (a program that could not start,
  // or failed), instead of at the deadline.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Taken before the output is read, so that what a process wrote just
      // before it ended is still seen.
      const bool ended = Ended();
      if (Out().find(text) != std::string::npos || Err().find(text) != std::string::npos) return true;
      if (ended || std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // True once the process has ended (or was reaped).
  [[nodiscard]] bool Ended() const {
    pollfd p{pidfd_.get(), POLLIN, 0};
    return pid_ <= 0 || ::poll(&p, 1, 0) == 1;
  }
  // A descriptor that becomes readable when the process ends, for a poll that
  // waits on something else too.
  [[nodiscard]] int EndFd() const { return pidfd_.get(); }
  // Waits until standard output shows "`banner` 127.0.0.1:PORT" and returns
  // PORT, or 0 when it does not within `timeout`.
  int LoopbackPort(const std::string& banner, std::chrono::milliseconds timeout) const {
    const std::string prefix = banner + " 127.0.0.1:";
    if (!WaitFor(prefix, timeout)) return 0;
    const std::string out = Out();
    const auto at = out.find(prefix);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + prefix.size());
  }

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  std::string out_path_;
  std::string err_path_;
};

// What the reference collector is started with.
struct CollectorOptions {
  std::string cert{};  // its chain in PEM
  std::string key{};
  std::string ca{};                  // agents must present a certificate from this CA
  std::string reports{};             // the directory it stores the reports in
  std::vector<std::string> extra{};  // further arguments
  std::vector<std::string> env{};    // "NAME=value", set for the collector alone
  std::string name = "collector";    // its output goes to `name`.out and `name`.err
};

// The reference collector, tools/collector/quorl_collector, listening on an
// ephemeral loopback port.
class ReferenceCollector : public BackgroundProcess {
 public:
  [[nodiscard]] static std::string Path() { return std::string(QUORL_BINARY_DIR) + "/tools/collector/quorl_collector"; }

  // Starts the collector, its output in `dir`, and waits until it tells its
  // port; throws when it does not.
  ReferenceCollector(const CollectorOptions& opts, const std::string& dir)
      : BackgroundProcess(Argv(opts), dir, opts.name),
        reports_(opts.reports),
        port_(LoopbackPort("listening on", std::chrono::seconds(30))) {
    if (port_ == 0) throw std::runtime_error("the collector did not start: " + Out() + Err());
  }

  [[nodiscard]] int Port() const { return port_; }
  // The URI that names it to an agent.
  [[nodiscard]] std::string Uri() const { return "tcp://localhost:" + std::to_string(port_); }
  // What each entry of the reports directory holds, in the order of their names.
  [[nodiscard]] std::vector<std::string> Reports() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(reports_)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> reports;
    for (const auto& name : names) reports.push_back(ReadFile(name));
    return reports;
  }

 private:
  static std::vector<std::string> Argv(const CollectorOptions& opts) {
    std::vector<std::string> argv;
    if (!opts.env.empty()) {
      argv.emplace_back("/usr/bin/env");
      argv.insert(argv.end(), opts.env.begin(), opts.env.end());
    }
    argv.insert(argv.end(), {Path(), "--listen", "127.0.0.1:0", "--cert", opts.cert, "--key", opts.key, "--ca", opts.ca,
                             "--out", opts.reports});
    argv.insert(argv.end(), opts.extra.begin(), opts.extra.end());
    return argv;
  }

  std::string reports_;
  int port_;
};

// A listening socket on an ephemeral loopback port.
inline UniqueFd ListenLoopback(int& port, bool ipv6 = false) {
  UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind6");
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  }
  ::listen(fd.get(), 16);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

// Waits for `fd` to become ready, giving up early when a stop is requested.
inline bool PollUntil(int fd, short events, const std::stop_token& stop) {
  pollfd p{fd, events, 0};
  while (!stop.stop_requested()) {
    if (::poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

// What the in-process TLS server does once the handshake is over.
enum class AfterHandshake {
  AnswerByte,       // read the frame, answer one byte
  CloseAfterFrame,  // read the frame, then close without answering
  Silent,           // read the frame, then say nothing until stopped
  NeverRead,        // read nothing at all
  VanishMidFrame,   // read part of the frame, then end the connection without a word
};

struct TlsServerOptions {
  std::string certPath;  // chain in PEM
  std::string keyPath;
  std::string clientCaPath;  // clients must present a certificate from this CA
  int maxVersion = TLS1_3_VERSION;
  int minVersion = TLS1_3_VERSION;
  AfterHandshake after = AfterHandshake::AnswerByte;
  bool ipv6 = false;
};

// A TLS server on one thread that serves a single connection.
class TestTlsServer {
 public:
  explicit TestTlsServer(TlsServerOptions opts) : opts_(std::move(opts)), ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX* ctx = ctx_.get();
    SSL_CTX_set_min_proto_version(ctx, opts_.minVersion);
    SSL_CTX_set_max_proto_version(ctx, opts_.maxVersion);
    SSL_CTX_set_num_tickets(ctx, 0);
    if (SSL_CTX_use_certificate_chain_file(ctx, opts_.certPath.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, opts_.keyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(ctx, opts_.clientCaPath.c_str(), nullptr) != 1) {
      throw std::runtime_error("test server: cannot load its certificate, key or CA");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    listenFd_ = ListenLoopback(port_, opts_.ipv6);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  TestTlsServer(const TestTlsServer&) = delete;
  TestTlsServer& operator=(const TestTlsServer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  // Everything received after the handshake.
  [[nodiscard]] std::string Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  [[nodiscard]] bool HandshakeDone() const { return handshake_done_.load(); }
  // The host name the client sent in SNI during the handshake; nothing when it
  // sent none.
  [[nodiscard]] std::optional<std::string> ServerName() const {
    std::lock_guard lock(mu_);
    return server_name_;
  }
  // Waits until the whole frame has arrived.
  bool WaitForFrame(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return frame_done_; });
  }
  // Waits until the server has closed its end of the connection.
  bool WaitForClose(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return closed_; });
  }

 private:
  void Serve(const std::stop_token& stop) {
    if (!PollUntil(listenFd_.get(), POLLIN, stop)) return;
    UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.Valid()) return;
    {
      // The session is freed before the socket closes, without a shutdown:
      // no close-notify leaves unless the conversation sent one.
      const tls::SslPtr ssl(SSL_new(ctx_.get()));
      SSL_set_fd(ssl.get(), fd.get());
      if (Step(ssl.get(), stop, [](SSL* s) { return SSL_accept(s); })) {
        if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) {
          std::lock_guard lock(mu_);
          server_name_ = name;
        }
        handshake_done_.store(true);
        Converse(ssl.get(), stop);
      }
    }
    fd.Reset();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Runs one OpenSSL call until it succeeds, fails, or the server is stopped.
  template <class F>
  bool Step(SSL* ssl, const std::stop_token& stop, F call) {
    for (;;) {
      const int rc = call(ssl);
      if (rc > 0) return true;
      const int err = SSL_get_error(ssl, rc);
      ERR_clear_error();
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
      if (!PollUntil(SSL_get_fd(ssl), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stop)) return false;
    }
  }

  bool ReadSome(SSL* ssl, const std::stop_token& stop, std::size_t want) {
    std::vector<char> buf(want);
    std::size_t got = 0;
    if (!Step(ssl, stop, [&](SSL* s) { return SSL_read_ex(s, buf.data(), want, &got); })) return false;
    std::lock_guard lock(mu_);
    received_.append(buf.data(), got);
    return true;
  }

  void Converse(SSL* ssl, const std::stop_token& stop) {
    if (opts_.after != AfterHandshake::NeverRead) {
      while (Received().size() < 4) {
        if (!ReadSome(ssl, stop, 4 - Received().size())) return;
      }
      const std::string head = Received().substr(0, 4);
      const auto* b = reinterpret_cast<const unsigned char*>(head.data());
      const std::size_t frame = 4 + ((std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
      const std::size_t total = opts_.after == AfterHandshake::VanishMidFrame ? 5 : frame;
      while (Received().size() < total) {
        if (!ReadSome(ssl, stop, std::min<std::size_t>(total - Received().size(), 1 << 16))) return;
      }
      if (total < frame) {
        // The end of the sending side reaches the agent first, then the close
        // with the rest of the frame unread makes the kernel answer with a
        // reset. A socket that had seen the end is told of the reset as EPIPE,
        // so the agent's next write raises SIGPIPE unless it is ignored.
        ::shutdown(SSL_get_fd(ssl), SHUT_WR);
        return;
      }
      {
        std::lock_guard lock(mu_);
        frame_done_ = true;
      }
      cv_.notify_all();
    }
    switch (opts_.after) {
      case AfterHandshake::AnswerByte:
        (void)Step(ssl, stop, [](SSL* s) { return SSL_write(s, "k", 1); });
        (void)PollUntil(SSL_get_fd(ssl), POLLIN, stop);
        break;
      case AfterHandshake::CloseAfterFrame:
        SSL_shutdown(ssl);
        break;
      case AfterHandshake::VanishMidFrame:
        // Ended above, in the middle of the frame.
        break;
      case AfterHandshake::Silent:
      case AfterHandshake::NeverRead: {
        std::unique_lock lock(mu_);
        cv_.wait(lock, stop, [] { return false; });
        break;
      }
    }
  }

  TlsServerOptions opts_;
  tls::SslCtxPtr ctx_;
  UniqueFd listenFd_;
  int port_ = 0;
  std::atomic<bool> handshake_done_{false};
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::string received_;
  std::optional<std::string> server_name_;
  bool frame_done_ = false;
  bool closed_ = false;
  // Last, so that it is stopped and joined before the members it uses go.
  std::jthread thread_;
};

// A TCP relay from an ephemeral loopback port to `targetPort` that can slow
// each direction: the client's bytes to `clientRate` bytes a second, and,
// once the client has sent `trickleAfter` bytes, the server's bytes to one
// every `trickleEvery`.
struct RelayOptions {
  int targetPort = 0;
  std::size_t clientRate = 0;  // 0: unlimited
  std::size_t trickleAfter = SIZE_MAX;
  std::chrono::milliseconds trickleEvery{1000};
};

class ThrottlingRelay {
 public:
  explicit ThrottlingRelay(RelayOptions opts)
      : opts_(opts), listenFd_(ListenLoopback(port_)), thread_([this](std::stop_token stop) { Run(stop); }) {}
  ThrottlingRelay(const ThrottlingRelay&) = delete;
  ThrottlingRelay& operator=(const ThrottlingRelay&) = delete;
  [[nodiscard]] int Port() const { return port_; }

 private:
  void Run(const std::stop_token& stop) {
    if (!PollUntil(listenFd_.get(), POLLIN, stop)) return;
    const UniqueFd client_fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const UniqueFd server_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int client = client_fd.get();
    const int server = server_fd.get();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(opts_.targetPort));
    if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::size_t from_client = 0;
    auto next_trickle = std::chrono::steady_clock::now();
    const auto tick = std::chrono::milliseconds(10);
    std::vector<char> buf(1 << 16);
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 10) < 0) break;
      if (fds[0].revents != 0) {
        const std::size_t budget = opts_.clientRate == 0 ? buf.size() : std::max<std::size_t>(1, opts_.clientRate / 100);
        const ssize_t n = ::recv(client, buf.data(), std::min(budget, buf.size()), 0);
        if (n <= 0) break;
        from_client += static_cast<std::size_t>(n);
        if (::send(server, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        if (opts_.clientRate != 0) std::this_thread::sleep_for(tick);
      }
      if (fds[1].revents != 0) {
        const bool trickling = from_client >= opts_.trickleAfter;
        if (trickling && std::chrono::steady_clock::now() < next_trickle) {
          std::this_thread::sleep_for(tick);
          continue;
        }
        const ssize_t n = ::recv(server, buf.data(), trickling ? 1 : buf.size(), 0);
        if (n <= 0) break;
        if (::send(client, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        next_trickle = std::chrono::steady_clock::now() + opts_.trickleEvery;
      }
    }
  }

  RelayOptions opts_;
  int port_ = 0;
  UniqueFd listenFd_;
  // Last, so that it is stopped and joined before the members it uses go.
  std::jthread thread_;
};

}  // namespace quorl::test
