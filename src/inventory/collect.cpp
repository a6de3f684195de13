#include "inventory/collect.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "inventory/fqdn.hpp"
#include "inventory/run_tasks.hpp"
#include "inventory/uuid.hpp"

namespace quorl::inventory {
namespace {

std::optional<std::string> NonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A title or description. A domain without one answers "no metadata"; a
// transient domain has no persistent configuration to hold one and answers
// "operation invalid". Both leave the field absent; any other failure is an error.
Result<std::optional<std::string>> FetchMetadata(LibvirtApi& api, DomainHandle* dom, MetadataKind kind) {
  auto text = api.DomainMetadata(dom, kind);
  if (text.ok()) return NonEmpty(std::move(text).value());
  const int code = text.error().Code();
  if (code == kErrNoDomainMetadata) return std::optional<std::string>();
  if (code == kErrOperationInvalid) {
    // A persistent domain failing this way is a real fault, and so is not being
    // able to tell; both keep the metadata call's own error.
    const auto persistent = api.DomainIsPersistent(dom);
    if (persistent.ok() && !*persistent) return std::optional<std::string>();
  }
  return text.error();
}

// Collects one domain. Every failure is logged here; only the runtime ID may
// fail without failing the domain.
std::variant<VM, Error> collectDomain(LibvirtApi& api, DomainHandle* dom, log::Logger& logger) {
  VM vm;
  auto name = api.DomainName(dom);
  if (!name.ok()) {
    logger.Err("getVMs: Received error fetching VM name: %v", name.error());
    return name.error();
  }
  vm.Name = std::move(name).value();

  auto title = FetchMetadata(api, dom, MetadataKind::Title);
  if (!title.ok()) {
    logger.Err("getVMs: Received error fetching VM title for VM '%v': %v", vm.Name, title.error());
    return title.error();
  }
  vm.Title = std::move(title).value();

  const auto uuidText = api.DomainUuidString(dom);
  if (!uuidText.ok()) {
    logger.Err("getVMs: Received error fetching VM UUID for VM '%v': %v", vm.Name, uuidText.error());
    return uuidText.error();
  }
  const auto uuid = ParseUuid(*uuidText);
  if (!uuid.ok()) {
    logger.Err("getVMs: Received error parsing VM UUID for VM '%v': %v", vm.Name, uuid.error());
    return uuid.error();
  }
  vm.UUID = *uuid;

  auto desc = FetchMetadata(api, dom, MetadataKind::Description);
  if (!desc.ok()) {
    logger.Err("getVMs: Received error fetching VM description for VM '%v': %v", vm.Name, desc.error());
    return desc.error();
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
    logger.Err("getVMs: Received error fetching VM spec for VM '%v': %v", vm.Name, xml.error());
    return xml.error();
  }
  vm.DomSpec = NonEmpty(std::move(xml).value());
  return vm;
}

// Collects every domain on at most `maxThreads` threads, or one after the other
// when the connection takes one call at a time. Each task writes its outcome, an
// error or a record, into the slot of its domain and frees the domain handle
// once it has made its last call; the slots are read only after every task has
// ended, in the order of libvirt's listing. A record read later replaces an
// earlier one of the same name.
Status CollectAll(LibvirtApi& api, const Connection& conn, std::vector<Domain> domains, std::size_t maxThreads,
                  log::Logger& logger, VmList& report) {
  std::vector<std::variant<VM, Error>> outcomes(domains.size());
  RunTasks(domains.size(), conn.Mode() == CallMode::OneAtATime ? 1 : maxThreads,
           [&domains, &outcomes, &api, &logger](std::size_t i) {
             outcomes[i] = collectDomain(api, domains[i].get(), logger);
             domains[i].Free();
           });

  CombinedError errors;
  for (auto& outcome : outcomes) {
    if (auto* error = std::get_if<Error>(&outcome)) {
      errors.Add(std::move(*error));
      continue;
    }
    VM& vm = std::get<VM>(outcome);
    if (!report.VMs) report.VMs.emplace();
    std::string key = vm.Name;
    report.VMs->insert_or_assign(std::move(key), std::move(vm));
  }
  if (!errors.Empty()) return errors.AsError();
  return OkStatus();
}

}  // namespace

std::string ChooseLibvirtUri(const std::optional<std::string>& lvUri, const EnvLookup& env) {
  if (!lvUri) return kDefaultLibvirtUri;
  if (!lvUri->empty()) return *lvUri;
  if (auto fromEnv = env("LIBVIRT_DEFAULT_URI")) return *fromEnv;
  return kDefaultLibvirtUri;
}

Result<Inventory> getVMs(const std::optional<std::string>& lvUri, const std::optional<std::string>& nbName,
                         const std::string& shortVersion, log::Logger& logger, const CollectSetup& setup) {
  LibvirtApi& api = setup.api != nullptr ? *setup.api : RealLibvirt();
  const std::string uri = ChooseLibvirtUri(lvUri, setup.env ? setup.env : EnvLookup(ProcessEnv));
  logger.Debug("getVMs: Fetching VMs via Libvirt URI '%v'.", uri);

  VmList report;
  report.Version = shortVersion;
  report.HV.Type = "libvirt";

  auto opened = api.Open(uri);
  if (!opened.ok()) {
    logger.Err("getVMs: Received error connecting to Libvirt: %v", opened.error());
    return opened.error();
  }
  // Declared before everything that uses it, so that it closes after all of it.
  Connection conn = std::move(opened).value();

  const auto version = api.Version(conn.get());
  if (!version.ok()) {
    logger.Err("getVMs: Received error getting Libvirt version: %v", version.error());
    return version.error();
  }
  report.HV.Version = static_cast<std::uint32_t>(*version);

  auto fqdn = GetFqdn();
  if (!fqdn.ok()) {
    logger.Err("getVMs: Received error getting FQDN: %v", fqdn.error());
    return fqdn.error();
  }
  report.HV.FQDN = std::move(fqdn).value();

  if (nbName) {
    report.HV.Name = *nbName;
  } else {
    auto host = api.Hostname(conn.get());
    if (!host.ok()) {
      logger.Err("getVMs: Received error getting Libvirt hostname: %v", host.error());
      return host.error();
    }
    report.HV.Name = host->empty() ? report.HV.FQDN : std::move(host).value();
  }
  logger.Debug("getVMs: Hypervisor name set to '%v'", report.HV.Name);

  auto listed = api.ListActiveDomains(conn.get());
  if (!listed.ok()) {
    logger.Err("getVMs: Received error fetching domains: %v", listed.error());
    return listed.error();
  }
  std::vector<Domain> domains = std::move(listed).value();
  logger.Debug("getVMs: Found %v VMs.", domains.size());
  if (domains.empty()) return Inventory{uri, std::nullopt};

  if (const Status s = CollectAll(api, conn, std::move(domains), setup.maxThreads, logger, report); !s.ok()) {
    return s.error();
  }

  const std::size_t count = report.VMs ? report.VMs->size() : 0;
  logger.Debug("getVMs: Finished fetching %v VMs via Libvirt URI '%v'.", count, uri);
  return Inventory{uri, std::move(report)};
}

}  // namespace quorl::inventory
