#!/bin/bash
# Builds (or reuses) the debug kernel of the emulated units: linux-source-6.1
# for the QEMU "virt" board, ARCH=arm allnoconfig plus
# testbed/qemu/debug.config (lock proving, atomic-sleep and shared-IRQ
# checks, DMA-API debugging, KASAN, kmemleak).
#
# The build directory is $ZARN_QEMU_CACHE/debug-<version>-<fragment hash>
# (default cache /var/cache/zarn-qemu); it is kept whole, so external modules
# build against it with make -C <dir> M=...  A finished build is reused; an
# interrupted one is resumed.  Prints the build directory on stdout; progress
# and the build log go to stderr.
#
# Usage: qemu-debug-kernel.sh [--print-dir]
#   --print-dir  only print the directory the build would use
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
. "$here/kernel-env.sh"
cache=$qcache
frag=$top/testbed/qemu/debug.config
jobs=2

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

kmake() {
	nice -n 10 make -C "$src" O="$build" ARCH=arm CROSS_COMPILE="$cross" "$@"
}

# check_config: every line of the fragment holds in the final .config; a
# "is not set" line also holds when Kconfig leaves the option out.
check_config() {
	local line name bad=0
	while IFS= read -r line; do
		case "$line" in
		CONFIG_*=*)
			grep -qxF -- "$line" "$build/.config" && continue
			;;
		"# CONFIG_"*" is not set")
			name=${line#\# }
			name=${name%% *}
			grep -qE "^$name=" "$build/.config" || continue
			;;
		*) continue ;;
		esac
		name=${line#\# }
		name=${name%%[= ]*}
		echo "asked: $line; got: $(grep -E "^(# )?$name[= ]" "$build/.config" || echo '(absent)')" >&2
		bad=1
	done <"$frag"
	return "$bad"
}

if [ -f "$build/.zarn-built" ] && [ -f "$build/arch/arm/boot/zImage" ]; then
	log "debug kernel $version ($hash) cached in $build"
	echo "$build"
	exit 0
fi

mkdir -p "$build" || die "cannot create $build"
if [ ! -f "$build/.zarn-configured" ]; then
	log "configuring the debug kernel $version in $build"
	rm -f "$build/.config"
	kmake allnoconfig >/dev/null
	# merge_config.sh leaves its scratch files in the working directory.
	(cd "$build" && ARCH=arm CROSS_COMPILE="$cross" \
		"$src/scripts/kconfig/merge_config.sh" -n .config "$frag") \
		>"$build/merge_config.log" 2>&1 ||
		{ cat "$build/merge_config.log" >&2; die "merge_config.sh failed"; }
	check_config || die "the configuration lacks options of $frag"
	touch "$build/.zarn-configured"
fi

log "building the debug kernel (nice, -j$jobs): log in $build/build.log"
t0=$SECONDS
kmake -j"$jobs" zImage modules >"$build/build.log" 2>&1 ||
	{ tail -40 "$build/build.log" >&2; die "the kernel build failed"; }
[ -f "$build/arch/arm/boot/zImage" ] && [ -f "$build/Module.symvers" ] ||
	die "the build made no zImage or Module.symvers"
touch "$build/.zarn-built"
log "debug kernel built in $((SECONDS - t0))s"
echo "$build"
