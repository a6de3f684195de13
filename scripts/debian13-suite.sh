#!/usr/bin/env bash
# What scripts/debian13 runs in the Debian 13 root when given no command, from
# the checkout at /src: the plain suite (which builds and installs the package
# in a root of its own), the fault stress against this release's libvirt, then
# the package build: reproducible, lintian-clean and hardened with Debian 13's
# flags; the package is kept in /src/build-debian13/.
set -euo pipefail
scripts/test
bench/stress "$QUORL_BUILD_DIR"
cd "$QUORL_BUILD_DIR"
ctest --output-on-failure -L package-build
rm -f /src/build-debian13/*.deb
cpack -G DEB -B /tmp/quorl-deb >/dev/null
cp /tmp/quorl-deb/*.deb /src/build-debian13/
