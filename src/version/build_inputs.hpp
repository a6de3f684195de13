#pragma once

// The eleven texts that the build fixes into the program: where the source came
// from, which commit and tag it was, and who built it when and where.

#include <string>

namespace quorl::version {

// The build-time inputs as the build supplied them, all as texts. An input the
// build could not determine is empty, except `repoUri`, which is "(unknown)".
struct BuildInputs {
  std::string repoUri;             // URI of the source repository
  std::string sourceControl;       // name of the source-control system, "git" for a checkout
  std::string version;             // tag the build was made from, empty when untagged
  std::string commitHash;          // full commit hash
  std::string commitShort;         // abbreviated commit hash
  std::string numCommitsAfterTag;  // commits after the tag, in decimal
  std::string isDirty;             // "1" when the working tree had changes, "0" otherwise
  std::string buildTime;           // seconds since the Unix epoch, in decimal
  std::string buildUser;           // user that ran the build
  std::string buildSudoUser;       // real user behind the build user under sudo
  std::string buildHost;           // host that ran the build
};

// The inputs fixed into this program. The build regenerates their definition
// whenever one of them changes, so a new commit shows without reconfiguring.
[[nodiscard]] BuildInputs CompiledBuildInputs();

}  // namespace quorl::version
