#pragma once

// The inventory of the host's running libvirt domains: one connection, the
// hypervisor record, and one task per running domain.

#include <cstddef>
#include <optional>
#include <string>

#include "common/env.hpp"
#include "common/error.hpp"
#include "inventory/libvirt_api.hpp"
#include "inventory/types.hpp"
#include "log/logger.hpp"

namespace quorl::inventory {

// How many threads run the per-domain tasks at most. A libvirt daemon serves only
// a few requests of one client at a time (five by default) and queues the rest;
// measured through a daemon on an otherwise idle 2-core machine, 3,000 domains
// took 556 ms with 8 threads and 478 ms with 16, while 32 gained nothing stable.
// Where the test driver runs in the agent's own process, 1 to 16 threads took
// the same time.
inline constexpr std::size_t kDefaultWorkerThreads = 16;

// The libvirt URI used when the operator names none.
inline constexpr const char* kDefaultLibvirtUri = "qemu:///system";

// The URI to connect to: the default for an absent `lvUri`, the text itself when
// it is not empty, and for an empty one the value of LIBVIRT_DEFAULT_URI when it
// is set (even to an empty text, which leaves the choice to libvirt), else the
// default.
[[nodiscard]] std::string ChooseLibvirtUri(const std::optional<std::string>& lvUri, const EnvLookup& env);

// What the collection may be given besides the options, for tests and tuning.
struct CollectSetup {
  LibvirtApi* api = nullptr;  // nullptr: the real libvirt
  std::size_t maxThreads = kDefaultWorkerThreads;
  EnvLookup env;  // empty: the process environment
};

// What a collection found: the libvirt URI it chose, and the report, which is
// absent when libvirt lists no running domain.
struct Inventory {
  std::string libvirtUri;
  std::optional<VmList> report;
};

// Collects the inventory through the URI that ChooseLibvirtUri picks for
// `lvUri`. Returns what it found, or the error; failed domains give one error
// holding all their texts, one per line, in the order of libvirt's listing. The
// connection is closed on every way out but one: when it is found closed (its
// daemon stopped answering) while domain calls still wait on it, the collection
// fails at once and leaves those calls behind. They keep using `logger` and the
// API, which must therefore live as long as the process.
[[nodiscard]] Result<Inventory> getVMs(const std::optional<std::string>& lvUri,
                                       const std::optional<std::string>& nbName, const std::string& shortVersion,
                                       log::Logger& logger, const CollectSetup& setup = {});

}  // namespace quorl::inventory
