#pragma once

// A libvirt seam for tests: forwards every call to the real libvirt, but fails
// a chosen call with a chosen error code for a chosen domain, can replace a few
// answers, can hold a chosen call for good or every call for a while, and
// records what happened (URIs opened, handles released, the threads that made
// the domain calls, the metadata reads). The collection calls it from several
// threads at once.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inventory/libvirt_api.hpp"

namespace quorl::inventory::test {

// Title and Desc are the reads of the persistent configuration, LiveTitle and
// LiveDesc those of the live definition.
enum class Call { Open, Version, Hostname, List, Name, Title, Uuid, Desc, Id, Xml, IsPersistent, LiveTitle, LiveDesc };

// The error domain that injected failures carry (libvirt's number for its test driver).
inline constexpr int kInjectedErrorDomain = 12;

inline LibvirtError InjectedError(int code) {
  return LibvirtError{code, kInjectedErrorDomain, "injected failure " + std::to_string(code)};
}

class FaultyLibvirt : public LibvirtApi {
 public:
  explicit FaultyLibvirt(LibvirtApi& real = RealLibvirt()) : real_(real) {}

  // Makes `call` fail with `code`; for domain calls only on the domain named
  // `domain`, or on every domain when it is empty.
  // Set these up before the collection starts.
  void Fail(Call call, int code, const std::string& domain = {}) { faults_.push_back({call, code, domain, false}); }
  // Makes `call` never come back, as on a daemon that stopped answering; for
  // domain calls only on the domain named `domain`, or on every domain when it
  // is empty. The thread that made it waits for the rest of the process.
  void Hang(Call call, const std::string& domain = {}) { faults_.push_back({call, 0, domain, true}); }
  // Makes every call take `delay` before it is made, as on a daemon that is
  // slow but answers: what the caller does with elapsed time is the subject.
  void Delay(std::chrono::milliseconds delay) { delay_ = delay; }
  // Answers for the domain named `domain` that it is not persistent.
  void MakeTransient(const std::string& domain) { transient_.insert(domain); }
  void SetUuidText(const std::string& domain, const std::string& text) { uuidText_[domain] = text; }
  void SetHostname(const std::string& name) { hostname_ = name; }

  std::vector<std::string> Opened() const {
    const std::lock_guard lock(mu_);
    return opened_;
  }
  // "free" and "close" in the order in which handles were released.
  std::vector<std::string> Releases() const {
    const std::lock_guard lock(mu_);
    return releases_;
  }
  int HostnameCalls() const {
    const std::lock_guard lock(mu_);
    return hostnameCalls_;
  }
  // How often the metadata read `call` (Title, Desc, LiveTitle, LiveDesc) was made.
  int MetadataReads(Call call) const {
    const std::lock_guard lock(mu_);
    const auto it = metadataReads_.find(call);
    return it == metadataReads_.end() ? 0 : it->second;
  }
  std::set<std::thread::id> DomainThreads() const {
    const std::lock_guard lock(mu_);
    return threads_;
  }

  Result<LibvirtConnection> Open(const std::string& uri) override {
    Record([&] { opened_.push_back(uri); });
    if (auto e = Fault(Call::Open, nullptr)) return *e;
    auto c = real_.Open(uri);
    if (!c.ok()) return c.error();
    return LibvirtConnection(*this, c->release());
  }
  Result<std::uint64_t> Version(ConnectionHandle* conn) override {
    if (auto e = Fault(Call::Version, nullptr)) return *e;
    return real_.Version(conn);
  }
  Result<std::string> Hostname(ConnectionHandle* conn) override {
    Record([&] { ++hostnameCalls_; });
    if (auto e = Fault(Call::Hostname, nullptr)) return *e;
    if (hostname_) return *hostname_;
    return real_.Hostname(conn);
  }
  Result<std::vector<Domain>> ListActiveDomains(ConnectionHandle* conn) override {
    if (auto e = Fault(Call::List, nullptr)) return *e;
    auto list = real_.ListActiveDomains(conn);
    if (!list.ok()) return list.error();
    std::vector<Domain> out;
    for (auto& d : *list) out.emplace_back(*this, d.release());
    return out;
  }
  Result<std::string> DomainName(DomainHandle* dom) override {
    Record([&] { threads_.insert(std::this_thread::get_id()); });
    if (auto e = Fault(Call::Name, dom)) return *e;
    return real_.DomainName(dom);
  }
  Result<std::string> DomainMetadata(DomainHandle* dom, MetadataKind kind, Definition def) override {
    const bool title = kind == MetadataKind::Title;
    const Call call = def == Definition::Config ? (title ? Call::Title : Call::Desc)
                                                : (title ? Call::LiveTitle : Call::LiveDesc);
    Record([&] { ++metadataReads_[call]; });
    if (auto e = Fault(call, dom)) return *e;
    return real_.DomainMetadata(dom, kind, def);
  }
  Result<std::string> DomainUuidString(DomainHandle* dom) override {
    if (auto e = Fault(Call::Uuid, dom)) return *e;
    if (auto it = uuidText_.find(NameOf(dom)); it != uuidText_.end()) return it->second;
    return real_.DomainUuidString(dom);
  }
  Result<std::uint32_t> DomainId(DomainHandle* dom) override {
    if (auto e = Fault(Call::Id, dom)) return *e;
    return real_.DomainId(dom);
  }
  Result<std::string> DomainXml(DomainHandle* dom) override {
    if (auto e = Fault(Call::Xml, dom)) return *e;
    return real_.DomainXml(dom);
  }
  Result<bool> DomainIsPersistent(DomainHandle* dom) override {
    if (auto e = Fault(Call::IsPersistent, dom)) return *e;
    if (transient_.count(NameOf(dom)) != 0) return false;
    return real_.DomainIsPersistent(dom);
  }

 private:
  struct Injected {
    Call call;
    int code;
    std::string domain;
    bool hang;
  };

  // Waits on an event that no one ever signals, touching nothing of this
  // object again, which the test may destroy. The event is never destroyed,
  // so the threads left waiting on it outlive every test; it stays reachable
  // from a static, so the leak checker does not count it as lost.
  [[noreturn]] static void WaitForAnswerThatNeverComes() {
    struct Event {
      std::mutex mu;
      std::condition_variable signalled;
    };
    static Event* const never = new Event();
    std::unique_lock lock(never->mu);
    never->signalled.wait(lock, [] { return false; });
    std::abort();
  }

  template <class F>
  void Record(F change) {
    const std::lock_guard lock(mu_);
    change();
  }

  std::string NameOf(DomainHandle* dom) {
    auto name = real_.DomainName(dom);
    return name.ok() ? *name : std::string();
  }

  std::optional<Error> Fault(Call call, DomainHandle* dom) {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    for (const auto& f : faults_) {
      if (f.call != call) continue;
      if (dom != nullptr && !f.domain.empty() && NameOf(dom) != f.domain) continue;
      if (f.hang) WaitForAnswerThatNeverComes();
      return InjectedError(f.code).AsError();
    }
    return std::nullopt;
  }

  void Free(ConnectionHandle* conn) override {
    Record([&] { releases_.push_back("close"); });
    FreeOf(real_, conn);
  }
  void Free(DomainHandle* dom) override {
    Record([&] { releases_.push_back("free"); });
    FreeOf(real_, dom);
  }

  LibvirtApi& real_;
  std::vector<Injected> faults_;
  std::set<std::string> transient_;
  std::map<std::string, std::string> uuidText_;
  std::optional<std::string> hostname_;
  std::chrono::milliseconds delay_{0};

  mutable std::mutex mu_;  // guards what follows
  std::vector<std::string> opened_;
  std::vector<std::string> releases_;
  std::set<std::thread::id> threads_;
  int hostnameCalls_ = 0;
  std::map<Call, int> metadataReads_;
};

}  // namespace quorl::inventory::test
