// The least a program can do to take the inventory and, given a collector, to
// deliver it: the agent's work in the agent's order, and nothing else.
//
// First it builds a TLS 1.3 client context from the certificate, key and CA
// files the agent is configured with, as the agent does before it contacts
// libvirt. Then it opens one libvirt connection, asks for the version, the host
// name and the running domains, and per domain, in listing order, for its name,
// title, UUID, description, ID and XML. A metadata call that fails with
// "operation invalid" is followed by the persistence check the agent makes in
// that case, and for a transient domain by the read of its live definition. Each
// text is freed at once.
//
// It collects in one of three ways:
// - serial (the default): one call at a time on the one connection, with
//   keepalive, which such a run needs to notice a daemon that stops answering
//   (it needs libvirt's event loop, which runs on a thread of its own, one pass
//   a second): the agent's way before it collected in parallel;
// - --threads K --shared: K threads share the one connection and take the
//   domains one by one from a shared index;
// - --threads K --own-connections: K threads each open a connection of their
//   own, list the domains on it and take them from the shared index as above.
// Whatever the way, each domain gets the same calls in the same order. The
// parallel ways set no keepalive and run no event loop: they are floors, the
// least the work can cost, and the agent does not rely on keepalive to end
// several waiting calls anyway (it bounds a collection with a deadline of its
// own, which costs no libvirt call). K is capped by the number of domains.
//
// With a collector's address it then delivers: it connects over TCP, makes the
// TLS 1.3 handshake with the client certificate, checking the collector's
// certificate against the CA and the address, writes the frame (the length in 4
// bytes, big-endian, then the body) and reads the one-byte acknowledgement. The
// body has the size of the agent's document; it is one JSON string of filler
// made with a single fill, so that the collector accepts it while the floor does
// no encoding work (the encoder has a benchmark of its own).
//
// usage: bench_floor [--threads K (--shared | --own-connections)] URI CERT KEY CA
//                    [ADDRESS PORT BODY_BYTES]
// It prints the number of domains and the XML bytes read to standard output, and
// the time of each phase to standard error. An empty URI means libvirt's default.

#include <arpa/inet.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kErrOperationInvalid = 55;

void IgnoreError(void*, virErrorPtr) {}

void EveryPass(int, void*) {}

// libvirt's event loop, for the keepalive timer only: a timer due at every pass
// and one pass a second.
void RunEventLoop() {
  (void)virEventAddTimeout(0, EveryPass, nullptr, nullptr);
  for (;;) {
    ::sleep(1);
    if (virEventRunDefaultImpl() < 0) virResetLastError();
  }
}

// The same treatment of a failure as the agent's: copy the thread's last error and
// clear it. The floor counts failures but does not stop on them.
void TakeError() {
  virError err{};
  virCopyLastError(&err);
  virResetError(&err);
}

struct Totals {
  std::size_t xmlBytes = 0;
  std::size_t failures = 0;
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
  if (code != kErrOperationInvalid) return;
  const int persistent = virDomainIsPersistent(dom);
  if (persistent < 0) TakeError();
  if (persistent != 0) return;
  text = virDomainGetMetadata(dom, type, nullptr, VIR_DOMAIN_AFFECT_LIVE);
  if (text == nullptr) TakeError();
  std::free(text);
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

int Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  ERR_print_errors_fp(stderr);
  return 1;
}

// The client context the agent builds: TLS 1.3 only, the client certificate
// chain and key, the CA certificates as the only trust anchors, peers verified.
SSL_CTX* ClientContext(const char* cert, const char* key, const char* ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

bool WriteAll(SSL* ssl, const char* data, std::size_t size) {
  while (size > 0) {
    std::size_t n = 0;
    if (SSL_write_ex(ssl, data, size, &n) != 1) return false;
    data += n;
    size -= n;
  }
  return true;
}

// One framed delivery of `body` to ADDRESS:PORT over a new connection; true once
// the acknowledgement byte has arrived.
bool Deliver(SSL_CTX* ctx, const char* address, const char* port, const std::string& body) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  SSL* ssl = nullptr;
  const int one = 1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 && (ssl = SSL_new(ctx)) != nullptr &&
      SSL_set_fd(ssl, fd) == 1 && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address) == 1 &&
      SSL_connect(ssl) == 1) {
    const auto size = static_cast<std::uint32_t>(body.size());
    const unsigned char head[4] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                                   static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    char ack = 0;
    std::size_t got = 0;
    ok = WriteAll(ssl, reinterpret_cast<const char*>(head), sizeof head) && WriteAll(ssl, body.data(), body.size()) &&
         SSL_read_ex(ssl, &ack, 1, &got) == 1 && got == 1;
    if (ok) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

enum class Sharing { Serial, Shared, OwnConnections };

struct Options {
  Sharing sharing = Sharing::Serial;
  int threads = 1;
  int first = 1;  // the index of the first positional argument
};

bool ParseOptions(int argc, char** argv, Options& opts) {
  bool threads = false;
  while (opts.first < argc && std::string_view(argv[opts.first]).starts_with("--")) {
    const std::string_view arg = argv[opts.first++];
    if (arg == "--shared") {
      opts.sharing = Sharing::Shared;
    } else if (arg == "--own-connections") {
      opts.sharing = Sharing::OwnConnections;
    } else if (arg == "--threads" && opts.first < argc) {
      char* end = nullptr;
      const long k = std::strtol(argv[opts.first++], &end, 10);
      if (*end != '\0' || k < 1 || k > 256) return false;
      opts.threads = static_cast<int>(k);
      threads = true;
    } else {
      return false;
    }
  }
  // A thread count without a way of sharing, or a way without a count, is a
  // mistake in the command line rather than a wish for the serial floor.
  return threads == (opts.sharing != Sharing::Serial);
}

// Puts the domains of one connection in an order that every connection to the
// same daemon agrees on (by UUID), so that an index names the same domain on
// each. The handle holds the UUID, so the sort makes no call.
void SortByUuid(virDomainPtr* list, int n) {
  std::vector<std::pair<std::string, virDomainPtr>> keyed;
  keyed.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    unsigned char uuid[VIR_UUID_BUFLEN] = {};
    if (virDomainGetUUID(list[i], uuid) < 0) TakeError();
    keyed.emplace_back(std::string(reinterpret_cast<const char*>(uuid), sizeof uuid), list[i]);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (int i = 0; i < n; ++i) list[i] = keyed[static_cast<std::size_t>(i)].second;
}

// Takes domains of `list` by the shared index until none is left; each handle is
// freed by the thread that collected it, right after its last call.
void TakeDomains(virDomainPtr* list, int n, std::atomic<int>& next, Totals& mine) {
  for (int i = next.fetch_add(1, std::memory_order_relaxed); i < n; i = next.fetch_add(1, std::memory_order_relaxed)) {
    CollectOne(list[i], mine);
    virDomainFree(list[i]);
    list[i] = nullptr;
  }
}

Totals Sum(const std::vector<Totals>& each) {
  Totals sum;
  for (const Totals& t : each) {
    sum.xmlBytes += t.xmlBytes;
    sum.failures += t.failures;
  }
  return sum;
}

// K threads on the one connection and its one list.
Totals CollectShared(virDomainPtr* list, int n, int k) {
  std::atomic<int> next{0};
  std::vector<Totals> totals(static_cast<std::size_t>(k));
  std::vector<std::thread> threads;
  for (int t = 0; t < k; ++t) {
    threads.emplace_back([&, t] { TakeDomains(list, n, next, totals[static_cast<std::size_t>(t)]); });
  }
  for (auto& th : threads) th.join();
  return Sum(totals);
}

// K threads with a connection each. The first thread works on the connection
// that listed and starts at once; each of the others opens its own and lists the
// domains on it first (one call per connection, the least that gives it handles
// of its own), and must find the same number. With every connection's list in
// the same order, a thread takes from the shared index as above, and frees at
// the end the handles of its list that other threads collected.
Totals CollectOwn(const char* uri, virConnectPtr first, virDomainPtr* firstList, int n, int k) {
  std::atomic<int> next{0};
  std::vector<Totals> totals(static_cast<std::size_t>(k));
  std::vector<std::thread> threads;
  for (int t = 0; t < k; ++t) {
    threads.emplace_back([&, t] {
      Totals& mine = totals[static_cast<std::size_t>(t)];
      virConnectPtr conn = t == 0 ? first : virConnectOpen(uri);
      virDomainPtr* list = t == 0 ? firstList : nullptr;
      const int count = t == 0            ? n
                        : conn == nullptr ? -1
                                          : virConnectListAllDomains(conn, &list, VIR_CONNECT_LIST_DOMAINS_ACTIVE);
      if (count != n) {
        if (count < 0) TakeError();
        ++mine.failures;
      } else {
        SortByUuid(list, n);
        TakeDomains(list, n, next, mine);
      }
      for (int i = 0; i < count; ++i) {
        if (list[i] != nullptr) virDomainFree(list[i]);
      }
      std::free(list);
      if (t > 0 && conn != nullptr) virConnectClose(conn);
    });
  }
  for (auto& th : threads) th.join();
  return Sum(totals);
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!ParseOptions(argc, argv, opts) || (argc - opts.first != 4 && argc - opts.first != 7)) {
    std::fprintf(stderr,
                 "usage: %s [--threads K (--shared | --own-connections)] URI CERT KEY CA [ADDRESS PORT BODY_BYTES]\n",
                 argv[0]);
    return 2;
  }
  char** arg = argv + opts.first;
  const char* uri = arg[0][0] == '\0' ? nullptr : arg[0];
  const bool deliver = argc - opts.first == 7;
  const std::size_t bodyBytes = deliver ? std::strtoull(arg[6], nullptr, 10) : 0;
  if (deliver && bodyBytes < 2) {
    std::fprintf(stderr, "BODY_BYTES must be at least 2\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const auto start = std::chrono::steady_clock::now();

  SSL_CTX* ctx = ClientContext(arg[1], arg[2], arg[3]);
  if (ctx == nullptr) return Fail("cannot build the TLS client context");
  const double tlsMs = Since(start);

  virInitialize();
  virSetErrorFunc(nullptr, IgnoreError);
  const bool serial = opts.sharing == Sharing::Serial;
  if (serial) {
    if (virEventRegisterDefaultImpl() < 0) return Fail("cannot register libvirt's event loop");
    std::thread(RunEventLoop).detach();
  }
  virConnectPtr conn = virConnectOpen(uri);
  if (conn == nullptr) {
    std::fprintf(stderr, "connect: %s\n", virGetLastErrorMessage());
    return 1;
  }
  // 5 s x 5; the in-process test driver has none and says so.
  if (serial && virConnectSetKeepAlive(conn, 5, 5) < 0) TakeError();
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
  const double listedMs = Since(start);

  Totals totals;
  const int k = std::min(opts.threads, n);
  if (opts.sharing == Sharing::Shared && k > 1) {
    totals = CollectShared(list, n, k);
    std::free(list);
  } else if (opts.sharing == Sharing::OwnConnections && k > 1) {
    totals = CollectOwn(uri, conn, list, n, k);
  } else {
    // Serial, or a single domain, which needs no second thread in any way.
    for (int i = 0; i < n; ++i) {
      CollectOne(list[i], totals);
      virDomainFree(list[i]);
    }
    std::free(list);
  }
  virConnectClose(conn);
  const double collectedMs = Since(start);

  bool delivered = true;
  if (deliver) {
    std::string body(bodyBytes, 'a');
    body.front() = '"';
    body.back() = '"';
    delivered = Deliver(ctx, arg[4], arg[5], body);
    if (!delivered) Fail("delivery failed");
  }
  SSL_CTX_free(ctx);

  std::printf("%d domains, %zu XML bytes, %zu failures\n", n, totals.xmlBytes, totals.failures);
  std::fprintf(stderr, "TLS context %.1f ms, listed at %.1f ms, collected at %.1f ms, total %.1f ms\n", tlsMs, listedMs,
               collectedMs, Since(start));
  return totals.failures == 0 && delivered ? 0 : 1;
}
