#pragma once

// The collector's listening socket and the workers that serve its clients.

#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "tls/openssl_handles.hpp"

#include "options.hpp"
#include "report_store.hpp"
#include "tls_session.hpp"

namespace quorl::collector {

class Server {
 public:
  Server(Options opts, tls::SslCtxPtr ctx);

  // Binds and listens; returns the bound address as "HOST:PORT" (IPv6 in brackets).
  [[nodiscard]] Result<std::string> Listen();

  // Serves clients on maxConnections worker threads, each taking the next
  // client from the listening socket, so that further clients wait in the
  // kernel's backlog. Returns once every worker has ended: after the first
  // stored report with --once, otherwise never.
  void Run();

 private:
  // One worker: accepts and serves clients until the stop event.
  void Work();
  // Receives, checks, stores and acknowledges one frame.
  void Serve(UniqueFd fd, const std::string& peer);
  [[nodiscard]] Status ReceiveReport(TlsSession& session, const std::string& peer);

  Options opts_;
  tls::SslCtxPtr ctx_;
  ReportStore store_;
  UniqueFd listenFd_;
  // An eventfd that becomes readable, for every worker at once, when the
  // server is to stop.
  UniqueFd stop_;
};

}  // namespace quorl::collector
