#include "inventory/libvirt_api.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include "inventory/libvirt_log.hpp"

namespace quorl::inventory {
namespace {

// The opaque handles are libvirt's own pointers under other names; they are never
// dereferenced as anything else.
virConnectPtr Raw(ConnectionHandle* h) { return reinterpret_cast<virConnectPtr>(h); }
virDomainPtr Raw(DomainHandle* h) { return reinterpret_cast<virDomainPtr>(h); }

// Takes libvirt's last error of this thread into a record of our own and clears
// that record; called right after a call reported failure, before the thread
// makes any other libvirt call.
Error LastError() {
  virError err{};
  virCopyLastError(&err);
  LibvirtError out{err.code, err.domain, err.message != nullptr ? err.message : ""};
  virResetError(&err);
  return out.AsError();
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// Takes ownership of a text that libvirt allocated, or reports the failure.
Result<std::string> TakeText(char* text) {
  if (text == nullptr) return LastError();
  const CString owned(text);
  return std::string(owned.get());
}

void IgnoreError(void* /*userData*/, virErrorPtr /*error*/) {}

void EveryPass(int /*timer*/, void* /*opaque*/) {}

// Runs libvirt's event loop, which sends the keepalive requests and closes a
// connection whose daemon stopped answering, for as long as the process lives.
// A call in progress reads its own answer, so the loop is needed only for the
// keepalive timer: it makes one pass a second instead of waiting in poll. A
// waiting loop is woken by every call, since each call takes the socket's watch
// away from the loop and gives it back, and those wake-ups once cost more CPU
// than all of the calls themselves. A timer due at every pass keeps each pass
// from waiting. The thread is detached rather than joined: it holds nothing
// that needs releasing, the process mostly ends by _exit, which ends it
// wherever it is, and a join would need a way to wake the loop.
[[noreturn]] void RunEventLoop() {
  (void)virEventAddTimeout(0, EveryPass, nullptr, nullptr);
  for (;;) {
    ::sleep(1);
    // The loop fails only on a broken poll; the next pass tries again.
    if (virEventRunDefaultImpl() < 0) virResetLastError();
  }
}

// Registers libvirt's event loop and starts its thread, once per process and
// only when a connection is about to open, so that a run which never reaches
// libvirt starts no thread. libvirt accepts one event loop per process,
// registered before the first connection; every later call gives the first
// one's outcome.
Status StartEventLoop() {
  static const Status status = []() -> Status {
    if (virEventRegisterDefaultImpl() < 0) return LastError();
    try {
      std::thread(RunEventLoop).detach();
    } catch (const std::system_error& e) {
      return Error("starting libvirt's event loop: " + ErrnoText(e.code().value()), e.code().value());
    }
    return {};
  }();
  return status;
}

// Opens on the calling thread, with no deadline, and takes a failure's error
// there, where libvirt keeps it.
Result<virConnectPtr> OpenNow(const std::string& uri) {
  virConnectPtr c = virConnectOpen(uri.empty() ? nullptr : uri.c_str());
  if (c == nullptr) return LastError();
  return c;
}

// An open that runs on a thread of its own, and what it came to.
struct PendingOpen {
  std::mutex mu;
  std::condition_variable cv;
  bool abandoned = false;  // nobody waits any more: the opening thread closes what it got
  std::optional<Result<virConnectPtr>> outcome;  // set once the open has returned
};

// virConnectOpen has no deadline of its own, and keepalive can only start once
// it has returned, so a daemon that accepts the connection and then stops
// answering would hold the run for good. The open therefore runs on a thread of
// its own, and is given up after `limit`; that thread is left to end, or to wait,
// on its own. Without that thread there is no deadline, so the open fails.
Result<virConnectPtr> OpenWithin(const std::string& uri, std::chrono::seconds limit) {
  auto pending = std::make_shared<PendingOpen>();
  try {
    std::thread([pending, uri] {
      Result<virConnectPtr> outcome = OpenNow(uri);
      std::unique_lock lock(pending->mu);
      if (pending->abandoned) {
        lock.unlock();
        if (outcome.ok()) (void)virConnectClose(*outcome);
        return;
      }
      pending->outcome = std::move(outcome);
      pending->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Error("libvirt: cannot start the thread that opens the connection to '" + uri +
                     "': " + ErrnoText(e.code().value()),
                 e.code().value());
  }
  std::unique_lock lock(pending->mu);
  if (!pending->cv.wait_for(lock, limit, [&pending] { return pending->outcome.has_value(); })) {
    pending->abandoned = true;
    return Error("libvirt: no answer within " + std::to_string(limit.count()) + " s while opening the connection to '" +
                 uri + "'");
  }
  return std::move(*pending->outcome);
}

class Real final : public LibvirtApi {
 public:
  explicit Real(KeepAlive keepAlive) : keepAlive_(keepAlive) {}

  Result<LibvirtConnection> Open(const std::string& uri) override {
    if (const Status s = StartEventLoop(); !s.ok()) return s.error();
    // The open is given as long as keepalive gives a silent daemon later on.
    const auto opened =
        OpenWithin(uri, std::chrono::seconds(std::int64_t{keepAlive_.interval} * (std::int64_t{keepAlive_.count} + 1)));
    if (!opened.ok()) return opened.error();
    virConnectPtr c = *opened;
    LibvirtConnection conn(*this, reinterpret_cast<ConnectionHandle*>(c));
    // Only libvirt's RPC client has keepalive: it answers 0, or 1 for a daemon
    // without it. A driver that runs in this process (the test driver) has no
    // daemon to lose and answers "not supported"; any other failure is an error.
    if (virConnectSetKeepAlive(c, keepAlive_.interval, keepAlive_.count) < 0) {
      Error err = LastError();
      if (err.Code() != VIR_ERR_NO_SUPPORT) return err;
    }
    return conn;
  }

  Result<std::uint64_t> Version(ConnectionHandle* conn) override {
    unsigned long version = 0;
    if (virConnectGetVersion(Raw(conn), &version) < 0) return LastError();
    return static_cast<std::uint64_t>(version);
  }

  Result<std::string> Hostname(ConnectionHandle* conn) override { return TakeText(virConnectGetHostname(Raw(conn))); }

  Result<std::vector<Domain>> ListActiveDomains(ConnectionHandle* conn) override {
    virDomainPtr* list = nullptr;
    const int n = virConnectListAllDomains(Raw(conn), &list, VIR_CONNECT_LIST_DOMAINS_ACTIVE);
    if (n < 0) return LastError();
    std::vector<Domain> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.emplace_back(*this, reinterpret_cast<DomainHandle*>(list[i]));
    std::free(list);
    return out;
  }

  Result<std::string> DomainName(DomainHandle* dom) override {
    // The name belongs to the handle and is not freed.
    const char* name = virDomainGetName(Raw(dom));
    if (name == nullptr) return LastError();
    return std::string(name);
  }

  Result<std::string> DomainMetadata(DomainHandle* dom, MetadataKind kind, Definition def) override {
    const int type = kind == MetadataKind::Title ? VIR_DOMAIN_METADATA_TITLE : VIR_DOMAIN_METADATA_DESCRIPTION;
    const unsigned flags = def == Definition::Config ? VIR_DOMAIN_AFFECT_CONFIG : VIR_DOMAIN_AFFECT_LIVE;
    return TakeText(virDomainGetMetadata(Raw(dom), type, nullptr, flags));
  }

  Result<std::string> DomainUuidString(DomainHandle* dom) override {
    char buf[VIR_UUID_STRING_BUFLEN] = {};
    if (virDomainGetUUIDString(Raw(dom), buf) < 0) return LastError();
    return std::string(buf);
  }

  Result<std::uint32_t> DomainId(DomainHandle* dom) override {
    const unsigned int id = virDomainGetID(Raw(dom));
    if (id == static_cast<unsigned int>(-1)) return LastError();
    return static_cast<std::uint32_t>(id);
  }

  Result<std::string> DomainXml(DomainHandle* dom) override { return TakeText(virDomainGetXMLDesc(Raw(dom), 0)); }

  Result<bool> DomainIsPersistent(DomainHandle* dom) override {
    const int r = virDomainIsPersistent(Raw(dom));
    if (r < 0) return LastError();
    return r == 1;
  }

 private:
  void Free(ConnectionHandle* conn) override { (void)virConnectClose(Raw(conn)); }
  void Free(DomainHandle* dom) override { (void)virDomainFree(Raw(dom)); }

  KeepAlive keepAlive_;
};

}  // namespace

std::string LibvirtError::Text() const {
  return "virError(Code=" + std::to_string(code) + ", Domain=" + std::to_string(domain) + ", Message='" + message +
         "')";
}

LibvirtApi& RealLibvirt() {
  static Real real(kKeepAlive);
  return real;
}

std::unique_ptr<LibvirtApi> NewRealLibvirt(KeepAlive keepAlive) { return std::make_unique<Real>(keepAlive); }

Status InitLibvirt() {
  {
    // libvirt reads its log settings from the environment here, and only here.
    const QuietLibvirtLog quiet;
    if (virInitialize() < 0) return LastError();
  }
  virSetErrorFunc(nullptr, IgnoreError);
  return OkStatus();
}

}  // namespace quorl::inventory
