#!/bin/bash
# Builds (or reuses) the Linux 4.19 kernel of the emulated units, the series
# the unit runs: the 4.19 tree of $ZARN_LINUX_419_TARBALL for the QEMU "virt"
# board, ARCH=arm allnoconfig plus testbed/qemu/linux-4.19.config (and, with
# --debug, testbed/qemu/debug-4.19.config: lock proving, atomic-sleep and
# shared-IRQ checks, DMA-API debugging, kmemleak).
#
# The tarball is unpacked once into $ZARN_KBUILD_CACHE/linux-4.19-<tarball
# hash>.  The build directory is $ZARN_QEMU_CACHE/linux-<version>-<tarball
# hash>-<configuration hash> (the debug variant's name starts with
# debug-linux-); it is kept whole, so external modules build against it with
# make -C <dir> M=...  It is built by qkernel_build (kernel-env.sh): under a
# lock, in <dir>.partial, renamed into place once the zImage and
# Module.symvers exist, so a reader never sees half a kernel; an interrupted
# build is resumed.  Prints the build directory on stdout; progress and the
# build log go to stderr.
#
# Usage: qemu-kernel-4.19.sh [--debug] [--print-dir]
#   --debug      the debug variant
#   --print-dir  only print the directory the build would use
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
. "$here/kernel-env.sh"

log() { echo "== $*" >&2; }
die() { echo "qemu-kernel-4.19: $*" >&2; exit 1; }

print_dir=0
debug=0
for arg in "$@"; do
	case "$arg" in
	--debug) debug=1 ;;
	--print-dir) print_dir=1 ;;
	*) echo "usage: $0 [--debug] [--print-dir]" >&2; exit 2 ;;
	esac
done

frags=("$top/testbed/qemu/linux-4.19.config")
prefix=linux
if [ "$debug" = 1 ]; then
	frags+=("$top/testbed/qemu/debug-4.19.config")
	prefix=debug-linux
fi

k419_source || die "no 4.19 source tree"
src=$k419_src
version=$(make -s -C "$src" kernelversion 2>/dev/null) || die "no kernel version in $src"
# The make flags below are part of what the configuration decides.
conf_hash=$({ cat "${frags[@]}"; echo "KCFLAGS=$k419_kcflags"; } | sha256sum | cut -c1-12)
build=$qcache/$prefix-$version-$k419_hash-$conf_hash
if [ "$print_dir" = 1 ]; then
	echo "$build"
	exit 0
fi
qkernel_build "$src" "$build" "$k419_kcflags" "${frags[@]}" || die "the kernel build failed"
