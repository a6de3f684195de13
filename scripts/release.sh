# shellcheck shell=bash
# Sourced by the scripts: the Debian release this machine runs and the clang
# that the release ships, which builds the fuzzers and the clang test build.
# Debian 12 and 13 are supported; anything else stops here with its name.
quorl_debian=$(. /etc/os-release && echo "${VERSION_ID:-}")
# quorl_clang is read by the scripts that source this file.
# shellcheck disable=SC2034
case "$quorl_debian" in
  12) quorl_clang=14 ;;
  13) quorl_clang=19 ;;
  *)
    echo "$(basename "$0"): Debian 12 or 13 is needed; this is $(. /etc/os-release && echo "${PRETTY_NAME:-an unknown system}")" >&2
    exit 1
    ;;
esac
