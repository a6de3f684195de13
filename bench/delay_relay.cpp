// A loopback relay that makes a local libvirt daemon look like one across a
// link: it listens for TCP clients on 127.0.0.1 and, for each one, connects to
// the daemon's unix socket and passes the bytes on both ways, each chunk held
// for a chosen time before it goes on. With 5 ms each way, the client of
// test+tcp://127.0.0.1:PORT/default sees a 10 ms round trip on every call.
//
// Only the delay limits the relay: a chunk is read as soon as it arrives,
// queued with the time it is due, and written once due, in the order read, so
// that calls in flight at the same time (several threads on one connection, or
// several connections) overlap on the link as they would on a real one. One
// thread serves every client from a poll loop whose timeout is the next chunk
// due; a direction holds at most kMaxQueued bytes before its reading pauses,
// which no libvirt exchange comes near.
//
// An end of stream from one side is passed on (as a half close) once the chunks
// before it are through; a client is dropped when both directions have ended or
// either side fails. The relay runs until SIGTERM or SIGINT.
//
// usage: bench_delay_relay --delay-ms MS SOCKET
// prints "listening on 127.0.0.1:PORT" on standard output once it accepts.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace {

using quorl::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kMaxQueued = 64 * 1024 * 1024;

struct Chunk {
  Clock::time_point due;
  std::string data;
  std::size_t written = 0;
};

// The bytes travelling from one side of a client to the other.
struct Direction {
  std::deque<Chunk> queue;
  std::size_t queued = 0;
  bool ended = false;     // the source has closed its sending side
  bool passedOn = false;  // and that end has been passed on to the destination
};

// One client: side 0 is its TCP connection, side 1 the daemon's unix socket;
// way[0] carries the bytes from side 0 to side 1, way[1] the answers back.
struct Client {
  UniqueFd side[2];
  Direction way[2];
  bool failed = false;
};

std::optional<UniqueFd> ConnectUnix(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return std::nullopt;
  std::strcpy(addr.sun_path, path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  // Connected while blocking (a local daemon accepts at once), then made
  // non-blocking like every other socket of the loop.
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) return std::nullopt;
  return fd;
}

// Reads what side `from` has sent into its direction, each read a chunk due
// `delay` after `now`.
void ReadSide(Client& c, int from, Clock::time_point now, Clock::duration delay) {
  Direction& way = c.way[from];
  while (!way.ended && way.queued < kMaxQueued) {
    std::string buf(kReadSize, '\0');
    const ssize_t n = ::recv(c.side[from].get(), buf.data(), buf.size(), 0);
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      way.queued += buf.size();
      way.queue.push_back(Chunk{now + delay, std::move(buf)});
    } else if (n == 0) {
      way.ended = true;
    } else {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.failed = true;
      return;
    }
  }
}

// Writes the chunks of direction `from` that are due, until the destination
// takes no more; then passes on an end of stream that has come through.
void WriteDue(Client& c, int from, Clock::time_point now) {
  Direction& way = c.way[from];
  const int to = c.side[1 - from].get();
  while (!way.queue.empty() && way.queue.front().due <= now) {
    Chunk& head = way.queue.front();
    const ssize_t n = ::send(to, head.data.data() + head.written, head.data.size() - head.written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.failed = true;
      return;
    }
    head.written += static_cast<std::size_t>(n);
    if (head.written < head.data.size()) return;
    way.queued -= head.data.size();
    way.queue.pop_front();
  }
  if (way.ended && way.queue.empty() && !way.passedOn) {
    (void)::shutdown(to, SHUT_WR);
    way.passedOn = true;
  }
}

int Usage(const char* self) {
  std::fprintf(stderr, "usage: %s --delay-ms MS SOCKET\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "--delay-ms") != 0) return Usage(argv[0]);
  char* end = nullptr;
  const double delayMs = std::strtod(argv[2], &end);
  if (*end != '\0' || !(delayMs >= 0) || delayMs > 60'000) return Usage(argv[0]);
  const auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(delayMs));
  const char* socketPath = argv[3];

  // The stop signals are taken only through the loop, so that it ends between
  // two passes.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const UniqueFd signals(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));

  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (signals.get() < 0 || listener.get() < 0 ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 64) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::list<Client> clients;
  std::vector<pollfd> fds;
  for (;;) {
    // What each socket waits for: input while its direction has room, output
    // while a due chunk could not be written yet; and the time of the next
    // chunk that is not due yet.
    Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    fds.assign({{signals.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}});
    for (Client& c : clients) {
      for (int s = 0; s < 2; ++s) {
        short events = 0;
        const Direction& in = c.way[s];
        const Direction& out = c.way[1 - s];
        if (!in.ended && in.queued < kMaxQueued) events |= POLLIN;
        if (!out.queue.empty()) {
          if (out.queue.front().due <= now) {
            events |= POLLOUT;
          } else {
            next = std::min(next.value_or(out.queue.front().due), out.queue.front().due);
          }
        }
        fds.push_back({c.side[s].get(), events, 0});
      }
    }
    timespec timeout{};
    if (next) {
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - now).count();
      timeout.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(wait % 1'000'000'000);
    }
    if (::ppoll(fds.data(), fds.size(), next ? &timeout : nullptr, nullptr) < 0 && errno != EINTR) {
      std::perror("poll");
      return 1;
    }
    if (fds[0].revents != 0) break;
    now = Clock::now();

    std::size_t at = 2;
    for (Client& c : clients) {
      for (int s = 0; s < 2; ++s, ++at) {
        const short got = fds[at].revents;
        // A socket in error, or hung up after its input had ended, can take
        // nothing more either: the client is dropped rather than polled again,
        // since poll would report it at once on every pass.
        if ((got & POLLERR) != 0 || ((got & POLLHUP) != 0 && c.way[s].ended)) {
          c.failed = true;
        } else if ((got & (POLLIN | POLLHUP)) != 0) {
          ReadSide(c, s, now, delay);
        }
      }
    }
    for (Client& c : clients) {
      for (int s = 0; s < 2; ++s) WriteDue(c, s, now);
    }
    clients.remove_if([](const Client& c) { return c.failed || (c.way[0].passedOn && c.way[1].passedOn); });

    // New clients are taken after the old ones were served, so that the
    // descriptors polled above still match the clients they were polled for.
    if (fds[1].revents != 0) {
      for (;;) {
        UniqueFd tcp(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (tcp.get() < 0) break;
        // The relay's own writes should not wait for more data: the delay is
        // the only one it adds.
        const int one = 1;
        (void)::setsockopt(tcp.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::optional<UniqueFd> daemon = ConnectUnix(socketPath);
        if (!daemon) {
          std::fprintf(stderr, "connect %s: %s\n", socketPath, std::strerror(errno));
          continue;
        }
        Client& c = clients.emplace_back();
        c.side[0] = std::move(tcp);
        c.side[1] = std::move(*daemon);
      }
    }
  }
  return 0;
}
