#pragma once

// The inventory report and its records.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quorl::inventory {

struct Hypervisor {
  std::string Name;
  std::string FQDN;
  std::uint32_t Version = 0;
  std::string Type = "libvirt";
  // An address of the host; never set by the agent and never written to JSON.
  std::string ip;
};

struct VM {
  std::string Name;
  std::optional<std::string> Title;   // never present and empty
  std::array<std::uint8_t, 16> UUID{};
  std::optional<std::uint64_t> RuntimeId;
  std::optional<std::string> Desc;    // never present and empty
  std::optional<std::string> DomSpec; // the domain XML as libvirt gave it; never present and empty
};

struct VmList {
  std::string Version;
  Hypervisor HV;
  // Keyed by VM name; std::map orders keys by their bytes, as the JSON form needs.
  std::optional<std::map<std::string, VM>> VMs;
};

}  // namespace quorl::inventory
