#pragma once

// The inventory of the host's running libvirt domains: one connection, the
// hypervisor record, and one record per running domain.

#include <optional>
#include <string>

#include "common/env.hpp"
#include "common/error.hpp"
#include "inventory/libvirt_api.hpp"
#include "inventory/types.hpp"
#include "log/logger.hpp"

namespace quorl::inventory {

// The libvirt URI used when the operator names none.
inline constexpr const char* kDefaultLibvirtUri = "qemu:///system";

// The URI to connect to: the default for an absent `lvUri`, the text itself when
// it is not empty, and for an empty one the value of LIBVIRT_DEFAULT_URI when it
// is set (even to an empty text, which leaves the choice to libvirt), else the
// default.
[[nodiscard]] std::string ChooseLibvirtUri(const std::optional<std::string>& lvUri, const EnvLookup& env);

// What the collection may be given besides the options, for tests.
struct CollectSetup {
  LibvirtApi* api = nullptr;  // nullptr: the real libvirt
  EnvLookup env;              // empty: the process environment
};

// What a collection found: the libvirt URI it chose, and the report, which is
// absent when libvirt lists no running domain.
struct Inventory {
  std::string libvirtUri;
  std::optional<VmList> report;
};

// Collects the inventory through the URI that ChooseLibvirtUri picks for
// `lvUri`. The hypervisor is reported under `nbName` when that is given and not
// empty, else under libvirt's host name, or the FQDN when libvirt gives an
// empty one. Returns what it found, or the error; failed domains give one error
// holding all their texts, one per line, in the order of libvirt's listing. The
// domains are collected on the calling thread, one libvirt call at a time, in
// that order (see KeepAlive for why never two at once). The connection is
// closed on every way out.
[[nodiscard]] Result<Inventory> getVMs(const std::optional<std::string>& lvUri,
                                       const std::optional<std::string>& nbName, const std::string& shortVersion,
                                       log::Logger& logger, const CollectSetup& setup = {});

}  // namespace quorl::inventory
