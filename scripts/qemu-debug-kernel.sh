#!/bin/bash
# Builds (or reuses) the debug kernel of the emulated units: linux-source-6.1
# for the QEMU "virt" board, ARCH=arm allnoconfig plus
# testbed/qemu/debug.config (lock proving, atomic-sleep and shared-IRQ
# checks, DMA-API debugging, KASAN, kmemleak).
#
# The build directory is $ZARN_QEMU_CACHE/debug-<version>-<fragment hash>
# (default cache /var/cache/zarn-qemu); it is kept whole, so external modules
# build against it with make -C <dir> M=...  It is built by qkernel_build
# (kernel-env.sh): under a lock, in <dir>.partial, renamed into place when
# done; a finished build is reused, an interrupted one resumed.  Prints the
# build directory on stdout; progress and the build log go to stderr.
#
# Usage: qemu-debug-kernel.sh [--print-dir]
#   --print-dir  only print the directory the build would use
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
. "$here/kernel-env.sh"
cache=$qcache
frag=$top/testbed/qemu/debug.config

log() { echo "== $*" >&2; }
die() { echo "qemu-debug-kernel: $*" >&2; exit 1; }

print_dir=0
case "${1:-}" in
"") ;;
--print-dir) print_dir=1 ;;
*) echo "usage: $0 [--print-dir]" >&2; exit 2 ;;
esac

# The kernel source, unpacked once (shared with kernel-build-check.sh).
src=$kcache/linux-source-$series
if [ ! -f "$src/Makefile" ]; then
	tarball=/usr/src/linux-source-$series.tar.xz
	[ -f "$tarball" ] || die "$tarball missing (scripts/install-deps.sh installs linux-source-$series)"
	log "extracting $tarball"
	mkdir -p "$kcache"
	rm -rf "$src"
	tar -xJf "$tarball" -C "$kcache"
fi
version=$(make -s -C "$src" kernelversion 2>/dev/null) || die "no kernel version in $src"
hash=$(sha256sum "$frag" | cut -c1-12)
build=$cache/debug-$version-$hash
if [ "$print_dir" = 1 ]; then
	echo "$build"
	exit 0
fi

qkernel_build "$src" "$build" "" "$frag" || die "the debug kernel build failed"
