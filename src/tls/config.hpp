#pragma once

// Loading the TLS client configuration file: one record, four syntaxes chosen by
// the file name's extension, checked against fixed rules before it is returned.

#include <string>
#include <vector>

#include "common/error.hpp"
#include "tls/types.hpp"

namespace quorl::tls {

// Resolves `path`, reads the file (a regular file of at most 1 MiB, owned by
// root or the effective user and writable by no one else), decodes it
// as JSON, YAML, TOML or XML according to its lower-cased extension and validates
// the record. Errors of the file system and the readers are passed on unchanged;
// an unsupported extension gives ErrUnknownConfType.
//
// Keys that name nothing where they stand are skipped, as before; when
// `unknownKeys` is given, a warning for each (without the routine's name) is
// appended to it, in document order, once the file decoded, also when the
// record then fails validation.
[[nodiscard]] Result<TlsClient> NewClient(const std::string& path, std::vector<std::string>* unknownKeys = nullptr);

// Checks the record's paths as written (relative to the working directory, no
// home expansion). Visits ServerCertName, then Certs entry by entry (Certificate,
// then Key), then CACerts, and reports each failing field once in the validator's
// line format. A null entry in Certs fails as "TlsClient.TlsCommon.Certs[i]" with
// "required"; a server name or path holding a NUL fails with "nonul", before any
// look-up of the path.
[[nodiscard]] Status ValidateTlsClient(const TlsClient& c);

}  // namespace quorl::tls
