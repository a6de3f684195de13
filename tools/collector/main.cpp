// quorl_collector: a small reference collector for QUORL Agent reports.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "options.hpp"
#include "server.hpp"
#include "tls_session.hpp"

int main(int argc, char** argv) {
  using namespace quorl::collector;
  // A client that vanishes mid-answer must cost one connection, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto opts = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    std::fprintf(stderr, "quorl_collector: %s\n\n%s", opts.error().Text().c_str(), UsageText().c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  auto ctx = NewServerContext(opts->certFile, opts->keyFile, opts->caFile);
  if (!ctx) {
    std::fprintf(stderr, "quorl_collector: %s\n", ctx.error().Text().c_str());
    return 1;
  }
  Server server(*opts, std::move(*ctx));
  auto bound = server.Listen();
  if (!bound) {
    std::fprintf(stderr, "quorl_collector: %s\n", bound.error().Text().c_str());
    return 1;
  }
  // Tests and scripts read this line to learn an ephemeral port.
  std::printf("listening on %s\n", bound->c_str());
  std::fflush(stdout);
  server.Run();
  return 0;
}
