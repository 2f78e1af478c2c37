#!/bin/bash
# Real-kernel build check of the zarn_pl_eth module.
#
#  1. amd64: type-check against the installed Debian linux-headers with W=1
#     and sparse (C=2).  Debian's amd64 kernel has CONFIG_OF off, so this
#     mostly checks types and prototypes.
#  2. ARMv7: the meaningful build, against Debian's armmp headers of the same
#     kernel series, unpacked (never installed: installing the armhf headers
#     would remove the native compilers).  Debian's amd64 modpost rejects
#     32-bit ARM device tables, so a modpost built from linux-source-6.1 is
#     used instead.  W=1, sparse and modpost must be clean.
#  3. ARMv7, Linux 4.19 (the series the unit runs): against the build
#     directory of the emulated units' 4.19 kernel (scripts/qemu-kernel-4.19.sh
#     builds it the first time), W=1, sparse and modpost clean.
#  4. checkpatch.pl from linux-source-6.1 and from the 4.19 tree on the
#     driver files.
#
# Everything that can be reused (armhf headers, extracted kernel source, the
# modpost build, the 4.19 kernel) is cached under $ZARN_KBUILD_CACHE and
# $ZARN_QEMU_CACHE (see kernel-env.sh: root's under /var/cache, anyone
# else's in their own cache directory), so reruns take seconds.  Needs root
# (or sudo) the first time (dpkg --add-architecture armhf, apt-get).
#
# Usage: kernel-build-check.sh [--amd64-only] [--no-checkpatch] [--no-4.19]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=${ZARN_PL_ETH_SRC:-$here/../pl_eth}
src=$(cd "$src" && pwd)
. "$here/kernel-env.sh"
cache=$kcache
jobs=$(nproc 2>/dev/null || echo 2)

amd64_only=0
checkpatch=1
k419=1
for arg in "$@"; do
	case "$arg" in
	--amd64-only) amd64_only=1 ;;
	--no-checkpatch) checkpatch=0 ;;
	--no-4.19) k419=0 ;;
	*) echo "usage: $0 [--amd64-only] [--no-checkpatch] [--no-4.19]" >&2; exit 2 ;;
	esac
done

log() { echo "== $*"; }
die() { echo "kernel-build-check: $*" >&2; exit 1; }

as_root() {
	if [ "$(id -u)" = 0 ]; then "$@"; else sudo -n "$@"; fi
}

# Makefiles and tools from the cache run here (as root, for the CI): a
# cache someone else can write to is refused, never taken over.
own_cache "$cache" || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-kbuild.XXXXXX")
trap 'rm -rf "$work"' EXIT

driver_files() {
	(cd "$src" && ls ./*.c ./*.h)
}

# Copy the driver out of the tree so Kbuild output never lands in the repo.
stage() {
	local dst=$1
	mkdir -p "$dst"
	cp "$src"/*.c "$src"/*.h "$src"/Kbuild "$src"/Makefile "$dst"/
}

# Kbuild prints warnings and errors with these markers; sparse too.
check_clean() {
	local what=$1 out=$2
	if grep -E '(warning|error):|WARNING:|ERROR:' "$out" >/dev/null; then
		echo "---- $what output ----"
		cat "$out"
		die "$what is not clean"
	fi
}

# ---------------------------------------------------------------- amd64
amd64_headers() {
	local d
	d=$(ls -d /usr/src/linux-headers-"$series".*-amd64 2>/dev/null | sort -V | tail -1 || true)
	if [ -z "$d" ]; then
		as_root apt-get install -y --no-install-recommends linux-headers-amd64 >&2
		d=$(ls -d /usr/src/linux-headers-"$series".*-amd64 | sort -V | tail -1)
	fi
	echo "$d"
}

command -v sparse >/dev/null || as_root apt-get install -y --no-install-recommends sparse

kdir=$(amd64_headers)
log "amd64 type-check against $kdir (W=1, sparse)"
stage "$work/amd64"
make -C "$kdir" M="$work/amd64" W=1 C=2 -j"$jobs" modules \
	>"$work/amd64.log" 2>&1 || { cat "$work/amd64.log"; die "amd64 build failed"; }
check_clean "amd64 build" "$work/amd64.log"
[ -f "$work/amd64/zarn_pl_eth.ko" ] || die "amd64 build made no module"
log "amd64: clean"

if [ "$amd64_only" = 1 ]; then
	exit 0
fi

# ---------------------------------------------------------------- ARMv7
for tool in "${cross}gcc" flex bison bc; do
	command -v "$tool" >/dev/null && continue
	as_root apt-get install -y --no-install-recommends \
		gcc-arm-linux-gnueabihf flex bison bc libssl-dev libelf-dev
	break
done

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
	log "adding the armhf architecture to dpkg"
	as_root dpkg --add-architecture armhf
	as_root apt-get update
elif ! apt-cache show linux-headers-armmp:armhf >/dev/null 2>&1; then
	as_root apt-get update
fi

# The armmp header package the archive currently offers for this series.
abi=$(armmp_abi)
[ -n "$abi" ] || abi=$(basename "$kdir" | sed "s/^linux-headers-//; s/-amd64$//")
root=$cache/armhf-$abi
arm_kdir=$root/usr/src/linux-headers-$abi-armmp

if [ ! -f "$root/.unpacked" ]; then
	log "fetching linux-headers-$abi-armmp:armhf and -common"
	rm -rf "$root"
	mkdir -p "$root" "$cache/debs"
	(cd "$cache/debs" &&
	 apt-get download "linux-headers-$abi-armmp:armhf" \
		"linux-headers-$abi-common" >&2)
	for deb in "$cache/debs"/linux-headers-"$abi"-armmp_*_armhf.deb \
		   "$cache/debs"/linux-headers-"$abi"-common_*_all.deb; do
		[ -f "$deb" ] || die "missing $deb"
		dpkg-deb -x "$deb" "$root"
	done
	# Use the unpacked common tree, not whatever the host has installed.
	sed -i "s#/usr/src/linux-headers-$abi-common#$root/usr/src/linux-headers-$abi-common#" \
		"$arm_kdir/Makefile"
	touch "$root/.unpacked"
fi

# A modpost that understands 32-bit ARM device tables, from the kernel source.
obj=$cache/arm-obj-$series
if [ ! -x "$obj/scripts/mod/modpost" ]; then
	tarball=/usr/src/linux-source-$series.tar.xz
	[ -f "$tarball" ] || as_root apt-get install -y --no-install-recommends \
		"linux-source-$series"
	if [ ! -f "$cache/linux-source-$series/Makefile" ]; then
		log "extracting $tarball"
		rm -rf "$cache/linux-source-$series"
		tar -xJf "$tarball" -C "$cache"
	fi
	log "building modpost for ARM"
	rm -rf "$obj"
	mkdir -p "$obj"
	make -s -C "$cache/linux-source-$series" O="$obj" ARCH=arm \
		CROSS_COMPILE="$cross" multi_v7_defconfig >/dev/null
	make -s -C "$cache/linux-source-$series" O="$obj" ARCH=arm \
		CROSS_COMPILE="$cross" -j"$jobs" modules_prepare >/dev/null
fi

# The unpacked tree points at /usr/lib/linux-kbuild-<series>; give it a
# private copy whose modpost is the one built above.
kb=$root/usr/lib/linux-kbuild-$series
if [ ! -f "$kb/.zarn-modpost" ] || \
   ! cmp -s "$obj/scripts/mod/modpost" "$kb/scripts/mod/modpost"; then
	[ -d /usr/lib/linux-kbuild-$series ] || as_root apt-get install -y \
		--no-install-recommends "linux-kbuild-$series"
	rm -rf "$kb"
	mkdir -p "$(dirname "$kb")"
	cp -a /usr/lib/linux-kbuild-$series "$kb"
	rm -f "$kb/scripts/mod/modpost"
	cp "$obj/scripts/mod/modpost" "$kb/scripts/mod/modpost"
	touch "$kb/.zarn-modpost"
fi

log "ARMv7 build against $arm_kdir (W=1, sparse, modpost)"
stage "$work/arm"
make -C "$arm_kdir" M="$work/arm" ARCH=arm CROSS_COMPILE="$cross" \
	W=1 C=2 -j"$jobs" modules >"$work/arm.log" 2>&1 ||
	{ cat "$work/arm.log"; die "ARMv7 build failed"; }
check_clean "ARMv7 build" "$work/arm.log"
[ -f "$work/arm/zarn_pl_eth.ko" ] || die "ARMv7 build made no module"
file "$work/arm/zarn_pl_eth.ko" 2>/dev/null | grep -q 'ARM' ||
	readelf -h "$work/arm/zarn_pl_eth.ko" | grep -q 'Machine:.*ARM' ||
	die "ARMv7 module is not an ARM object"
grep -q 'alias=of:N\*T\*Czarn,pl-eth' <(strings "$work/arm/zarn_pl_eth.ko") ||
	die "ARMv7 module lacks the device-tree alias"
log "ARMv7: clean"

# ---------------------------------------------------------------- 4.19
if [ "$k419" = 1 ]; then
	k419_dir=$(bash "$here/qemu-kernel-4.19.sh") || die "no Linux 4.19 kernel to build against"
	log "ARMv7 build against Linux 4.19, $k419_dir (W=1, sparse, modpost)"
	stage "$work/arm419"
	make -C "$k419_dir" M="$work/arm419" ARCH=arm CROSS_COMPILE="$cross" \
		KCFLAGS="$k419_kcflags" W=1 C=2 -j"$jobs" modules >"$work/arm419.log" 2>&1 ||
		{ cat "$work/arm419.log"; die "ARMv7 build against 4.19 failed"; }
	check_clean "ARMv7 build against 4.19" "$work/arm419.log"
	[ -f "$work/arm419/zarn_pl_eth.ko" ] || die "the 4.19 build made no module"
	modinfo -F vermagic "$work/arm419/zarn_pl_eth.ko" | grep -q '^4\.19\.' ||
		die "the 4.19 build's module is not for 4.19"
	grep -q 'alias=of:N\*T\*Czarn,pl-eth' <(strings "$work/arm419/zarn_pl_eth.ko") ||
		die "the 4.19 module lacks the device-tree alias"
	log "ARMv7, 4.19: clean"
fi

# ---------------------------------------------------------------- checkpatch
if [ "$checkpatch" = 1 ]; then
	ksrc=$cache/linux-source-$series
	if [ ! -f "$ksrc/scripts/checkpatch.pl" ]; then
		tar -xJf /usr/src/linux-source-$series.tar.xz -C "$cache"
	fi
	trees=("$ksrc")
	if [ "$k419" = 1 ]; then
		k419_source || die "no Linux 4.19 tree"
		trees+=("$k419_src")
	fi
	ignore=LINUX_VERSION_CODE,CONSTANT_COMPARISON,OOM_MESSAGE,SSCANF_TO_KSTRTO
	# Ignored on purpose:
	#  LINUX_VERSION_CODE, CONSTANT_COMPARISON: the one source serves 4.19
	#    and 6.1, so the few version guards must stay (and checkpatch takes
	#    both sides of the comparison for constants).
	#  OOM_MESSAGE: the allocation failure lines are part of the log the
	#    unit's operators and tests rely on.
	#  SSCANF_TO_KSTRTO: the status files take "%d" with sscanf semantics
	#    (leading number, rest ignored), which kstrtoint would reject.
	# And by 4.19's checkpatch only, where the later one is the rule:
	#  LONG_LINE, LONG_LINE_COMMENT: 80 columns (100 since 5.7);
	#  BOOL_MEMBER: advice later withdrawn;
	#  MACRO_ARG_REUSE: it counts a name inside __stringify() and
	#    offsetof() as a use (6.1's still checks real reuse).
	for tree in "${trees[@]}"; do
		log "checkpatch of $(basename "$tree")"
		extra=
		[ "$tree" = "$ksrc" ] || extra=,LONG_LINE,LONG_LINE_COMMENT,BOOL_MEMBER,MACRO_ARG_REUSE
		(cd "$src" && perl "$tree/scripts/checkpatch.pl" --no-tree --strict \
			--terse --show-types --ignore "$ignore$extra" \
			-f $(driver_files)) >"$work/checkpatch.log" 2>&1 || true
		cat "$work/checkpatch.log"
		if grep -E '(ERROR|WARNING|CHECK):' "$work/checkpatch.log" >/dev/null; then
			die "checkpatch of $(basename "$tree") is not clean"
		fi
	done
	log "checkpatch: clean"
fi
