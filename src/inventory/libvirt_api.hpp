#pragma once

// The libvirt calls that the inventory makes, behind one narrow interface. The
// real implementation calls libvirt; tests wrap it to make a chosen call fail with
// a chosen libvirt error, which the real hypervisor cannot do on demand.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace quorl::inventory {

// libvirt error codes that the collection tells apart.
inline constexpr int kErrOperationInvalid = 55;  // VIR_ERR_OPERATION_INVALID
inline constexpr int kErrNoDomainMetadata = 80;  // VIR_ERR_NO_DOMAIN_METADATA

// A failed libvirt call: libvirt's error code, error domain and message, taken
// from its last-error record on the thread that made the call.
struct LibvirtError {
  int code = 0;
  int domain = 0;
  std::string message;

  // "virError(Code=%d, Domain=%d, Message='%s')".
  [[nodiscard]] std::string Text() const;
  // The error value carrying Text() and the libvirt code.
  [[nodiscard]] Error AsError() const { return Error(Text(), code); }
};

// Opaque handles; only the implementation knows what they point at.
struct ConnectionHandle;
struct DomainHandle;

class LibvirtApi;

// Owns one libvirt handle, an open connection or a domain, and gives it back
// exactly once (closes or frees it) through the API that made it, when
// destroyed or when reset is called.
template <class Handle>
class LibvirtOwner {
 public:
  LibvirtOwner(LibvirtApi& api, Handle* handle) : api_(&api), handle_(handle) {}
  ~LibvirtOwner() { reset(); }
  LibvirtOwner(LibvirtOwner&& other) noexcept : api_(other.api_), handle_(std::exchange(other.handle_, nullptr)) {}
  LibvirtOwner& operator=(LibvirtOwner&& other) noexcept {
    if (this != &other) {
      reset();
      api_ = other.api_;
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  LibvirtOwner(const LibvirtOwner&) = delete;
  LibvirtOwner& operator=(const LibvirtOwner&) = delete;

  void reset();
  [[nodiscard]] Handle* get() const { return handle_; }
  // Gives up ownership without giving the handle back.
  [[nodiscard]] Handle* release() { return std::exchange(handle_, nullptr); }

 private:
  LibvirtApi* api_;
  Handle* handle_;
};

using LibvirtConnection = LibvirtOwner<ConnectionHandle>;
using Domain = LibvirtOwner<DomainHandle>;

// The two kinds of domain metadata text, with libvirt's numbers.
enum class MetadataKind { Description = 0, Title = 1 };

// The definition of a domain that a metadata read looks at: its persistent
// configuration, or the live definition of the running domain.
enum class Definition { Config, Live };

// Each call returns its value, or the LibvirtError (as an Error whose code is the
// libvirt code) copied on the calling thread right after the call failed.
class LibvirtApi {
 public:
  virtual ~LibvirtApi() = default;

  // Opens `uri`; an empty text asks libvirt for its default connection.
  virtual Result<LibvirtConnection> Open(const std::string& uri) = 0;
  // The hypervisor version, major * 1,000,000 + minor * 1,000 + release.
  virtual Result<std::uint64_t> Version(ConnectionHandle* conn) = 0;
  virtual Result<std::string> Hostname(ConnectionHandle* conn) = 0;
  // The running domains, in libvirt's order.
  virtual Result<std::vector<Domain>> ListActiveDomains(ConnectionHandle* conn) = 0;

  virtual Result<std::string> DomainName(DomainHandle* dom) = 0;
  // The text of the title or description in the given definition.
  virtual Result<std::string> DomainMetadata(DomainHandle* dom, MetadataKind kind, Definition def) = 0;
  virtual Result<std::string> DomainUuidString(DomainHandle* dom) = 0;
  virtual Result<std::uint32_t> DomainId(DomainHandle* dom) = 0;
  virtual Result<std::string> DomainXml(DomainHandle* dom) = 0;
  virtual Result<bool> DomainIsPersistent(DomainHandle* dom) = 0;

 protected:
  LibvirtApi() = default;

 private:
  template <class Handle>
  friend class LibvirtOwner;
  // Frees a handle: closes the connection, or frees the domain.
  virtual void Free(ConnectionHandle* conn) = 0;
  virtual void Free(DomainHandle* dom) = 0;

 protected:
  // For implementations that wrap another one and forward its Free calls.
  template <class Handle>
  static void FreeOf(LibvirtApi& api, Handle* handle) {
    api.Free(handle);
  }
};

template <class Handle>
void LibvirtOwner<Handle>::reset() {
  if (handle_ != nullptr) api_->Free(std::exchange(handle_, nullptr));
}

// The implementation that calls libvirt. It keeps no state of its own, and its
// calls may be made from several threads at once, on one connection.
[[nodiscard]] LibvirtApi& RealLibvirt();

// Prepares libvirt once per process, before any other libvirt call: initialises
// the library and installs an error handler that prints nothing, so that
// failures reach the agent only as error values. It starts no thread.
[[nodiscard]] Status InitLibvirt();

}  // namespace quorl::inventory
