#include "server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/io.hpp"
#include "common/socket_address.hpp"

namespace quorl::collector {
namespace {

std::uint32_t BigEndian32(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

Server::Server(Options opts, ServerContext ctx) : opts_(std::move(opts)), ctx_(std::move(ctx)), store_(opts_.outDir) {}

Server::~Server() {
  listenFd_.Reset();
  // Handlers hold references to this server; wait for them to end.
  std::vector<std::thread> handlers;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return Active() == 0; });
    handlers.swap(handlers_);
  }
  for (auto& t : handlers) t.join();
}

void Server::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (const auto id : finished_) {
      const auto it =
          std::find_if(handlers_.begin(), handlers_.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (it == handlers_.end()) continue;
      done.push_back(std::move(*it));
      handlers_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

Result<std::string> Server::Listen() {
  if (auto st = store_.Check(); !st) return st.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const char* node = opts_.listenHost.empty() ? nullptr : opts_.listenHost.c_str();
  if (const int rc = ::getaddrinfo(node, opts_.listenPort.c_str(), &hints, &list); rc != 0) {
    return Error("resolving " + opts_.listenHost + ": " + ::gai_strerror(rc));
  }
  Error last("no address to listen on");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) {
      last = Error("socket: " + ErrnoText(errno));
      continue;
    }
    const int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.Get(), 128) != 0) {
      last = Error("listen on " + opts_.listenHost + ":" + opts_.listenPort + ": " + ErrnoText(errno));
      continue;
    }
    listenFd_ = std::move(fd);
    break;
  }
  ::freeaddrinfo(list);
  if (!listenFd_.Valid()) return last;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listenFd_.Get(), reinterpret_cast<sockaddr*>(&bound), &len);
  return SocketAddressText(bound);
}

Status Server::Run() {
  while (!done_.load()) {
    JoinFinished();
    {
      // Past the bound, new clients wait in the kernel's backlog.
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return Active() < static_cast<std::size_t>(opts_.maxConnections) || done_.load(); });
    }
    pollfd p{listenFd_.Get(), POLLIN, 0};
    // A short wait so that --once notices a stored report without a new client.
    const int rc = ::poll(&p, 1, 200);
    if (rc < 0 && errno != EINTR) return Error("poll: " + ErrnoText(errno));
    if (rc <= 0 || done_.load()) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd_.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Running out of descriptors is temporary; back off instead of spinning.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return Error("accept: " + ErrnoText(errno));
    }
    std::lock_guard lock(mu_);
    handlers_.emplace_back([this, fd, name = SocketAddressText(peer)] {
      Serve(fd, name);
      std::lock_guard done(mu_);
      finished_.push_back(std::this_thread::get_id());
      cv_.notify_all();
    });
  }
  return OkStatus();
}

void Server::Serve(int fd, const std::string& peer) {
  TlsSession session(fd, ctx_);
  const auto handshake_deadline = Clock::now() + std::chrono::seconds(opts_.timeoutSeconds);
  if (auto st = session.Accept(handshake_deadline); !st) {
    LogLine("refused " + peer + ": " + st.error().Text(), STDERR_FILENO);
    return;
  }
  if (auto st = ReceiveReport(session, peer); !st) {
    LogLine("refused " + peer + ": " + st.error().Text(), STDERR_FILENO);
  }
  session.Close();
}

Status Server::ReceiveReport(TlsSession& session, const std::string& peer) {
  // One deadline covers the whole frame, so a client that trickles bytes cannot
  // hold a handler for longer than the timeout.
  const auto deadline = Clock::now() + std::chrono::seconds(opts_.timeoutSeconds);
  unsigned char header[4];
  if (auto st = session.ReadExact(reinterpret_cast<char*>(header), sizeof header, deadline); !st) return st;
  const std::uint32_t length = BigEndian32(header);
  if (length > opts_.maxFrame) {
    return Error("frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                 std::to_string(opts_.maxFrame) + " bytes");
  }
  std::string body(length, '\0');
  if (auto st = session.ReadExact(body.data(), body.size(), deadline); !st) return st;
  auto summary = SummariseReport(body);
  if (!summary) return Error("body is not JSON: " + summary.error().Text());
  auto path = store_.Store(body);
  if (!path) return Error("storing report: " + path.error().Text());
  const char ack = '\x01';
  const auto ack_deadline = Clock::now() + std::chrono::seconds(opts_.timeoutSeconds);
  // The report is stored whether or not the answer reaches the agent.
  const Status acked = session.WriteAll(&ack, 1, ack_deadline);
  LogLine("report from " + peer + " (" + session.PeerSubject() + "): hypervisor '" + summary->hypervisor + "', " +
              std::to_string(summary->vmCount) + " VMs, " + std::to_string(length) + " bytes, stored as " + *path +
              (acked ? "" : " (answer not sent: " + acked.error().Text() + ")"),
          STDOUT_FILENO);
  if (opts_.once) done_.store(true);
  return OkStatus();
}

void Server::LogLine(const std::string& line, int fd) {
  std::lock_guard lock(logMu_);
  // A log line that cannot be written is dropped; serving goes on.
  (void)WriteAll(fd, line + "\n");
}

}  // namespace quorl::collector
