#!/usr/bin/env bash
# Run by scripts/debian13 as the first process of new mount and PID namespaces:
# mounts the Debian 13 root ROOT there with its own /proc, /sys, /dev, /tmp and
# /run and the checkout SRC at /src, runs COMMAND chrooted into it from /src
# with a clean environment, and then, when TESTS is 1, the TLS exchanges between
# this release's build HOST_BUILD and the root's.
# Usage: debian13-enter.sh ROOT SRC TESTS HOST_BUILD COMMAND [ARG ...]
set -euo pipefail
root=$1 src=$2 tests=$3 host_build=$4
shift 4
mount --make-rprivate /
# The root is a mount point of its own, so that the tests can make their
# own mounts private inside it as they do on a host.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=755 tmpfs "$root/run"
mount --bind "$src" "$root/src"
chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 TERM=dumb CI="${CI:-}" QUORL_BUILD_DIR=/tmp/quorl-build \
  bash -c "cd /src && exec \"\$@\"" - "$@"
if [ "$tests" = 1 ]; then
  "$src/tests/packaging/cross_release_tls.sh" "$host_build" "$root" /tmp/quorl-build
fi
