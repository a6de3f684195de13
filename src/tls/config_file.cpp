#include "common/safe_file.hpp"
#include "tls/config_readers.hpp"

namespace quorl::tls {

Result<std::string> ReadConfigFile(const std::string& path) {
  std::string data;
  if (Status s = AppendFileContent(path, kMaxConfigBytes, data); !s) return s.error();
  return data;
}

}  // namespace quorl::tls
