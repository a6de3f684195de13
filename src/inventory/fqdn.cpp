#include "inventory/fqdn.hpp"

#include <sys/utsname.h>

#include <cerrno>

#include "common/error.hpp"

namespace quorl::inventory {

Result<std::string> GetFqdn() {
  struct utsname names {};
  if (::uname(&names) != 0) return Error(ErrnoText(errno), errno);
  std::string name = names.nodename;
  // Only ASCII letters change case; other bytes of the name are kept as they are.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace quorl::inventory
