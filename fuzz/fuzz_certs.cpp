// Certificate and key loading from arbitrary PEM text: the client certificate
// pairs (getCerts) and the CA files with their CRLs (parseCaPems).
//
// Input: the first byte holds flags (bit 0: the pair names a separate key file),
// then the certificate file's text, a NUL byte, and the key file's text. Both
// files are written to a private directory that is removed at exit.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tls/certs.hpp"
#include "fuzz_check.hpp"

namespace {

using quorl::fuzz::check;

std::string g_dir;

void removeDir() {
  ::unlink((g_dir + "/cert.pem").c_str());
  ::unlink((g_dir + "/key.pem").c_str());
  ::rmdir(g_dir.c_str());
}

void writeFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    check(n > 0);
    done += static_cast<std::size_t>(n);
  }
  check(::close(fd) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/quorl-fuzz-certs-XXXXXX";
  check(::mkdtemp(pattern) != nullptr);
  g_dir = pattern;
  std::atexit(removeDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  const bool separateKey = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view certText = rest.substr(0, nul);
  const std::string_view keyText = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

  const std::string certPath = g_dir + "/cert.pem";
  const std::string keyPath = g_dir + "/key.pem";
  writeFile(certPath, certText);
  writeFile(keyPath, keyText);

  quorl::tls::TlsCommon common;
  quorl::tls::TlsCertPair pair;
  pair.Certificate = certPath;
  if (separateKey) pair.Key = keyPath;
  common.Certs.emplace();
  common.Certs->push_back(pair);

  quorl::tls::TlsFilesBudget pairBudget;
  auto loaded = quorl::tls::getCerts(common, pairBudget);
  if (loaded.ok()) {
    check(!loaded->certs.empty());
    for (const auto& entry : loaded->certs) {
      check(entry.leaf != nullptr && entry.key != nullptr);
      check(!quorl::tls::IsCaCertificate(entry.leaf.get()));
    }
    for (const auto& root : loaded->roots) check(quorl::tls::IsSelfIssued(root.get()));
  } else {
    check(!loaded.error().Text().empty());
  }

  quorl::tls::TlsFilesBudget caBudget;
  std::vector<quorl::tls::X509CrlPtr> crls;
  auto roots = quorl::tls::parseCaPems({certPath, keyPath}, caBudget, &crls);
  if (roots.ok()) {
    for (const auto& root : *roots) {
      check(quorl::tls::IsCaCertificate(root.get()) && quorl::tls::IsSelfIssued(root.get()));
    }
    for (const auto& crl : crls) check(crl != nullptr);
  }
  return 0;
}
