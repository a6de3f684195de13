#!/usr/bin/env bash
# `scripts/setup --build` installs what building the agent, the collector and
# the package needs and nothing the tests alone need: every header and library
# the build of the agent and the collector read from the system belongs to a
# package of that set or to one it depends on, the set leaves out the test-only
# packages, and the README's build section starts with it.
# Usage: setup_build_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
failed=0
fail() { echo "FAIL: $*"; failed=1; }

build_set=$("$src/scripts/setup" --build --print) || { echo "FAIL: scripts/setup --build --print"; exit 1; }
full_set=$("$src/scripts/setup" --print) || { echo "FAIL: scripts/setup --print"; exit 1; }
mapfile -t build_list <<<"$build_set"
for p in "${build_list[@]}"; do
  grep -qx -- "$p" <<<"$full_set" || fail "$p is in the build set but not in the default one"
done
for p in $full_set; do
  case "$p" in
    clang-* | libclang-rt-* | googletest | libgtest-dev | libgmock-dev | libbenchmark-dev | qemu-system-* | \
      rsyslog | libvirt-daemon* | lintian | mmdebstrap | python3-*)
      grep -qx -- "$p" <<<"$build_set" && fail "the build set holds $p, which only the tests need" ;;
  esac
done

# The system files the agent's and the collector's objects were compiled from,
# and the libraries they link.
files=$(cd "$build" && ninja -t deps | awk '
  /^[^ ]/ { keep = ($1 ~ /^(src|tools)\//) }
  /^    \/usr\// && keep { print $1 }' | sort -u)
libs=$(cd "$build" && ninja -t commands quorl_agent quorl_collector | tr ' ' '\n' | grep -E '^/usr/.*\.so' | sort -u)
[ "$(wc -l <<<"$files")" -ge 100 ] || fail "too few system headers found in the build: $(wc -l <<<"$files")"
[ -n "$libs" ] || fail "no system library found in the link commands"
# Each file's package (dpkg -S, through the real path for a link such as
# /usr/lib/x86_64-linux-gnu/libssl.so).
owners=$(for f in $files $libs; do readlink -f "$f"; done | sort -u | xargs dpkg -S 2>/dev/null |
  sed 's/: .*//' | tr ',' '\n' | sed 's/^ *//; s/:.*//' | sort -u)
[ -n "$owners" ] || fail "dpkg -S found no package for the build's files"
# What the build set brings with it when installed.
closure=$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances "${build_list[@]}" 2>/dev/null | sed -n 's/^\([^ <][^ ]*\)$/\1/p; s/^ *[A-Za-z]*Depends: \([^<]*\)$/\1/p' |
  sed 's/:.*//' | sort -u)
for o in $owners; do
  grep -qx -- "$o" <<<"$closure" || fail "the build reads files of $o, which scripts/setup --build does not bring"
done

# The README builds with it.
section=$(sed -n '/^## Building and installing$/,/^## /p' "$src/README.md")
grep -q '^    scripts/setup --build$' <<<"$section" || fail "README's build section does not use scripts/setup --build"
grep -q -- '-DBUILD_TESTING=OFF' <<<"$section" || fail "README's build section configures the tests, which need more"

if [ "$failed" -eq 0 ]; then echo "setup --build: all checks passed"; fi
exit "$failed"
