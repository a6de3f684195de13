#pragma once

// The inventory of the host's running libvirt domains: one connection, the
// hypervisor record, and one record per running domain.

#include <chrono>
#include <cstddef>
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

// How long the collection waits for libvirt without any call coming back
// before it gives up: a daemon that stops answering fails the run within the
// time the collector is given to accept a connection, while one that is only
// slow still has every call finishing to show that it is alive.
inline constexpr std::chrono::milliseconds kAnswerLimit = std::chrono::seconds(30);

// How many domains are collected at once, at most. Through a local daemon and
// over a link alike, eight calls in flight on the one connection take the run
// to what the host can do; more would only load a busy daemon.
inline constexpr std::size_t kWorkers = 8;

// What the collection may be given besides the options, for tests: another
// libvirt seam and a shorter limit.
struct CollectSetup {
  LibvirtApi* api = nullptr;  // nullptr: the real libvirt
  std::chrono::milliseconds answerLimit = kAnswerLimit;
};

// Collects the inventory through the URI that ChooseLibvirtUri picks for
// `lvUri` from the process environment. The report is absent when libvirt lists
// no running domain. The hypervisor is reported under `nbName` when that is given and not
// empty, else under libvirt's host name, or the FQDN when libvirt gives an
// empty one. Returns what it found, or the error; failed domains give one error
// holding all their texts, one per line, in the order of libvirt's listing.
//
// libvirt is called on threads of the collection's own, never on the calling
// thread, which watches them: the connection is opened, the hypervisor asked
// about and the domains listed on one thread, and the domains are then
// collected by at most kWorkers threads at once (that one among them), sharing
// the one connection. Each domain's calls are made in order on one thread, so
// its messages keep their order; those of different domains may interleave.
// The connection is closed on every way out, after the last domain. When no
// libvirt call has come back for `setup.answerLimit`, the collection is given
// up and the error names the URI and the limit; its threads are left to end,
// or to wait, on their own, and nothing more is logged from them.
[[nodiscard]] Result<std::optional<VmList>> getVMs(const std::optional<std::string>& lvUri,
                                       const std::optional<std::string>& nbName, const std::string& shortVersion,
                                       log::Logger& logger, const CollectSetup& setup = {});

}  // namespace quorl::inventory
