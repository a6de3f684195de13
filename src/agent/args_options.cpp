/*
 * Ties each option's names and texts to a field of Args through a member pointer. The parser finds
 * a row by name and writes through that pointer. It also uses the row's position to remember which
 * options were given, and the help listing prints rows in table order.
 */
#include "agent/args_options.hpp"

#include <array>

namespace quorl::agent::options {
namespace {

// The size follows from the rows: a row removed is an option gone, never an
// empty one.
const auto& Table() {
  // Built on the first call and kept until exit, so spans and Option pointers stay valid.
  // &Args::Version has the type of a CommonArgs member; naming SwitchField converts it to the Args
  // member the variant holds.
  static const auto table = std::to_array<Option>({
      {'v', "version", "", "Print the version and exit.", SwitchField{&Args::Version}, nullptr},
      {'V', "detail", "", "Print detailed version info and exit.", SwitchField{&Args::DetailVersion}, nullptr},
      {'d', "debug", "QUORL_DEBUG", "If specified, enable debug output. This will probably not be useful to you.",
       SwitchField{&Args::DoDebug}, nullptr},
      {'c', "tlscfg", "QUORL_CFG",
       "TLS configuration. See the _ref subdirectory in source for examples. May be one of JSON (.json), YAML "
       "(.yaml, .yml), TOML (.toml, .ini, .conf) or XML (.xml).",
       TextField{&Args::TlsConfig}, nullptr},
      {'D', "dump", "",
       "Only dump VM objects to STDOUT (as would be sent to the server) and exit, do not send to QUORL server. "
       "Only useful for debugging.",
       SwitchField{&Args::OnlyDump}, nullptr},
      {'u', "uri", "QUORL_URI",
       "The QUORL server to send the VM list to. It is given as a URI whose scheme is the network type (such as "
       "tcp) and whose host part is the address to dial. The default port is 44333.",
       TextField{&Args::SrvUri}, DefaultServerUri},
      {'n', "netbox-name", "QUORL_NAME",
       "Specify the DCIM/NetBox object name for this hypervisor. If not specified or empty, the hostname FQDN will "
       "be used.",
       OptionalTextField{&Args::NbName}, nullptr},
      {'l', "libvirt-uri", "QUORL_LVURI",
       "The libvirt URI used to iterate the VMs. If given but empty, the URI in LIBVIRT_DEFAULT_URI is used, or "
       "the local \"qemu:///system\" when that is not set; any other value is used unchanged. See "
       "https://libvirt.org/uri.html for the forms of libvirt URIs.",
       OptionalTextField{&Args::LvUri}, nullptr},
  });
  return table;
}

}  // namespace

std::string Option::DisplayName() const {
  // Starting from std::string makes + append the character; on a bare literal it would be pointer
  // arithmetic.
  return std::string("-") + shortName + ", --" + std::string(longName);
}

std::string_view Option::TypeName() const {
  return IsSwitch() ? "bool" : "string";
}

std::span<const Option> ApplicationOptions() { return Table(); }

const Option& HelpOption() {
  // Not a table row: the parser gives it the index past the last one. It counts as a switch, so
  // "--help=x" is an error.
  static const Option help{'h', "help", "", "Show this help message", HelpField{}, nullptr};
  return help;
}

}  // namespace quorl::agent::options
