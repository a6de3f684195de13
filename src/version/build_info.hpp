#pragma once

// The agent's record of its own build, and the texts it renders: the short
// version that every inventory carries, and the detailed report for people.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace quorl::version {

// The build time of a build that supplied none, or supplied one that did not
// parse: 0001-01-01 00:00:00 UTC.
inline constexpr std::chrono::sys_seconds kZeroTime{std::chrono::seconds{-62135596800}};

// The version record. It is built once from the build-time inputs and only read
// afterwards.
struct BuildInfo {
  std::string RepoURI;
  std::string ToolchainVersion;  // version of the compiler that built the program
  std::string TagVersion;
  std::uint64_t PostTagCommits = 0;
  std::string CommitHash;
  std::string CommitId;  // the abbreviated commit hash
  std::string BuildUser;
  std::string RealBuildUser;  // the user behind BuildUser when the build ran under sudo
  std::chrono::sys_seconds BuildTime = kZeroTime;
  std::string BuildHost;
  bool Dirty = false;
  std::string SourceControl;
  std::uint64_t Major = 0;
  std::uint64_t Minor = 0;
  std::uint64_t Patch = 0;
  std::string Pre;                         // pre-release part of the short version, without its "-"
  std::string Build;                       // build-metadata part of the short version, without its "+"
  std::map<std::string, std::string> raw;  // the eleven inputs under their raw keys
  std::string short_;                      // the short version

  // The short version: the tag (or the source-control name) with commit and
  // state marks, such as "v2.0.1-abc1234+4.dirty".
  [[nodiscard]] std::string Short() const { return short_; }

  // The detailed report, ending with a line feed: the short version, source
  // control, version and commits, working-tree state, version numbers when
  // tagged, and finally the text of Meta.
  [[nodiscard]] std::string Detail() const;

  // The build part of the report: who built the program, when, where, and with
  // which compiler. Each line ends with a line feed.
  [[nodiscard]] std::string Meta() const;
};

// The name of the compiler that built this program, as the last line of Meta
// shows it ("GCC" or "Clang").
[[nodiscard]] std::string ToolchainName();

// The version of that compiler, such as "12.2.0".
[[nodiscard]] std::string CompilerVersion();

}  // namespace quorl::version
