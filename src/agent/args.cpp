/*
 * Builds the default collector URI, fills empty text options, validates the option record and
 * renders it as indented text. Defaults reach their fields through the option table, while the
 * dump names fields by hand, so a new field shows up there only through a line of its own.
 * ValidateArgs accepts an empty SrvUri, so FillDefaults has to run first for the default to be
 * checked too.
 */
#include "agent/args.hpp"

#include <string>
#include <variant>

#include "agent/args_options.hpp"
#include "agent/args_text.hpp"
#include "common/quote.hpp"
#include "common/uri.hpp"
#include "common/validate.hpp"

#ifndef QUORL_DEFAULT_SERVER_HOST
#error "QUORL_DEFAULT_SERVER_HOST must name the default collector host"
#endif

namespace quorl::agent {
namespace {

// Validation paths name the record, then each group that holds the field.
constexpr const char* kCommonArgsPath = "Args.CommonAgentArgs.CommonArgs.";
constexpr const char* kCommonAgentArgsPath = "Args.CommonAgentArgs.";
constexpr const char* kArgsPath = "Args.";

// Both rules of a URI option: an empty text passes, anything else must be a URI.
bool UriOrEmpty(const std::string& value) { return value.empty() || IsValidUri(value); }

// Open and Close must pair up: an extra Close makes depth_ negative, which the cast in Line turns
// into a huge indent.
class Dumper {
 public:
  void Open(const char* name) {
    Line(std::string(name) + " {");
    ++depth_;
  }
  void Close() {
    --depth_;
    Line("}");
  }
  void Field(const char* name, bool value) { Line(std::string(name) + " (bool): " + (value ? "true" : "false")); }
  // A string literal passed as the value would pick the bool overload, since pointer to bool ranks
  // above the conversion to std::string.
  void Field(const char* name, const std::string& value) {
    Line(std::string(name) + " (string): " + QuoteText(value));
  }
  void Field(const char* name, const std::optional<std::string>& value) {
    Line(std::string(name) + " (optional string): " + (value ? "present, " + QuoteText(*value) : "absent"));
  }
  [[nodiscard]] const std::string& Text() const { return out_; }

 private:
  void Line(const std::string& line) {
    if (!out_.empty()) out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    out_ += line;
  }
  std::string out_;
  int depth_ = 0;
};

}  // namespace

std::string DefaultServerUri() {
  return std::string("tcp://") + QUORL_DEFAULT_SERVER_HOST + ":" + std::to_string(kDefaultServerPort);
}

void FillDefaults(Args& args) {
  for (const auto& option : options::ApplicationOptions()) {
    if (option.declaredDefault == nullptr) continue;
    // Optional texts are skipped, so one that is present but empty stays so. With "--uri=" the
    // parser stores "" and marks the option as given, which leaves the default to this step.
    if (const auto* field = std::get_if<options::TextField>(&option.field); field != nullptr && (args.*(*field)).empty()) {
      args.*(*field) = option.declaredDefault();
    }
  }
}

Status ValidateArgs(const Args& args) {
  Validator v;
  const std::string commonArgs = kCommonArgsPath;
  // An empty path fails "required" and is not tested as a file, so the field gets one failure at
  // most.
  if (!RuleRequired(args.TlsConfig)) {
    v.Fail(commonArgs + "TlsConfig", "TlsConfig", "required");
  } else if (!RuleFile(args.TlsConfig)) {
    v.Fail(commonArgs + "TlsConfig", "TlsConfig", "file");
  }
  if (!UriOrEmpty(args.SrvUri)) v.Fail(std::string(kCommonAgentArgsPath) + "SrvUri", "SrvUri", "uri");
  if (args.LvUri && !UriOrEmpty(*args.LvUri)) v.Fail(std::string(kArgsPath) + "LvUri", "LvUri", "uri");
  return v.Finish();
}

std::string DumpArgs(const Args& args) {
  Dumper d;
  d.Open("Args");
  d.Open("CommonAgentArgs");
  d.Open("CommonArgs");
  d.Field("Version", args.Version);
  d.Field("DetailVersion", args.DetailVersion);
  d.Field("DoDebug", args.DoDebug);
  d.Field("TlsConfig", args.TlsConfig);
  d.Close();
  d.Field("OnlyDump", args.OnlyDump);
  d.Field("SrvUri", args.SrvUri);
  d.Field("NbName", args.NbName);
  d.Close();
  d.Field("LvUri", args.LvUri);
  d.Close();
  return d.Text();
}

}  // namespace quorl::agent
