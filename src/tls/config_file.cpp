#include "common/safe_file.hpp"
#include "tls/config_readers.hpp"

namespace quorl::tls {

Result<std::string> ReadConfigFile(const std::string& path) {
  std::string data;
  // The configuration decides whom the agent trusts and which key it uses:
  // whoever could change it would decide that for root.
  if (Status s = AppendFileContent(path, kMaxConfigBytes, data, FileGuard::Trusted); !s) return s.error();
  return data;
}

}  // namespace quorl::tls
