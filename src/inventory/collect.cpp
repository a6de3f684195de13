#include "inventory/collect.hpp"

#include <map>
#include <string_view>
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

// Collects the domains one after the other, in the order of libvirt's listing,
// freeing each handle once its last call is made. Every domain is tried, so
// that the error, when there is one, holds the texts of all failed domains in
// that order. A record read later replaces an earlier one of the same name.
Result<std::map<std::string, VM>> CollectAll(LibvirtApi& api, std::vector<Domain> domains, log::Logger& logger) {
  std::map<std::string, VM> vms;
  CombinedError errors;
  for (Domain& dom : domains) {
    auto vm = collectDomain(api, dom.get(), logger);
    dom.reset();
    if (!vm.ok()) {
      errors.Add(vm.error());
      continue;
    }
    std::string key = vm->Name;
    vms.insert_or_assign(std::move(key), std::move(vm).value());
  }
  if (!errors.Empty()) return errors.AsError();
  return vms;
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
  if (!opened.ok()) return LogFailure(logger, opened.error(), "getVMs: Received error connecting to Libvirt: %v");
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
  if (nbName && !nbName->empty()) {
    report.HV.Name = *nbName;
  } else {
    auto host = api.Hostname(conn.get());
    if (!host.ok()) return LogFailure(logger, host.error(), "getVMs: Received error getting Libvirt hostname: %v");
    report.HV.Name = host->empty() ? report.HV.FQDN : std::move(host).value();
  }
  logger.Debug("getVMs: Hypervisor name set to '%v'", report.HV.Name);

  auto listed = api.ListActiveDomains(conn.get());
  if (!listed.ok()) return LogFailure(logger, listed.error(), "getVMs: Received error fetching domains: %v");
  logger.Debug("getVMs: Found %v VMs.", listed->size());
  if (listed->empty()) return Inventory{uri, std::nullopt};

  auto vms = CollectAll(api, std::move(listed).value(), logger);
  if (!vms.ok()) return vms.error();
  report.VMs = std::move(vms).value();

  logger.Debug("getVMs: Finished fetching %v VMs via Libvirt URI '%v'.", report.VMs->size(), uri);
  return Inventory{uri, std::move(report)};
}

}  // namespace quorl::inventory
