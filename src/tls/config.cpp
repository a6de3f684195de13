#include "tls/config.hpp"

#include "common/resolve_path.hpp"
#include "common/safe_file.hpp"
#include "common/text.hpp"
#include "common/validate.hpp"
#include "tls/config_readers.hpp"

namespace quorl::tls {

Result<ConfSyntax> SyntaxForPath(const std::string& path) {
  std::string ext;
  for (std::size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') {
      ext = path.substr(i - 1);
      break;
    }
  }
  ext = AsciiLowered(ext);
  if (ext == ".json") return ConfSyntax::Json;
  if (ext == ".yaml" || ext == ".yml") return ConfSyntax::Yaml;
  if (ext == ".toml" || ext == ".ini" || ext == ".conf") return ConfSyntax::Toml;
  if (ext == ".xml") return ConfSyntax::Xml;
  return ErrUnknownConfType;
}

Result<TlsClient> DecodeConfig(ConfSyntax syntax, std::string_view text, std::vector<FoundKey>* unknown) {
  switch (syntax) {
    case ConfSyntax::Json:
      return DecodeJson(text, unknown);
    case ConfSyntax::Yaml:
      return DecodeYaml(text, unknown);
    case ConfSyntax::Toml:
      return DecodeToml(text, unknown);
    case ConfSyntax::Xml:
      return DecodeXml(text, unknown);
  }
  return ErrUnknownConfType;
}

Status ValidateTlsClient(const TlsClient& c) {
  Validator v;
  const std::string base = "TlsClient.TlsCommon.";
  if (c.ServerCertName && !RuleNoNul(*c.ServerCertName)) v.Fail(base + "ServerCertName", "ServerCertName", "nonul");
  // Only a missing list fails here. An empty one passes, and getCerts later answers it with
  // ErrNoCert.
  if (!c.Certs) {
    v.Fail(base + "Certs", "Certs", "required");
  } else {
    for (std::size_t i = 0; i < c.Certs->size(); ++i) {
      const std::string entry = "Certs[" + std::to_string(i) + "]";
      const auto& pair = (*c.Certs)[i];
      // A null entry names no certificate at all; refusing it here gives the
      // operator the entry's position instead of a failure much later.
      if (!pair) {
        v.Fail(base + entry, entry, "required");
        continue;
      }
      // The else-if chain reports at most one failure per field and keeps a path with a NUL from
      // reaching the file look-up, where a C string would end early.
      if (!RuleRequired(pair->Certificate)) {
        v.Fail(base + entry + ".Certificate", "Certificate", "required");
      } else if (!RuleNoNul(pair->Certificate)) {
        v.Fail(base + entry + ".Certificate", "Certificate", "nonul");
      } else if (!RuleFile(pair->Certificate)) {
        v.Fail(base + entry + ".Certificate", "Certificate", "file");
      }
      if (pair->Key) {
        if (!RuleNoNul(*pair->Key)) {
          v.Fail(base + entry + ".Key", "Key", "nonul");
        } else if (!RuleFile(*pair->Key)) {
          v.Fail(base + entry + ".Key", "Key", "file");
        }
      }
    }
  }
  if (c.CACerts) {
    for (std::size_t i = 0; i < c.CACerts->size(); ++i) {
      // The index goes into the reported name, so a bad second path shows up as
      // "TlsClient.TlsCommon.CACerts[1]".
      const std::string entry = "CACerts[" + std::to_string(i) + "]";
      const std::string& path = (*c.CACerts)[i];
      if (!RuleNoNul(path)) {
        v.Fail(base + entry, entry, "nonul");
      } else if (!RuleFile(path)) {
        v.Fail(base + entry, entry, "file");
      }
    }
  }
  return v.Finish();
}

Result<TlsClient> NewClient(const std::string& path, std::vector<std::string>* unknownKeys) {
  std::string resolved = path;
  if (Status s = ResolvePath(resolved); !s) return s.error();

  // The file is read before its extension is looked at, so that a missing file
  // is reported as such whatever its name. It decides whom the agent trusts and
  // which key it uses: whoever could change it would decide that for root, so
  // it must be root's or the agent's own and writable by nobody else; FIFOs,
  // devices and directories are refused without blocking on them.
  std::string text;
  if (Status s = AppendFileContent(resolved, kMaxConfigBytes, text, FileGuard::Trusted); !s) return s.error();

  auto syntax = SyntaxForPath(resolved);
  if (!syntax) return syntax.error();

  std::vector<FoundKey> unknown;
  auto client = DecodeConfig(*syntax, text, &unknown);
  if (!client) return client.error();
  // Given even when validation fails next: a misspelt key is the likeliest
  // reason for a required field that is missing.
  if (unknownKeys != nullptr) {
    for (const FoundKey& found : unknown) unknownKeys->push_back(UnknownKeyWarning(*syntax, found, resolved));
  }

  if (Status s = ValidateTlsClient(*client); !s) return s.error();
  return client;
}

}  // namespace quorl::tls
