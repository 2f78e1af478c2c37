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
# make -C <dir> M=...  The build runs in <dir>.partial under a lock and is
# renamed into place once the zImage and Module.symvers exist, so a reader
# never sees half a kernel; an interrupted build is resumed.  Prints the
# build directory on stdout; progress and the build log go to stderr.
#
# Usage: qemu-kernel-4.19.sh [--debug] [--print-dir]
#   --debug      the debug variant
#   --print-dir  only print the directory the build would use
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
. "$here/kernel-env.sh"
jobs=2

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
if [ -f "$build/.zarn-built" ]; then
	log "kernel $version ($prefix, $conf_hash) cached in $build"
	echo "$build"
	exit 0
fi

own_cache "$qcache" || exit 1
exec 9>"$build.lock"
flock 9
# Another run may have built it while this one waited.
if [ -f "$build/.zarn-built" ]; then
	log "kernel $version ($prefix, $conf_hash) cached in $build"
	echo "$build"
	exit 0
fi
part=$build.partial
mkdir -p "$part"

kmake() {
	nice -n 10 make -C "$src" O="$part" ARCH=arm CROSS_COMPILE="$cross" \
		KCFLAGS="$k419_kcflags" "$@"
}

# check_config: every line of the fragments holds in the final .config; a
# "is not set" line also holds when Kconfig leaves the option out.
check_config() {
	local line name bad=0
	while IFS= read -r line; do
		case "$line" in
		CONFIG_*=*)
			grep -qxF -- "$line" "$part/.config" && continue
			;;
		"# CONFIG_"*" is not set")
			name=${line#\# }
			name=${name%% *}
			grep -qE "^$name=" "$part/.config" || continue
			;;
		*) continue ;;
		esac
		name=${line#\# }
		name=${name%%[= ]*}
		echo "asked: $line; got: $(grep -E "^(# )?$name[= ]" "$part/.config" || echo '(absent)')" >&2
		bad=1
	done < <(cat "${frags[@]}")
	return "$bad"
}

if [ ! -f "$part/.zarn-configured" ]; then
	log "configuring kernel $version ($prefix) in $part"
	rm -f "$part/.config"
	kmake allnoconfig >/dev/null
	# merge_config.sh leaves its scratch files in the working directory.
	(cd "$part" && ARCH=arm CROSS_COMPILE="$cross" \
		"$src/scripts/kconfig/merge_config.sh" -n .config "${frags[@]}") \
		>"$part/merge_config.log" 2>&1 ||
		{ cat "$part/merge_config.log" >&2; die "merge_config.sh failed"; }
	check_config || die "the configuration lacks options of ${frags[*]}"
	touch "$part/.zarn-configured"
fi

log "building kernel $version ($prefix, nice, -j$jobs): log in $part/build.log"
t0=$SECONDS
kmake -j"$jobs" zImage modules >"$part/build.log" 2>&1 ||
	{ tail -40 "$part/build.log" >&2; die "the kernel build failed"; }
[ -f "$part/arch/arm/boot/zImage" ] && [ -f "$part/Module.symvers" ] ||
	die "the build made no zImage or Module.symvers"
touch "$part/.zarn-built"
rm -rf "$build"
mv "$part" "$build"
log "kernel $version ($prefix) built in $((SECONDS - t0))s"
echo "$build"
