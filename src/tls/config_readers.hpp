#pragma once

// Internal to the configuration loader: the syntax table and one reader per
// syntax. Each reader fills a fresh TlsClient from the text and leaves the
// checks of the values to ValidateTlsClient; type mismatches and syntax errors
// are its own errors.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "tls/types.hpp"

namespace quorl::tls {

enum class ConfSyntax { Json, Yaml, Toml, Xml };

// Configuration files are a few hundred bytes; anything above this is refused
// before it is parsed.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// The deepest nesting a TOML table header or dotted key may make, counting two
// levels per key (so at most 32 keys in one). The configuration needs four;
// toml++ recurses once per level of tables, so longer keys are refused before
// it runs.
inline constexpr int kMaxConfigDepth = 64;

// The syntax for a path's extension (from the last "." after the last "/",
// compared in lower case), or ErrUnknownConfType.
[[nodiscard]] Result<ConfSyntax> SyntaxForPath(const std::string& path);

// Key comparison of the JSON and TOML readers: equal when only the case of
// ASCII letters differs.
[[nodiscard]] bool EqualFoldAscii(std::string_view a, std::string_view b);

// Decodes with the syntax's reader.
[[nodiscard]] Result<TlsClient> DecodeConfig(ConfSyntax syntax, std::string_view text);

[[nodiscard]] Result<TlsClient> DecodeJson(std::string_view text);
[[nodiscard]] Result<TlsClient> DecodeYaml(std::string_view text);
// Refuses a table header or dotted key deeper than kMaxConfigDepth first.
[[nodiscard]] Result<TlsClient> DecodeToml(std::string_view text);
[[nodiscard]] Result<TlsClient> DecodeXml(std::string_view text);

// Reads at most kMaxConfigBytes from a regular file. FIFOs, devices and
// directories are refused without blocking on them, and so is a file owned by
// another user than root or the effective user, or writable by its group or
// others (FileGuard::Trusted).
[[nodiscard]] Result<std::string> ReadConfigFile(const std::string& path);

}  // namespace quorl::tls
