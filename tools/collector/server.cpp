#include "server.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/io.hpp"
#include "common/socket_address.hpp"

namespace quorl::collector {
namespace {

std::uint32_t BigEndian32(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Each line goes out in one write, so lines from several workers never mix.
// A line that cannot be written is dropped; serving goes on.
void LogLine(int fd, const std::string& line) { (void)WriteAll(fd, line + "\n"); }

}  // namespace

Server::Server(Options opts, tls::SslCtxPtr ctx)
    : opts_(std::move(opts)),
      ctx_(std::move(ctx)),
      store_(opts_.outDir),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Result<std::string> Server::Listen() {
  if (auto st = store_.Check(); !st) return st.error();
  if (!stop_.Valid()) return Error("eventfd: " + ErrnoText(errno));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const char* node = opts_.listenHost.empty() ? nullptr : opts_.listenHost.c_str();
  if (const int rc = ::getaddrinfo(node, opts_.listenPort.c_str(), &hints, &raw); rc != 0) {
    return Error("resolving " + opts_.listenHost + ": " + ::gai_strerror(rc));
  }
  const AddrInfoPtr list(raw);
  Error last("no address to listen on");
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that the workers that lose the race for a client go
    // back to waiting instead of blocking in accept().
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) {
      last = Error("socket: " + ErrnoText(errno));
      continue;
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
      last = Error("listen on " + opts_.listenHost + ":" + opts_.listenPort + ": " + ErrnoText(errno));
      continue;
    }
    listenFd_ = std::move(fd);
    return LocalAddressText(listenFd_.get());
  }
  return last;
}

void Server::Run() {
  // Every worker is joined, never detached: a thread that has finished still
  // tears down its thread-local state (OpenSSL's among it), and the process
  // must not exit under it.
  std::vector<std::thread> workers;
  for (int i = 0; i < opts_.maxConnections; ++i) workers.emplace_back([this] { Work(); });
  for (auto& w : workers) w.join();
}

void Server::Work() {
  pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LogLine(STDERR_FILENO, "poll: " + ErrnoText(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    UniqueFd fd(::accept4(listenFd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.Valid()) {
      Serve(std::move(fd), SocketAddressText(peer));
    } else if (errno == EMFILE || errno == ENFILE) {
      // Running out of descriptors is temporary; back off instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Any other failure concerns one client (another worker took it, or it
    // left before it was taken); the next one is served as usual.
  }
}

void Server::Serve(UniqueFd fd, const std::string& peer) {
  TlsSession session(std::move(fd), ctx_.get());
  const auto handshake_deadline = Clock::now() + std::chrono::seconds(opts_.timeoutSeconds);
  if (auto st = session.Accept(handshake_deadline); !st) {
    LogLine(STDERR_FILENO, "refused " + peer + ": " + st.error().Text());
    return;
  }
  if (auto st = ReceiveReport(session, peer); !st) {
    LogLine(STDERR_FILENO, "refused " + peer + ": " + st.error().Text());
  }
}

Status Server::ReceiveReport(TlsSession& session, const std::string& peer) {
  // One deadline covers the whole frame, so a client that trickles bytes cannot
  // hold a worker for longer than the timeout.
  const auto deadline = Clock::now() + std::chrono::seconds(opts_.timeoutSeconds);
  char header[4];
  if (auto st = session.ReadExact(header, deadline); !st) return st;
  const std::uint32_t length = BigEndian32(reinterpret_cast<const unsigned char*>(header));
  if (length > opts_.maxFrame) {
    return Error("frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                 std::to_string(opts_.maxFrame) + " bytes");
  }
  std::string body(length, '\0');
  if (auto st = session.ReadExact(body, deadline); !st) return st;
  auto summary = SummariseReport(body);
  if (!summary) return Error("body is not JSON: " + summary.error().Text());
  auto path = store_.Store(body);
  if (!path) return Error("storing report: " + path.error().Text());
  const auto ack_deadline = Clock::now() + std::chrono::seconds(opts_.timeoutSeconds);
  // The report is stored whether or not the answer reaches the agent.
  const Status acked = session.Write("\x01", ack_deadline);
  LogLine(STDOUT_FILENO, "report from " + peer + " (" + session.PeerSubject() + "): hypervisor '" +
                             summary->hypervisor + "', " + std::to_string(summary->vmCount) + " VMs, " +
                             std::to_string(length) + " bytes, stored as " + *path +
                             (acked ? "" : " (answer not sent: " + acked.error().Text() + ")"));
  if (opts_.once) {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }
  return OkStatus();
}

}  // namespace quorl::collector
