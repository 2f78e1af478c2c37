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
	# Hashing 100 MB takes a while: the hash is kept beside the tree, under
	# the tarball's size and modification time.
	local stamp memo
	stamp=$(stat -Lc '%s-%Y' "$k419_tarball")
	memo=$kcache/.linux-4.19-hash-$stamp
	if [ -f "$memo" ] && [ -O "$memo" ]; then
		k419_hash=$(cat "$memo")
	else
		k419_hash=$(sha256sum "$k419_tarball" | cut -c1-12)
		own_cache "$kcache" && echo "$k419_hash" >"$memo.$$" && mv "$memo.$$" "$memo" ||
			rm -f "$memo.$$"
	fi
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

# qkernel_build SRC BUILD KCFLAGS FRAGMENT...: builds a kernel for the
# emulated units from the tree SRC into BUILD, unless BUILD holds a finished
# one: ARCH=arm allnoconfig plus the fragments (every line of which must hold
# in the result), then zImage and modules.  The build runs in BUILD.partial
# under BUILD.lock and is renamed into place once the zImage and
# Module.symvers exist, so a reader never sees half a kernel and two runs
# never build in one directory; an interrupted build is resumed.  Prints
# BUILD on stdout; progress and the build log go to stderr.
qkernel_build() {
	local src=$1 build=$2 kcflags=$3
	shift 3
	local part=$build.partial t0
	if [ -f "$build/.zarn-built" ] && [ -f "$build/arch/arm/boot/zImage" ]; then
		echo "== kernel cached in $build" >&2
		echo "$build"
		return 0
	fi
	own_cache "$(dirname "$build")" || return 1
	(
		flock 9
		# Another run may have built it while this one waited.
		if [ -f "$build/.zarn-built" ] && [ -f "$build/arch/arm/boot/zImage" ]; then
			echo "== kernel cached in $build" >&2
			exit 0
		fi
		mkdir -p "$part" || exit 1
		qk_make() {
			nice -n 10 make -C "$src" O="$part" ARCH=arm CROSS_COMPILE="$cross" \
				KCFLAGS="$kcflags" "$@"
		}
		if [ ! -f "$part/.zarn-configured" ]; then
			echo "== configuring $(basename "$build") in $part" >&2
			rm -f "$part/.config"
			qk_make allnoconfig >/dev/null || exit 1
			# merge_config.sh leaves its scratch files in the working directory.
			(cd "$part" && ARCH=arm CROSS_COMPILE="$cross" \
				"$src/scripts/kconfig/merge_config.sh" -n .config "$@") \
				>"$part/merge_config.log" 2>&1 ||
				{ cat "$part/merge_config.log" >&2; echo "merge_config.sh failed" >&2; exit 1; }
			qk_check_config "$part/.config" "$@" ||
				{ echo "the configuration lacks options of $*" >&2; exit 1; }
			touch "$part/.zarn-configured"
		fi
		echo "== building $(basename "$build") (nice, -j2): log in $part/build.log" >&2
		t0=$SECONDS
		qk_make -j2 zImage modules >"$part/build.log" 2>&1 ||
			{ tail -40 "$part/build.log" >&2; echo "the kernel build failed" >&2; exit 1; }
		[ -f "$part/arch/arm/boot/zImage" ] && [ -f "$part/Module.symvers" ] ||
			{ echo "the build made no zImage or Module.symvers" >&2; exit 1; }
		touch "$part/.zarn-built"
		rm -rf "$build"
		mv "$part" "$build"
		echo "== built $(basename "$build") in $((SECONDS - t0))s" >&2
	) 9>"$build.lock" || return 1
	echo "$build"
}

# qk_check_config CONFIG FRAGMENT...: every line of the fragments holds in
# CONFIG; a "is not set" line also holds when Kconfig leaves the option out.
qk_check_config() {
	local config=$1 line name bad=0
	shift
	while IFS= read -r line; do
		case "$line" in
		CONFIG_*=*)
			grep -qxF -- "$line" "$config" && continue
			;;
		"# CONFIG_"*" is not set")
			name=${line#\# }
			name=${name%% *}
			grep -qE "^$name=" "$config" || continue
			;;
		*) continue ;;
		esac
		name=${line#\# }
		name=${name%%[= ]*}
		echo "asked: $line; got: $(grep -E "^(# )?$name[= ]" "$config" || echo '(absent)')" >&2
		bad=1
	done < <(cat "$@")
	return "$bad"
}
