#include "version/version.hpp"

#include <cstdio>
#include <limits>
#include <optional>
#include <regex>
#include <string>

#include "common/quote.hpp"
#include "version/semver.hpp"

namespace quorl::version {

namespace {

Error SyntaxError(std::string_view text) { return Error("parsing " + QuoteText(text) + ": invalid syntax"); }
Error RangeError(std::string_view text) { return Error("parsing " + QuoteText(text) + ": value out of range"); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool BlankOrEmpty(std::string_view s) {
  for (char c : s) {
    if (!IsBlank(c)) return false;
  }
  return true;
}

// A version number of the canonical form; nullopt when it is too large.
std::optional<std::uint64_t> ParseUnsigned(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void SetNumber(std::uint64_t& field, std::string_view digits) {
  if (auto n = ParseUnsigned(digits)) field = *n;
}

// Fills Major, Minor and Patch from the canonical form of a valid short version.
void FillNumbers(BuildInfo& info, const std::string& canonical) {
  const std::size_t dot1 = canonical.find('.');
  const std::size_t dot2 = canonical.find('.', dot1 + 1);
  SetNumber(info.Major, std::string_view(canonical).substr(1, dot1 - 1));
  SetNumber(info.Minor, std::string_view(canonical).substr(dot1 + 1, dot2 - dot1 - 1));

  // The third "."-separated field holds the patch number and, when present, the
  // start of the pre-release part, which may itself contain dots.
  const std::size_t dot3 = canonical.find('.', dot2 + 1);
  const std::string third = canonical.substr(dot2 + 1, dot3 == std::string::npos ? std::string::npos : dot3 - dot2 - 1);
  static const std::regex patchReIsolated("^([0-9]+)(?:[-+](.*)?)?$");
  std::smatch m;
  if (std::regex_match(third, m, patchReIsolated)) SetNumber(info.Patch, m.str(1));
}

}  // namespace

Result<std::int64_t> ParseDecimal(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return SyntaxError(text);
  // Accumulate the magnitude as unsigned so that the most negative value fits.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return SyntaxError(text);
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (limit - d) / 10) return RangeError(text);
    v = v * 10 + d;
  }
  if (!negative) return static_cast<std::int64_t>(v);
  return v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
}

VersionResult VersionFrom(const BuildInputs& in) {
  VersionResult r;
  BuildInfo& info = r.info;
  info.raw["repoUri"] = in.repoUri;
  info.raw["sourceControl"] = in.sourceControl;
  info.raw["tag"] = in.version;
  info.raw["hash"] = in.commitHash;
  info.raw["shortHash"] = in.commitShort;
  info.raw["postTagCommits"] = in.numCommitsAfterTag;
  info.raw["dirty"] = in.isDirty;
  info.raw["time"] = in.buildTime;
  info.raw["user"] = in.buildUser;
  info.raw["sudoUser"] = in.buildSudoUser;
  info.raw["host"] = in.buildHost;
  info.RepoURI = info.raw["repoUri"];
  info.TagVersion = info.raw["tag"];
  info.CommitHash = info.raw["hash"];
  info.CommitId = info.raw["shortHash"];
  info.BuildUser = info.raw["user"];
  info.RealBuildUser = info.raw["sudoUser"];
  info.BuildHost = info.raw["host"];
  info.SourceControl = info.raw["sourceControl"];
  info.ToolchainVersion = CompilerVersion();

  Status pending;

  // A count of commits cannot be negative; taking "-3" as a huge unsigned number
  // would print nonsense, so a negative count is refused as out of range.
  const std::string& count_text = info.raw["postTagCommits"];
  if (!BlankOrEmpty(count_text)) {
    auto count = ParseDecimal(count_text);
    if (!count.ok()) {
      pending = count.error();
    } else if (*count < 0) {
      pending = RangeError(count_text);
    } else {
      info.PostTagCommits = static_cast<std::uint64_t>(*count);
      pending = OkStatus();
    }
  }

  const std::string& time_text = info.raw["time"];
  if (!BlankOrEmpty(time_text)) {
    auto secs = ParseDecimal(time_text);
    if (secs.ok()) {
      info.BuildTime = std::chrono::sys_seconds{std::chrono::seconds{*secs}};
      pending = OkStatus();
    } else {
      pending = secs.error();
    }
  }

  info.Dirty = info.raw["dirty"] == "1";

  const bool tagged = !info.TagVersion.empty();
  info.short_ = tagged ? info.TagVersion : info.SourceControl;
  if (!tagged) {
    info.Pre = info.CommitHash;
    info.short_ += "-" + info.Pre;
  } else if (info.PostTagCommits > 0) {
    info.Pre = info.CommitId;
    info.short_ += "-" + info.Pre;
  }
  if (info.PostTagCommits > 0 || info.Dirty) {
    info.Build = std::to_string(info.PostTagCommits) + (info.Dirty ? ".dirty" : "");
    info.short_ += "+" + info.Build;
  }

  const std::string canonical = CanonicalSemver(info.short_);
  if (!canonical.empty()) {
    FillNumbers(info, canonical);
    pending = OkStatus();
  }

  r.status = pending;
  return r;
}

VersionResult Version() { return VersionFrom(CompiledBuildInputs()); }

}  // namespace quorl::version
