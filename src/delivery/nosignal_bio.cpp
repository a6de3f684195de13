/*
 * Builds an OpenSSL BIO that turns each read or write into one recv() or send() on a descriptor
 * held in the BIO's data pointer, and reports a would-block result through retry flags.
 */
#include "delivery/nosignal_bio.hpp"

#include <sys/socket.h>

#include <openssl/bio.h>

#include <cerrno>
#include <cstdint>

namespace quorl::delivery {
namespace {

// The pointer's value is the descriptor itself, so nothing is allocated or freed for it.
int FdOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

bool Retriable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int Write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(FdOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  // With this flag SSL_get_error() reports SSL_ERROR_WANT_WRITE; EPIPE gets no flag and so ends
  // the operation.
  if (n < 0 && Retriable(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int Read(BIO* bio, char* data, int size) {
  // A flag left by an earlier EAGAIN would make a recv() of 0, the peer's close, look like a
  // retry.
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(FdOf(bio), data, static_cast<std::size_t>(size), 0);
  if (n < 0 && Retriable(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long Ctrl(BIO* bio, int cmd, long /*num*/, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // Every write goes straight to the socket; there is nothing to flush.
      return 1;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = FdOf(bio);
      return FdOf(bio);
    default:
      return 0;
  }
}

int Create(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

int Destroy(BIO* /*bio*/) { return 1; }

BIO_METHOD* Method() {
  // Built once; OpenSSL keeps using it for as long as any BIO of this kind lives.
  static BIO_METHOD* method = [] {
    // SSL_get_fd() finds the BIO by its descriptor bit, then asks Ctrl for the number.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "quorl nosignal socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, Write);
    BIO_meth_set_read(m, Read);
    BIO_meth_set_ctrl(m, Ctrl);
    BIO_meth_set_create(m, Create);
    BIO_meth_set_destroy(m, Destroy);
    return m;
  }();
  return method;
}

}  // namespace

bio_st* NewNoSignalSocketBio(int fd) {
  BIO_METHOD* method = Method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return bio;
}

}  // namespace quorl::delivery
