# shellcheck shell=bash
# Sourced, from the checkout's top, by the scripts that build the project for
# its own checks (scripts/test, sanitize, fuzz-smoke, bench-smoke, debian13):
# the release (scripts/release.sh), the configure flags every such build
# shares, the one run of scripts/setup, and the fuzz targets a build defines
# and how each one runs.
. scripts/release.sh

# Warnings are errors in the project's own builds only; a user's or a
# packager's build leaves them warnings. ccache, when present, keeps rebuilds
# cheap. The flags are read by the scripts that source this file.
# shellcheck disable=SC2034
quorl_dev_flags=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
if command -v ccache >/dev/null; then
  quorl_dev_flags+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# Installs what is missing, once: scripts/test runs scripts/setup and marks it
# done for the scripts it runs in turn, so that each of them, run alone, still
# installs what it needs, and run by scripts/test asks the package database
# only once.
quorl_setup() {
  if [ "${QUORL_SETUP_DONE:-}" != 1 ]; then
    scripts/setup
    export QUORL_SETUP_DONE=1
  fi
}

# The fuzz targets (their names without "fuzz_"), one a line, as the build in
# directory $1 defines them in fuzz/CMakeLists.txt.
quorl_fuzz_targets() {
  ninja -C "$1" -t query fuzz/all | sed -n 's|^ *fuzz/fuzz_\([^ ]*\)$|\1|p'
}

# Runs fuzz target $2 of build directory $1 for $3 seconds from the corpus
# directories after $4 (new inputs go to the first), and keeps the input that
# breaks it under the prefix $4. Any crash, leak, sanitizer report or timeout
# ends it with a failing status.
quorl_fuzz_run() {
  local build=$1 t=$2 seconds=$3 prefix=$4 max_len=8192
  shift 4
  # The configuration readers and the PEM decoder get inputs up to the 1 MiB
  # configuration cap, where the libraries' deep-nesting faults and the
  # decoder's worst cases live.
  case $t in config_* | pem) max_len=1048576 ;; esac
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$prefix" "$@"
}
