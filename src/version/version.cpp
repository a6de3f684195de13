#include "version/version.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <system_error>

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

// Stores a version number, a run of digits; a number too large for the field
// leaves it 0.
void SetNumber(std::uint64_t& field, std::string_view digits) {
  std::uint64_t value = 0;
  const char* const end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  if (error == std::errc() && stop == end) field = value;
}

}  // namespace

Result<std::int64_t> ParseDecimal(std::string_view text) {
  // from_chars takes a "-" but no "+", and neither may stand alone or before
  // another sign, so the sign is looked at here and the digits must follow it.
  const std::size_t digitsAt = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (digitsAt == text.size() || text[digitsAt] < '0' || text[digitsAt] > '9') return SyntaxError(text);
  const char* const first = text.data() + (text[0] == '+' ? 1 : 0);
  const char* const end = text.data() + text.size();
  std::int64_t value = 0;
  const auto [stop, error] = std::from_chars(first, end, value);
  // The first fault from the left decides: digits too large for the type are out
  // of range even when a stray character follows them.
  if (error == std::errc::result_out_of_range) return RangeError(text);
  if (stop != end) return SyntaxError(text);
  return value;
}

namespace {

// The inputs as they were given, and the texts that are taken over unchanged.
void TakeInputs(const BuildInputs& in, BuildInfo& info) {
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
}

// Reads the count of commits after the tag; nothing when it is not given. A
// count cannot be negative; taking "-3" as a huge unsigned number would print
// nonsense, so a negative count is refused as out of range.
std::optional<Status> ReadPostTagCommits(BuildInfo& info) {
  const std::string& text = info.raw["postTagCommits"];
  if (BlankOrEmpty(text)) return std::nullopt;
  const auto count = ParseDecimal(text);
  if (!count.ok()) return Status(count.error());
  if (*count < 0) return Status(RangeError(text));
  info.PostTagCommits = static_cast<std::uint64_t>(*count);
  return OkStatus();
}

// Reads the build time in seconds since the epoch; nothing when it is not given.
std::optional<Status> ReadBuildTime(BuildInfo& info) {
  const std::string& text = info.raw["time"];
  if (BlankOrEmpty(text)) return std::nullopt;
  const auto secs = ParseDecimal(text);
  if (!secs.ok()) return Status(secs.error());
  info.BuildTime = std::chrono::sys_seconds{std::chrono::seconds{*secs}};
  return OkStatus();
}

// The short version: the tag, or the source control's name and the commit
// without one; the short commit after commits past the tag; the count and
// ".dirty" as build metadata.
void SettleShort(BuildInfo& info) {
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
}

// Takes the numbers of a short version that is a semantic version; says
// whether it is one.
bool ReadSemver(BuildInfo& info) {
  const auto semver = ParseSemver(info.short_);
  if (!semver) return false;
  SetNumber(info.Major, semver->major);
  SetNumber(info.Minor, semver->minor);
  SetNumber(info.Patch, semver->patch);
  return true;
}

}  // namespace

VersionResult VersionFrom(const BuildInputs& in) {
  VersionResult r;
  BuildInfo& info = r.info;
  TakeInputs(in, info);
  const std::optional<Status> count = ReadPostTagCommits(info);
  const std::optional<Status> time = ReadBuildTime(info);
  info.Dirty = info.raw["dirty"] == "1";
  SettleShort(info);
  const bool semver = ReadSemver(info);

  // One error at most: a valid short version stands for inputs good enough to
  // report, whatever else failed; otherwise the build time's outcome when a
  // time was given, else the commit count's.
  if (semver) {
    r.status = OkStatus();
  } else if (time) {
    r.status = *time;
  } else if (count) {
    r.status = *count;
  }
  return r;
}

VersionResult Version() { return VersionFrom(CompiledBuildInputs()); }

}  // namespace quorl::version
