#include "inventory/libvirt_api.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include "inventory/libvirt_log.hpp"

namespace quorl::inventory {
namespace {

// The opaque handles are libvirt's own pointers under other names; they are never
// dereferenced as anything else.
virConnectPtr Raw(ConnectionHandle* h) { return reinterpret_cast<virConnectPtr>(h); }
virDomainPtr Raw(DomainHandle* h) { return reinterpret_cast<virDomainPtr>(h); }

// Takes libvirt's last error of this thread into a record of our own and clears
// that record; called right after a call reported failure, before the thread
// makes any other libvirt call.
Error LastError() {
  virError err{};
  virCopyLastError(&err);
  LibvirtError out{err.code, err.domain, err.message != nullptr ? err.message : ""};
  virResetError(&err);
  return out.AsError();
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// Takes ownership of a text that libvirt allocated, or reports the failure.
Result<std::string> TakeText(char* text) {
  if (text == nullptr) return LastError();
  const CString owned(text);
  return std::string(owned.get());
}

void IgnoreError(void* /*userData*/, virErrorPtr /*error*/) {}

class Real final : public LibvirtApi {
 public:
  // libvirt's keepalive is not set, and its event loop, which keepalive needs,
  // is not run: the collection's own deadline gives up on a daemon that stops
  // answering, also while several calls wait on it, which keepalive's closing
  // of the connection does not end on libvirt 9.0 and 11.3.
  Result<LibvirtConnection> Open(const std::string& uri) override {
    virConnectPtr c = virConnectOpen(uri.empty() ? nullptr : uri.c_str());
    if (c == nullptr) return LastError();
    return LibvirtConnection(*this, reinterpret_cast<ConnectionHandle*>(c));
  }

  Result<std::uint64_t> Version(ConnectionHandle* conn) override {
    unsigned long version = 0;
    if (virConnectGetVersion(Raw(conn), &version) < 0) return LastError();
    return static_cast<std::uint64_t>(version);
  }

  Result<std::string> Hostname(ConnectionHandle* conn) override { return TakeText(virConnectGetHostname(Raw(conn))); }

  Result<std::vector<Domain>> ListActiveDomains(ConnectionHandle* conn) override {
    virDomainPtr* list = nullptr;
    const int n = virConnectListAllDomains(Raw(conn), &list, VIR_CONNECT_LIST_DOMAINS_ACTIVE);
    if (n < 0) return LastError();
    std::vector<Domain> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.emplace_back(*this, reinterpret_cast<DomainHandle*>(list[i]));
    std::free(list);
    return out;
  }

  Result<std::string> DomainName(DomainHandle* dom) override {
    // The name belongs to the handle and is not freed.
    const char* name = virDomainGetName(Raw(dom));
    if (name == nullptr) return LastError();
    return std::string(name);
  }

  Result<std::string> DomainMetadata(DomainHandle* dom, MetadataKind kind, Definition def) override {
    const int type = kind == MetadataKind::Title ? VIR_DOMAIN_METADATA_TITLE : VIR_DOMAIN_METADATA_DESCRIPTION;
    const unsigned flags = def == Definition::Config ? VIR_DOMAIN_AFFECT_CONFIG : VIR_DOMAIN_AFFECT_LIVE;
    return TakeText(virDomainGetMetadata(Raw(dom), type, nullptr, flags));
  }

  Result<std::string> DomainUuidString(DomainHandle* dom) override {
    char buf[VIR_UUID_STRING_BUFLEN] = {};
    if (virDomainGetUUIDString(Raw(dom), buf) < 0) return LastError();
    return std::string(buf);
  }

  Result<std::uint32_t> DomainId(DomainHandle* dom) override {
    const unsigned int id = virDomainGetID(Raw(dom));
    if (id == static_cast<unsigned int>(-1)) return LastError();
    return static_cast<std::uint32_t>(id);
  }

  Result<std::string> DomainXml(DomainHandle* dom) override { return TakeText(virDomainGetXMLDesc(Raw(dom), 0)); }

  Result<bool> DomainIsPersistent(DomainHandle* dom) override {
    const int r = virDomainIsPersistent(Raw(dom));
    if (r < 0) return LastError();
    return r == 1;
  }

 private:
  void Free(ConnectionHandle* conn) override { (void)virConnectClose(Raw(conn)); }
  void Free(DomainHandle* dom) override { (void)virDomainFree(Raw(dom)); }
};

}  // namespace

std::string LibvirtError::Text() const {
  return "virError(Code=" + std::to_string(code) + ", Domain=" + std::to_string(domain) + ", Message='" + message +
         "')";
}

LibvirtApi& RealLibvirt() {
  static Real real;
  return real;
}

Status InitLibvirt() {
  {
    // libvirt reads its log settings from the environment here, and only here.
    const QuietLibvirtLog quiet;
    if (virInitialize() < 0) return LastError();
  }
  virSetErrorFunc(nullptr, IgnoreError);
  return OkStatus();
}

}  // namespace quorl::inventory
