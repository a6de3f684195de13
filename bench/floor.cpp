// The least a program can do to take the inventory: the agent's libvirt calls in
// the agent's order, and nothing else. It opens one connection, asks for the
// version, the host name and the running domains, and then, per domain, for its
// name, title, UUID, description, ID and XML, on T threads that share the
// connection. A metadata call that fails with "operation invalid" is followed by
// the persistence check the agent makes in that case. The texts are freed at once.
//
// usage: bench_floor URI THREADS
// It prints the number of domains and the XML bytes read to standard output, and
// the time of each phase to standard error.

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kErrOperationInvalid = 55;

void IgnoreError(void*, virErrorPtr) {}

// The same treatment of a failure as the agent's: copy the thread's last error and
// clear it. The floor counts failures but does not stop on them.
void TakeError() {
  virError err{};
  virCopyLastError(&err);
  virResetError(&err);
}

struct Totals {
  std::atomic<std::size_t> xmlBytes{0};
  std::atomic<std::size_t> failures{0};
};

void Metadata(virDomainPtr dom, int type) {
  char* text = virDomainGetMetadata(dom, type, nullptr, VIR_DOMAIN_AFFECT_CONFIG);
  if (text != nullptr) {
    std::free(text);
    return;
  }
  virError err{};
  virCopyLastError(&err);
  const int code = err.code;
  virResetError(&err);
  if (code == kErrOperationInvalid && virDomainIsPersistent(dom) < 0) TakeError();
}

void CollectOne(virDomainPtr dom, Totals& totals) {
  if (virDomainGetName(dom) == nullptr) {
    TakeError();
    ++totals.failures;
    return;
  }
  Metadata(dom, VIR_DOMAIN_METADATA_TITLE);
  char uuid[VIR_UUID_STRING_BUFLEN];
  if (virDomainGetUUIDString(dom, uuid) < 0) {
    TakeError();
    ++totals.failures;
    return;
  }
  Metadata(dom, VIR_DOMAIN_METADATA_DESCRIPTION);
  if (virDomainGetID(dom) == static_cast<unsigned int>(-1)) TakeError();
  char* xml = virDomainGetXMLDesc(dom, 0);
  if (xml == nullptr) {
    TakeError();
    ++totals.failures;
    return;
  }
  totals.xmlBytes += std::char_traits<char>::length(xml);
  std::free(xml);
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URI THREADS\n", argv[0]);
    return 2;
  }
  const char* uri = argv[1][0] == '\0' ? nullptr : argv[1];
  const int threads = std::atoi(argv[2]);
  if (threads < 1) {
    std::fprintf(stderr, "THREADS must be at least 1\n");
    return 2;
  }
  virInitialize();
  virSetErrorFunc(nullptr, IgnoreError);

  const auto start = std::chrono::steady_clock::now();
  virConnectPtr conn = virConnectOpen(uri);
  if (conn == nullptr) {
    std::fprintf(stderr, "connect: %s\n", virGetLastErrorMessage());
    return 1;
  }
  const double connectMs = Since(start);
  unsigned long version = 0;
  if (virConnectGetVersion(conn, &version) < 0) TakeError();
  char* host = virConnectGetHostname(conn);
  if (host == nullptr) TakeError();
  std::free(host);
  virDomainPtr* list = nullptr;
  const int n = virConnectListAllDomains(conn, &list, VIR_CONNECT_LIST_DOMAINS_ACTIVE);
  if (n < 0) {
    std::fprintf(stderr, "list: %s\n", virGetLastErrorMessage());
    virConnectClose(conn);
    return 1;
  }
  std::vector<virDomainPtr> domains(list, list + n);
  std::free(list);
  const double listedMs = Since(start);

  Totals totals;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < domains.size(); i = next++) {
      CollectOne(domains[i], totals);
      virDomainFree(domains[i]);
    }
  };
  const auto perDomainStart = std::chrono::steady_clock::now();
  if (threads == 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads && t < n; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
  }
  const double perDomainMs = Since(perDomainStart);
  virConnectClose(conn);

  std::printf("%d domains, %zu XML bytes, %zu failures\n", n, totals.xmlBytes.load(), totals.failures.load());
  std::fprintf(stderr, "connect %.1f ms, listed at %.1f ms, per-domain phase %.1f ms, total %.1f ms\n", connectMs,
               listedMs, perDomainMs, Since(start));
  return totals.failures == 0 ? 0 : 1;
}
