#pragma once

// The collector's listening socket and its connection handlers.

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

#include "options.hpp"
#include "report_store.hpp"
#include "tls_session.hpp"

namespace quorl::collector {

class Server {
 public:
  Server(Options opts, ServerContext ctx);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; returns the bound address as "HOST:PORT" (IPv6 in brackets).
  [[nodiscard]] Result<std::string> Listen();

  // Accepts connections and serves each on its own thread, at most
  // maxConnections at once. Returns after the first stored report with --once;
  // otherwise runs until the process is stopped.
  [[nodiscard]] Status Run();

 private:
  // Receives, checks, stores and acknowledges one frame.
  void Serve(int fd, const std::string& peer);
  [[nodiscard]] Status ReceiveReport(TlsSession& session, const std::string& peer);
  void LogLine(const std::string& line, int fd);
  // Joins the handler threads that have finished serving.
  void JoinFinished();
  // Handlers still serving; called with mu_ held.
  [[nodiscard]] std::size_t Active() const { return handlers_.size() - finished_.size(); }

  Options opts_;
  ServerContext ctx_;
  ReportStore store_;
  UniqueFd listenFd_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  // Every handler thread is joined, never detached: a thread that has finished
  // serving still tears down its thread-local state (OpenSSL's among it) after
  // it says so, and the process must not exit under it.
  std::vector<std::thread> handlers_;
  std::vector<std::thread::id> finished_;
  std::mutex logMu_;
};

}  // namespace quorl::collector
