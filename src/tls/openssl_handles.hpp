#pragma once

// Owner types for the OpenSSL handles the TLS code holds. Each is a unique_ptr
// whose deleter is the library's own free function, so every handle is freed
// exactly once on every way out. This header is included by the .cpp files that
// talk to OpenSSL and by tls/certs.hpp, which only the TLS code and its tests
// include, so no header another module includes brings OpenSSL's in. The
// session's owner, SslPtr, and the error queue's text come from tls_io, whose
// header the connection types include in OpenSSL's stead.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "common/error.hpp"
#include "tls_io/tls_io.hpp"

namespace quorl::tls {

template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const noexcept { Free(p); }
};

// BIO_free returns an int, so it needs a wrapper of the deleter's shape.
inline void BioFreeVoid(BIO* b) { BIO_free(b); }

using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, OpenSslDeleter<X509_CRL, X509_CRL_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE, X509_STORE_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BioFreeVoid>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX, SSL_CTX_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, OpenSslDeleter<ASN1_INTEGER, ASN1_INTEGER_free>>;

// The oldest error on this thread's OpenSSL error queue as the library words it
// (the root cause; later entries only add nesting), with the library's detail
// text when it gave one, or `fallback` when the queue is empty. The queue is
// cleared so that a later failure starts afresh.
inline Error TakeOpenSslError(const std::string& fallback) {
  const char* data = nullptr;
  int flags = 0;
  const unsigned long code = ERR_peek_error_all(nullptr, nullptr, nullptr, &data, &flags);
  if (code == 0) {
    ERR_clear_error();
    return Error(fallback);
  }
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  std::string text = buf;
  // The detail text belongs to the queue, so it is copied before the queue is cleared.
  if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
    text += ": ";
    text += data;
  }
  ERR_clear_error();
  return Error(text);
}

}  // namespace quorl::tls
