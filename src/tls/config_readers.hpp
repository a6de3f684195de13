#pragma once

// Internal to the configuration loader: the syntax table, the guards that run
// before a reader sees the text, and one reader per syntax. Each reader fills a
// fresh TlsClient from the text and leaves the checks of the values to
// ValidateTlsClient; type mismatches and syntax errors are its own errors.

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

// The deepest nesting of collections, dotted keys or elements accepted. The
// configuration needs four levels; the readers recurse per level, so deep
// nesting must be refused before they run.
inline constexpr int kMaxConfigDepth = 64;

// The syntax for a path's extension (from the last "." after the last "/",
// compared in lower case), or ErrUnknownConfType.
[[nodiscard]] Result<ConfSyntax> SyntaxForPath(const std::string& path);

// Key comparison of the JSON and TOML readers: equal when only the case of
// ASCII letters differs.
[[nodiscard]] bool EqualFoldAscii(std::string_view a, std::string_view b);

// Fails when the text nests deeper than kMaxConfigDepth in the given syntax. The
// scan knows each syntax's strings and comments, so brackets inside them do not
// count.
[[nodiscard]] Status CheckNesting(ConfSyntax syntax, std::string_view text);

// Checks the nesting, then decodes with the syntax's reader.
[[nodiscard]] Result<TlsClient> DecodeConfig(ConfSyntax syntax, std::string_view text);

[[nodiscard]] Result<TlsClient> DecodeJson(std::string_view text);
[[nodiscard]] Result<TlsClient> DecodeYaml(std::string_view text);
[[nodiscard]] Result<TlsClient> DecodeToml(std::string_view text);
[[nodiscard]] Result<TlsClient> DecodeXml(std::string_view text);

// Reads at most kMaxConfigBytes from a regular file. FIFOs, devices and
// directories are refused without blocking on them.
[[nodiscard]] Result<std::string> ReadConfigFile(const std::string& path);

}  // namespace quorl::tls
