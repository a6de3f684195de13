#include "inventory/fqdn.hpp"

#include <sys/utsname.h>

#include <cerrno>

#include "common/error.hpp"
#include "common/text.hpp"

namespace quorl::inventory {

Result<std::string> GetFqdn() {
  struct utsname names {};
  if (::uname(&names) != 0) return Error(ErrnoText(errno), errno);
  // Only ASCII letters change case; other bytes of the name are kept as they are.
  return AsciiLowered(names.nodename);
}

}  // namespace quorl::inventory
