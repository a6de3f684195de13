#include "inventory/collect.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "inventory/fqdn.hpp"
#include "inventory/uuid.hpp"

namespace quorl::inventory {
namespace {

std::optional<std::string> NonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A title or description, read from the persistent configuration. A transient
// domain has none and answers "operation invalid"; its title and description
// are those of its live definition, which virsh shows too, so they are read
// there. A definition without the text answers "no metadata", which leaves the
// field absent; any other failure is an error.
Result<std::optional<std::string>> FetchMetadata(LibvirtApi& api, DomainHandle* dom, MetadataKind kind) {
  auto text = api.DomainMetadata(dom, kind, Definition::Config);
  if (!text.ok() && text.error().Code() == kErrOperationInvalid) {
    // A persistent domain failing this way is a real fault, and so is not being
    // able to tell; both keep the configuration read's own error.
    const auto persistent = api.DomainIsPersistent(dom);
    if (persistent.ok() && !*persistent) text = api.DomainMetadata(dom, kind, Definition::Live);
  }
  if (text.ok()) return NonEmpty(std::move(text).value());
  if (text.error().Code() == kErrNoDomainMetadata) return std::optional<std::string>();
  return text.error();
}

// Logs `message` at error level and gives `error` back, so that each failing
// step of the collection is one line that shows its message. The error's text
// fills the message's last field, after `fields`.
template <class... Fields>
Error LogFailure(log::Logger& logger, const Error& error, std::string_view message, const Fields&... fields) {
  logger.Err(message, fields..., error);
  return error;
}

// Collects one domain. Every failure is logged here; only the runtime ID may
// fail without failing the domain.
Result<VM> collectDomain(LibvirtApi& api, DomainHandle* dom, log::Logger& logger) {
  VM vm;
  auto name = api.DomainName(dom);
  if (!name.ok()) return LogFailure(logger, name.error(), "getVMs: Received error fetching VM name: %v");
  vm.Name = std::move(name).value();

  auto title = FetchMetadata(api, dom, MetadataKind::Title);
  if (!title.ok()) {
    return LogFailure(logger, title.error(), "getVMs: Received error fetching VM title for VM '%v': %v", vm.Name);
  }
  vm.Title = std::move(title).value();

  const auto uuidText = api.DomainUuidString(dom);
  if (!uuidText.ok()) {
    return LogFailure(logger, uuidText.error(), "getVMs: Received error fetching VM UUID for VM '%v': %v", vm.Name);
  }
  const auto uuid = ParseUuid(*uuidText);
  if (!uuid.ok()) {
    return LogFailure(logger, uuid.error(), "getVMs: Received error parsing VM UUID for VM '%v': %v", vm.Name);
  }
  vm.UUID = *uuid;

  auto desc = FetchMetadata(api, dom, MetadataKind::Description);
  if (!desc.ok()) {
    return LogFailure(logger, desc.error(), "getVMs: Received error fetching VM description for VM '%v': %v", vm.Name);
  }
  vm.Desc = std::move(desc).value();

  const auto id = api.DomainId(dom);
  if (id.ok()) {
    vm.RuntimeId = *id;
  } else {
    logger.Warning("getVMs: Received error fetching VM Runtime ID for VM '%v': %v", vm.Name, id.error());
  }

  auto xml = api.DomainXml(dom);
  if (!xml.ok()) {
    return LogFailure(logger, xml.error(), "getVMs: Received error fetching VM spec for VM '%v': %v", vm.Name);
  }
  vm.DomSpec = NonEmpty(std::move(xml).value());
  return vm;
}

using Clock = std::chrono::steady_clock;

// Passes the collection's messages on to the agent's logger until the calling
// thread gives the collection up: Shutdown waits for a message in progress and
// lets no later one through, so nothing of a collection that was given up is
// logged after the message that says so.
class GatedLogger final : public log::Logger {
 public:
  explicit GatedLogger(log::Logger& target)
      : Logger(target.DebugEnabled() ? log::DebugSwitch::On : log::DebugSwitch::Off), target_(target) {}

  [[nodiscard]] std::string TypeName() const override { return target_.TypeName(); }

 protected:
  Status DoSetup() override { return OkStatus(); }
  Status DoShutdown() override {
    open_ = false;
    return OkStatus();
  }
  Status Write(log::Level level, std::string_view message) override {
    if (!open_) return OkStatus();
    switch (level) {
      case log::Level::Debug:
        target_.Debug("%v", message);
        break;
      case log::Level::Error:
        target_.Err("%v", message);
        break;
      case log::Level::Warning:
        target_.Warning("%v", message);
        break;
    }
    return OkStatus();
  }

 private:
  log::Logger& target_;
  bool open_ = true;
};

// What the calling thread and the collection's threads share. Both hold it, so
// that a collection the caller gave up can go on, or stay stuck in libvirt,
// without touching anything that has gone.
struct Collection {
  Collection(LibvirtApi& libvirt, log::Logger& target, std::string libvirtUri,
             std::optional<std::string> hypervisorName, std::string version)
      : api(libvirt), logger(target), uri(std::move(libvirtUri)), nbName(std::move(hypervisorName)),
        shortVersion(std::move(version)) {}

  // Notes that a libvirt call came back, with an answer or an error.
  void Answered() { lastAnswer.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  [[nodiscard]] Clock::time_point LastAnswer() const {
    return Clock::time_point(Clock::duration(lastAnswer.load(std::memory_order_relaxed)));
  }

  LibvirtApi& api;
  GatedLogger logger;
  const std::string uri;
  const std::optional<std::string> nbName;
  const std::string shortVersion;

  // The start counts as an answer, so the open gets the whole limit.
  std::atomic<Clock::rep> lastAnswer{Clock::now().time_since_epoch().count()};
  std::atomic<bool> opened{false};

  std::mutex mu;
  std::condition_variable done;
  std::optional<Result<std::optional<VmList>>> outcome;  // set once, when the collection has ended
};

// The libvirt calls of one collection, each noted as answered when it comes
// back. The handles it gives out belong to the API it wraps.
class WatchedLibvirt final : public LibvirtApi {
 public:
  explicit WatchedLibvirt(Collection& collection) : c_(collection) {}

  Result<LibvirtConnection> Open(const std::string& uri) override { return Answer(c_.api.Open(uri)); }
  Result<std::uint64_t> Version(ConnectionHandle* conn) override { return Answer(c_.api.Version(conn)); }
  Result<std::string> Hostname(ConnectionHandle* conn) override { return Answer(c_.api.Hostname(conn)); }
  Result<std::vector<Domain>> ListActiveDomains(ConnectionHandle* conn) override {
    return Answer(c_.api.ListActiveDomains(conn));
  }
  Result<std::string> DomainName(DomainHandle* dom) override { return Answer(c_.api.DomainName(dom)); }
  Result<std::string> DomainMetadata(DomainHandle* dom, MetadataKind kind, Definition def) override {
    return Answer(c_.api.DomainMetadata(dom, kind, def));
  }
  Result<std::string> DomainUuidString(DomainHandle* dom) override { return Answer(c_.api.DomainUuidString(dom)); }
  Result<std::uint32_t> DomainId(DomainHandle* dom) override { return Answer(c_.api.DomainId(dom)); }
  Result<std::string> DomainXml(DomainHandle* dom) override { return Answer(c_.api.DomainXml(dom)); }
  Result<bool> DomainIsPersistent(DomainHandle* dom) override { return Answer(c_.api.DomainIsPersistent(dom)); }

 private:
  template <class T>
  T Answer(T result) {
    c_.Answered();
    return result;
  }
  void Free(ConnectionHandle* conn) override { FreeOf(c_.api, conn); }
  void Free(DomainHandle* dom) override { FreeOf(c_.api, dom); }

  Collection& c_;
};

// The domains of one collection and what became of each, shared by its
// workers. Each worker holds it, so that the last to end frees it, whichever
// that is.
struct Shares {
  explicit Shares(std::vector<Domain> listed) : domains(std::move(listed)), results(domains.size()) {}

  std::vector<Domain> domains;
  std::vector<std::optional<Result<VM>>> results;  // each written by the one worker that took its domain
  std::atomic<std::size_t> next{0};                 // the first domain nobody has taken yet

  std::mutex mu;
  std::condition_variable ended;
  std::size_t helping = 0;  // workers besides the calling thread that have not ended
};

// Collects the domains on up to kWorkers threads, the calling one among them,
// each taking the next domain of the listing that nobody has taken yet and
// freeing its handle once its last call is made. Every domain is tried, and
// the results are read in the order of the listing, so that the error, when
// there is one, holds the texts of all failed domains in that order, and a
// record read later replaces an earlier one of the same name. A worker that
// cannot be started leaves its share to the others. The other workers are
// detached rather than joined: one that waits on libvirt for good keeps the
// calling thread waiting too, and both are left to the process's end when the
// collection is given up.
Result<std::map<std::string, VM>> CollectAll(LibvirtApi& api, std::vector<Domain> domains, log::Logger& logger) {
  const auto shares = std::make_shared<Shares>(std::move(domains));
  const auto work = [&api, &logger](Shares& s) {
    for (std::size_t i = s.next.fetch_add(1); i < s.domains.size(); i = s.next.fetch_add(1)) {
      s.results[i].emplace(collectDomain(api, s.domains[i].get(), logger));
      s.domains[i].reset();
    }
  };
  const std::size_t workers = std::min(kWorkers, shares->domains.size());
  for (std::size_t started = 1; started < workers; ++started) {
    {
      const std::lock_guard lock(shares->mu);
      ++shares->helping;
    }
    try {
      std::thread([shares, work] {
        work(*shares);
        const std::lock_guard lock(shares->mu);
        --shares->helping;
        shares->ended.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      const std::lock_guard lock(shares->mu);
      --shares->helping;
      break;
    }
  }
  work(*shares);
  {
    std::unique_lock lock(shares->mu);
    shares->ended.wait(lock, [&shares] { return shares->helping == 0; });
  }

  std::map<std::string, VM> vms;
  CombinedError errors;
  for (auto& result : shares->results) {
    if (!result->ok()) {
      errors.Add(result->error());
      continue;
    }
    std::string key = (*result)->Name;
    vms.insert_or_assign(std::move(key), std::move(*result).value());
  }
  if (!errors.Empty()) return errors.AsError();
  return vms;
}

// The whole collection, on a thread of its own.
Result<std::optional<VmList>> Collect(Collection& c) {
  WatchedLibvirt api(c);
  log::Logger& logger = c.logger;

  VmList report;
  report.Version = c.shortVersion;

  auto opened = api.Open(c.uri);
  if (!opened.ok()) return LogFailure(logger, opened.error(), "getVMs: Received error connecting to Libvirt: %v");
  c.opened.store(true);
  // Declared before everything that uses it, so that it closes after all of it.
  LibvirtConnection conn = std::move(opened).value();

  const auto version = api.Version(conn.get());
  if (!version.ok()) return LogFailure(logger, version.error(), "getVMs: Received error getting Libvirt version: %v");
  report.HV.Version = static_cast<std::uint32_t>(*version);

  auto fqdn = GetFqdn();
  if (!fqdn.ok()) return LogFailure(logger, fqdn.error(), "getVMs: Received error getting FQDN: %v");
  report.HV.FQDN = std::move(fqdn).value();

  // An empty name is settled as an absent one, as the option promises: hosts
  // all reported under "" would be merged by a collector keyed by name.
  if (c.nbName && !c.nbName->empty()) {
    report.HV.Name = *c.nbName;
  } else {
    auto host = api.Hostname(conn.get());
    if (!host.ok()) return LogFailure(logger, host.error(), "getVMs: Received error getting Libvirt hostname: %v");
    report.HV.Name = host->empty() ? report.HV.FQDN : std::move(host).value();
  }
  logger.Debug("getVMs: Hypervisor name set to '%v'", report.HV.Name);

  auto listed = api.ListActiveDomains(conn.get());
  if (!listed.ok()) return LogFailure(logger, listed.error(), "getVMs: Received error fetching domains: %v");
  logger.Debug("getVMs: Found %v VMs.", listed->size());
  if (listed->empty()) return std::optional<VmList>();

  auto vms = CollectAll(api, std::move(listed).value(), logger);
  if (!vms.ok()) return vms.error();
  report.VMs = std::move(vms).value();

  logger.Debug("getVMs: Finished fetching %v VMs via Libvirt URI '%v'.", report.VMs->size(), c.uri);
  return std::optional<VmList>(std::move(report));
}

// "30 s", or "250 ms" for a limit that is not whole seconds.
std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// Waits for the collection to end, or for `limit` to pass without a libvirt
// call coming back, and then gives it up; what is logged then goes to `logger`.
Result<std::optional<VmList>> Watch(Collection& c, std::chrono::milliseconds limit, log::Logger& logger) {
  {
    std::unique_lock lock(c.mu);
    for (;;) {
      if (c.outcome) return std::move(*c.outcome);
      const Clock::time_point deadline = c.LastAnswer() + limit;
      if (Clock::now() >= deadline) break;
      c.done.wait_until(lock, deadline);
    }
  }
  // From here on nothing of the collection is logged, so that its last
  // messages cannot follow the one that says it was given up; one that ends
  // at this very moment is given up all the same.
  (void)c.logger.Shutdown();
  if (!c.opened.load()) {
    const Error err("libvirt: no answer within " + LimitText(limit) + " while opening the connection to '" + c.uri +
                    "'");
    return LogFailure(logger, err, "getVMs: Received error connecting to Libvirt: %v");
  }
  return Error("libvirt: no answer within " + LimitText(limit) + " while collecting the inventory through '" + c.uri +
               "'");
}

}  // namespace

std::string ChooseLibvirtUri(const std::optional<std::string>& lvUri, const EnvLookup& env) {
  if (!lvUri) return kDefaultLibvirtUri;
  if (!lvUri->empty()) return *lvUri;
  if (auto fromEnv = env("LIBVIRT_DEFAULT_URI")) return *fromEnv;
  return kDefaultLibvirtUri;
}

Result<std::optional<VmList>> getVMs(const std::optional<std::string>& lvUri, const std::optional<std::string>& nbName,
                         const std::string& shortVersion, log::Logger& logger, const CollectSetup& setup) {
  LibvirtApi& api = setup.api != nullptr ? *setup.api : RealLibvirt();
  std::string uri = ChooseLibvirtUri(lvUri, ProcessEnv);
  logger.Debug("getVMs: Fetching VMs via Libvirt URI '%v'.", uri);

  const auto c = std::make_shared<Collection>(api, logger, std::move(uri), nbName, shortVersion);
  try {
    std::thread([c] {
      Result<std::optional<VmList>> found = Collect(*c);
      const std::lock_guard lock(c->mu);
      c->outcome = std::move(found);
      c->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    const Error err("libvirt: cannot start the thread that opens the connection to '" + c->uri +
                        "': " + ErrnoText(e.code().value()),
                    e.code().value());
    return LogFailure(logger, err, "getVMs: Received error connecting to Libvirt: %v");
  }
  return Watch(*c, setup.answerLimit, logger);
}

}  // namespace quorl::inventory
