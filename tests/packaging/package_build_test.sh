#!/usr/bin/env bash
# Builds the Debian package the way a distribution does, twice, from the
# checkout's HEAD commit: once from a git clone and once from a `git archive`
# source tree in another directory, given the version inputs as cache
# variables. Both builds use Debian's hardening flags, a fixed
# SOURCE_DATE_EPOCH and fixed build user and host. Then:
#   - both agents print the same version and the same version report;
#   - the two packages are bit-identical;
#   - lintian reports no error and no warning on the package;
#   - hardening-check passes on the packaged binary.
# Only the agent is built, without ccache: a cached object would hide a
# compile that depends on the directory it runs in.
# Usage: package_build_test.sh SOURCE_DIR
set -uo pipefail
src=$1
work=$(mktemp -d /tmp/quorl-package-build-XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

commit=$(git -C "$src" rev-parse --verify HEAD) || { echo "FAIL: $src is not a git checkout"; exit 1; }
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct "$commit")
export CCACHE_DISABLE=1 LC_ALL=C.UTF-8 TZ=UTC

# The version inputs a packager gives a build from a source archive; README.md
# documents them.
tag=$(git -C "$src" describe --tags --abbrev=0 "$commit" 2>/dev/null || true)
count=0
[ -n "$tag" ] && count=$(git -C "$src" rev-list --count "refs/tags/$tag..$commit")
archive_inputs=(-DQUORL_SOURCE_CONTROL=git "-DQUORL_BUILD_TAG=$tag" "-DQUORL_BUILD_HASH=$commit"
                "-DQUORL_BUILD_SHORT_HASH=$(git -C "$src" rev-parse --short "$commit")"
                "-DQUORL_BUILD_POST_TAG_COMMITS=$count" -DQUORL_BUILD_DIRTY=0)
# What makes a build reproducible beyond the commit: who and where.
fixed_inputs=(-DQUORL_BUILD_USER=builder -DQUORL_BUILD_SUDO_USER= -DQUORL_BUILD_HOST=buildhost)

# Builds the package from the source tree $1 into $1/obj, the way debhelper lays
# a CMake build out, with the extra cache variables that follow.
build() {
  local tree=$1
  shift
  (
    cd "$tree" || exit 1
    # -ffile-prefix-map in these flags names the source tree, the directory
    # they are computed in.
    eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
    # CMake reads no CPPFLAGS: the preprocessor's (_FORTIFY_SOURCE) go with the
    # compilers', as debhelper passes them.
    export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
    cmake -S . -B obj -G Ninja -DCMAKE_BUILD_TYPE=None -DQUORL_BUILD_TESTS=OFF -DQUORL_BUILD_BENCH=OFF \
      -DBUILD_TESTING=OFF "${fixed_inputs[@]}" "$@" &&
      cmake --build obj --target quorl_agent -j2 &&
      (cd obj && cpack -G DEB -B "$tree/deb")
  ) >"$tree.log" 2>&1 || { tail -40 "$tree.log"; return 1; }
}

mkdir -p "$work/a" "$work/b"
{ git clone -q --shared --no-checkout "$src" "$work/a/quorl-agent" &&
  git -C "$work/a/quorl-agent" checkout -q --detach "$commit"; } || fail "git clone"
git -C "$src" archive --prefix=quorl-agent-archive/ "$commit" | tar -x -C "$work/b" || fail "git archive"
start=$SECONDS
build "$work/a/quorl-agent" || fail "build from the git clone"
build "$work/b/quorl-agent-archive" "${archive_inputs[@]}" || fail "build from the source archive"
echo "two package builds: $((SECONDS - start)) s"
[ "$failed" -eq 0 ] || exit 1

agent_a=$work/a/quorl-agent/obj/quorl_agent
agent_b=$work/b/quorl-agent-archive/obj/quorl_agent
for opt in -v -V; do
  a=$("$agent_a" "$opt") || fail "git build: quorl_agent $opt"
  b=$("$agent_b" "$opt") || fail "archive build: quorl_agent $opt"
  [ "$a" = "$b" ] || fail "quorl_agent $opt differs:"$'\n'"git:     $a"$'\n'"archive: $b"
done

deb_a=$(ls "$work"/a/quorl-agent/deb/*.deb)
deb_b=$(ls "$work"/b/quorl-agent-archive/deb/*.deb)
if [ "$(basename "$deb_a")" != "$(basename "$deb_b")" ]; then
  fail "package names differ: $(basename "$deb_a") $(basename "$deb_b")"
elif ! cmp -s "$deb_a" "$deb_b"; then
  fail "the two packages differ"
  for d in "$deb_a" "$deb_b"; do
    mkdir -p "$d.x" && dpkg-deb -R "$d" "$d.x"
    dpkg-deb -c "$d" >"$d.list"
  done
  diff "$deb_a.list" "$deb_b.list"
  diff -r "$deb_a.x" "$deb_b.x"
fi

# lintian: no error, no warning; the info tags it still gives are printed.
lint=$(lintian -I -E --pedantic "$deb_a" 2>&1 | grep -v 'running with root privileges')
[ -n "$lint" ] && echo "$lint"
grep -qE '^[EW]: ' <<<"$lint" && fail "lintian reports errors or warnings"

mkdir -p "$work/x"
dpkg-deb -x "$deb_a" "$work/x"
# Control-flow protection is not asked: on Debian 12 and 13 alike the C
# library's start files carry no IBT/SHSTK marking, so no program linked there
# has it (Debian 13's own /usr/bin/ls fails the check too), though the build
# passes -fcf-protection. Debian 13's hardening-check also asks for branch
# protection, which is arm64's and which no amd64 program has.
skip=(--nocfprotection)
[ "$(. /etc/os-release && echo "${VERSION_ID:-}")" = 12 ] || skip+=(--nobranchprotection)
hardening-check "${skip[@]}" "$work/x/usr/bin/quorl_agent" || fail "hardening-check"

if [ "$failed" -eq 0 ]; then echo "package build: all checks passed ($(basename "$deb_a"))"; fi
exit "$failed"
