# Sourced by the scripts that build zarn_pl_eth for a kernel or boot the
# emulated units: one place for the kernel series they target, the ARMv7
# cross compiler and where their artefacts are cached, so the scripts cannot
# drift apart.
#
#   ZARN_KBUILD_CACHE  kernel headers, the unpacked kernel source trees,
#                      modpost (default <cache>/zarn-kbuild)
#   ZARN_QEMU_CACHE    the emulated units' kernels, busybox and initramfs
#                      (default <cache>/zarn-qemu)
# <cache> is /var/cache for root; anyone else gets their own
# ($XDG_CACHE_HOME or ~/.cache): root runs makefiles and tools out of these
# caches, so they stay root's.
if [ "$(id -u)" = 0 ]; then
	cache_root=/var/cache
else
	cache_root=${XDG_CACHE_HOME:-$HOME/.cache}
fi
kcache=${ZARN_KBUILD_CACHE:-$cache_root/zarn-kbuild}
qcache=${ZARN_QEMU_CACHE:-$cache_root/zarn-qemu}
series=6.1
cross=arm-linux-gnueabihf-

# own_cache DIR: creates DIR if needed; fails, saying why, when DIR is not
# owned by the caller or others can write to it (what runs from a cache must
# be the caller's own).
own_cache() {
	[ -d "$1" ] || mkdir -p -m 755 "$1" || return 1
	if [ "$(stat -c %u "$1")" != "$(id -u)" ] || [ -n "$(find "$1" -maxdepth 0 -perm /022)" ]; then
		echo "$1 is not $(id -un)'s own (owner $(stat -c %U "$1"), mode $(stat -c %a "$1")): refusing to run anything from it; remove it, or name another cache" >&2
		return 1
	fi
}

# The ABI of the armmp headers the archive currently offers for the series
# (for example 6.1.0-58), or nothing.
armmp_abi() {
	apt-cache depends linux-headers-armmp:armhf 2>/dev/null |
		sed -n "s/.*Depends: linux-headers-\($series\.[0-9.]*-[0-9]*\)-armmp.*/\1/p" |
		head -1
}

# Linux 4.19, the series the unit runs: a source tarball (read-only; the
# machine's shared kernel directory unless ZARN_LINUX_419_TARBALL names
# another), unpacked once into the cache under its own hash.  4.19's probe
# of -march=armv7-a fails with Debian's hard-float cross compiler and falls
# back to ARMv5, whose assembler rejects the ARMv7 barriers: so the flag is
# passed explicitly.
k419_tarball=${ZARN_LINUX_419_TARBALL:-/work/shared/kernel/linux-4.19.131-arm.tar.xz}
k419_kcflags=-march=armv7-a

# k419_source: sets k419_hash (the tarball's) and k419_src (the unpacked
# tree), unpacking it first if needed.
k419_source() {
	[ -f "$k419_tarball" ] || {
		echo "no Linux 4.19 tarball at $k419_tarball (set ZARN_LINUX_419_TARBALL)" >&2
		return 1
	}
	k419_hash=$(sha256sum "$k419_tarball" | cut -c1-12)
	k419_src=$kcache/linux-4.19-$k419_hash
	[ -f "$k419_src/Makefile" ] && return 0
	own_cache "$kcache" || return 1
	(
		flock 8
		[ -f "$k419_src/Makefile" ] && exit 0
		echo "== unpacking $k419_tarball into $k419_src" >&2
		tmp=$(mktemp -d "$k419_src.tmp.XXXXXX") &&
		tar -xJf "$k419_tarball" -C "$tmp" &&
		top=$(ls "$tmp") && [ -f "$tmp/$top/Makefile" ] &&
		mv "$tmp/$top" "$k419_src" && rmdir "$tmp" ||
			{ rm -rf "$tmp"; exit 1; }
	) 8>"$k419_src.lock"
}
