/*
 * Renders the build record as labelled text and names the compiler from its predefined macros.
 * Detail writes the short version, source state and version numbers, then appends Meta as its last
 * section. Meta pairs ToolchainName, fixed at compile time, with the ToolchainVersion stored in
 * the record.
 */
#include "version/build_info.hpp"

#include "common/utc_time.hpp"

namespace quorl::version {

// Clang commonly defines __GNUC__ too, so it must be tested first or it would be reported as GCC.
std::string ToolchainName() {
#if defined(__clang__)
  return "Clang";
#elif defined(__GNUC__)
  return "GCC";
#else
  return "C++";
#endif
}

std::string CompilerVersion() {
#if defined(__clang__)
  return std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." + std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "(unknown)";
#endif
}

std::string BuildInfo::Detail() const {
  const bool tagged = !TagVersion.empty();
  std::string out;
  out += short_ + "\n\n";
  out += "====\nSource Control: " + SourceControl + "\nRepo URI: " + RepoURI + "\n";
  if (!tagged) {
    // Without a tag, the hash identifies the source. With tag v2.0.1, 4 later commits give
    // "Version Base: v2.0.1" plus the hash, while 0 gives "Version: v2.0.1" alone.
    out += "Version: (Unversioned)\nCommit Hash: " + CommitHash + "\n";
  } else if (PostTagCommits > 0) {
    out += "Version Base: " + TagVersion + "\nCommit Hash: " + CommitHash + "\n";
  } else {
    out += "Version: " + TagVersion + "\n";
  }
  out += "# of Commits Since " + (tagged ? TagVersion : CommitId) + ": " + std::to_string(PostTagCommits) + "\n";
  out += "Uncommitted/Unstaged Changes: ";
  out += Dirty ? "yes (dirty/monkeypatched build)\n" : "no (clean build)\n";
  if (tagged) {
    out += "====\nMajor: " + std::to_string(Major) + "\nMinor: " + std::to_string(Minor) +
           "\nPatch: " + std::to_string(Patch) + "\n";
  }
  out += "====\n";
  out += Meta();
  return out;
}

std::string BuildInfo::Meta() const {
  std::string out;
  // An empty or identical RealBuildUser leaves a single user line.
  if (!RealBuildUser.empty() && RealBuildUser != BuildUser) {
    out += "Real Build User: " + RealBuildUser + "\nSudo Build User: " + BuildUser + "\n";
  } else {
    out += "Build User: " + BuildUser + "\n";
  }
  out += "Build Time: " + FormatUtcTime(BuildTime) + "\nBuild Host: " + BuildHost + "\n";
  out += ToolchainName() + " Version: " + ToolchainVersion + "\n";
  return out;
}

}  // namespace quorl::version
