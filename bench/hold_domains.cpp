// Fills a libvirt daemon's test driver with the domains of a node file and keeps
// them there: the daemon's default test hypervisor forgets its domains when its
// last client disconnects, so this program stays connected until it is stopped
// (SIGTERM or SIGINT). Each domain is defined and then started, as on a host
// whose guests are configured persistently. The driver's own sample domain is
// stopped, so that exactly the node file's domains run.
//
// usage: bench_hold_domains URI NODE.xml
// prints "ready N" on standard output once all N domains run.

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void IgnoreError(void*, virErrorPtr) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URI NODE.xml\n", argv[0]);
    return 2;
  }
  virInitialize();
  virSetErrorFunc(nullptr, IgnoreError);
  std::ifstream in(argv[2]);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string node = buf.str();
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }

  // Block the stop signals before connecting, so that they are only taken by the
  // wait below, after which the connection is closed in order.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  virConnectPtr conn = virConnectOpen(argv[1]);
  if (conn == nullptr) {
    std::fprintf(stderr, "connect: %s\n", virGetLastErrorMessage());
    return 1;
  }
  if (virDomainPtr sample = virDomainLookupByName(conn, "test")) {
    if (virDomainIsActive(sample) == 1) virDomainDestroy(sample);
    virDomainFree(sample);
  }
  int count = 0;
  // The generator writes each domain as one "<domain ...>...</domain>" block.
  for (std::size_t at = node.find("<domain "); at != std::string::npos; at = node.find("<domain ", at)) {
    const std::size_t end = node.find("</domain>", at);
    if (end == std::string::npos) break;
    const std::string xml = node.substr(at, end + 9 - at);
    at = end;
    virDomainPtr dom = virDomainDefineXML(conn, xml.c_str());
    if (dom == nullptr || virDomainCreate(dom) < 0) {
      std::fprintf(stderr, "domain %d: %s\n", count, virGetLastErrorMessage());
      virConnectClose(conn);
      return 1;
    }
    virDomainFree(dom);
    ++count;
  }
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  virConnectClose(conn);
  return 0;
}
