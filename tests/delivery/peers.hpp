#pragma once

// Real peers for the delivery and collector tests: child processes killed by
// pid, an in-process TLS 1.3 server whose behaviour after the handshake is
// chosen by the test, a TCP listener that never speaks TLS, and a relay that
// throttles one direction. Everything listens on loopback only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    ::close(in_pipe[0]);
    stdin_ = in_pipe[1];
  }
  ~BackgroundProcess() {
    Kill();
    if (stdin_ >= 0) ::close(stdin_);
  }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits for the process to end by itself; returns its exit status or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void WriteStdin(const std::string& text) {
    if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("cannot write to the child's standard input");
    }
  }
  [[nodiscard]] std::string Out() const { return Slurp(out_path_); }
  [[nodiscard]] std::string Err() const { return Slurp(err_path_); }
  // Waits until standard output or error holds `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Out().find(text) != std::string::npos || Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string out_path_;
  std::string err_path_;
};

// A listening socket on an ephemeral loopback port.
inline int ListenLoopback(int& port, bool ipv6 = false) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind6");
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  }
  ::listen(fd, 16);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

// Waits for `fd` to become ready, giving up early when `stop` is set.
inline bool PollUntil(int fd, short events, const std::atomic<bool>& stop) {
  pollfd p{fd, events, 0};
  while (!stop.load()) {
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
  explicit TestTlsServer(TlsServerOptions opts) : opts_(std::move(opts)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, opts_.minVersion);
    SSL_CTX_set_max_proto_version(ctx_, opts_.maxVersion);
    SSL_CTX_set_num_tickets(ctx_, 0);
    if (SSL_CTX_use_certificate_chain_file(ctx_, opts_.certPath.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, opts_.keyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(ctx_, opts_.clientCaPath.c_str(), nullptr) != 1) {
      throw std::runtime_error("test server: cannot load its certificate, key or CA");
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    listenFd_ = ListenLoopback(port_, opts_.ipv6);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestTlsServer() {
    stop_.store(true);
    thread_.join();
    ::close(listenFd_);
    SSL_CTX_free(ctx_);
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
  void Serve() {
    if (!PollUntil(listenFd_, POLLIN, stop_)) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (Step(ssl, [](SSL* s) { return SSL_accept(s); })) {
      handshake_done_.store(true);
      Converse(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Runs one OpenSSL call until it succeeds, fails, or the server is stopped.
  template <class F>
  bool Step(SSL* ssl, F call) {
    for (;;) {
      const int rc = call(ssl);
      if (rc > 0) return true;
      const int err = SSL_get_error(ssl, rc);
      ERR_clear_error();
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
      if (!PollUntil(SSL_get_fd(ssl), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stop_)) return false;
    }
  }

  bool ReadSome(SSL* ssl, std::size_t want) {
    std::vector<char> buf(want);
    std::size_t got = 0;
    if (!Step(ssl, [&](SSL* s) { return SSL_read_ex(s, buf.data(), want, &got); })) return false;
    std::lock_guard lock(mu_);
    received_.append(buf.data(), got);
    return true;
  }

  void Converse(SSL* ssl) {
    if (opts_.after != AfterHandshake::NeverRead) {
      while (Received().size() < 4) {
        if (!ReadSome(ssl, 4 - Received().size())) return;
      }
      const std::string head = Received().substr(0, 4);
      const auto* b = reinterpret_cast<const unsigned char*>(head.data());
      const std::size_t total = 4 + ((std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
      while (Received().size() < total) {
        if (!ReadSome(ssl, std::min<std::size_t>(total - Received().size(), 1 << 16))) return;
      }
      {
        std::lock_guard lock(mu_);
        frame_done_ = true;
      }
      cv_.notify_all();
    }
    switch (opts_.after) {
      case AfterHandshake::AnswerByte:
        (void)Step(ssl, [](SSL* s) { return SSL_write(s, "k", 1); });
        (void)PollUntil(SSL_get_fd(ssl), POLLIN, stop_);
        break;
      case AfterHandshake::CloseAfterFrame:
        SSL_shutdown(ssl);
        break;
      case AfterHandshake::Silent:
      case AfterHandshake::NeverRead:
        while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        break;
    }
  }

  TlsServerOptions opts_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> handshake_done_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string received_;
  bool frame_done_ = false;
  bool closed_ = false;
  std::thread thread_;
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
  explicit ThrottlingRelay(RelayOptions opts) : opts_(opts) {
    listenFd_ = ListenLoopback(port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~ThrottlingRelay() {
    stop_.store(true);
    thread_.join();
    ::close(listenFd_);
  }
  ThrottlingRelay(const ThrottlingRelay&) = delete;
  ThrottlingRelay& operator=(const ThrottlingRelay&) = delete;
  [[nodiscard]] int Port() const { return port_; }

 private:
  void Run() {
    if (!PollUntil(listenFd_, POLLIN, stop_)) return;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(opts_.targetPort));
    if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::size_t from_client = 0;
    auto next_trickle = std::chrono::steady_clock::now();
    const auto tick = std::chrono::milliseconds(10);
    std::vector<char> buf(1 << 16);
    while (!stop_.load()) {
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
    ::close(client);
    ::close(server);
  }

  RelayOptions opts_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorl::test
