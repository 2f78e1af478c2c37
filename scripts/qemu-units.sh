#!/bin/bash
# Two emulated ARM units carry traffic through zarn_pl_eth in a real kernel.
#
# Boots two QEMU "virt" machines (Cortex-A15, 2 CPUs, 512 MiB) with Debian's
# armmp kernel, each with the unit's device-tree node, a test-only fabric
# module (testbed/qemu/fabric) that plays the AXI DMA engine and puts its
# streams on a virtio network card, and the driver.  The two cards are joined
# by a QEMU UDP socket back-end on 127.0.0.1.  The scenario is driven from
# here over each unit's console, each check a function of
# testbed/qemu/unit.sh (which the unit's /init sources) that the scenario
# below names; the script ends with "N passed, M failed" and exits 0 only
# when every check held.
#
# Artefacts (kernel image and modules, busybox, the base initramfs) are
# fetched with apt-get download, unpacked, never installed, and cached under
# $ZARN_QEMU_CACHE (default /var/cache/zarn-qemu).  The driver and the fabric
# are built on every run against the armmp headers that
# scripts/kernel-build-check.sh unpacks into $ZARN_KBUILD_CACHE.
#
# With --debug-kernel the units boot a kernel built from linux-source-6.1
# instead (scripts/qemu-debug-kernel.sh: lock proving, atomic-sleep and
# shared-IRQ checks, DMA-API debugging, KASAN, kmemleak), with the stock
# modules built in; the driver and the fabric are built against that kernel's
# build directory.  The scenario is the same, with longer timeouts, and ends
# with a kmemleak scan and a check of the kernel log for every report those
# checkers make.
#
# With --kernel 4.19 the units boot Linux 4.19, the series the unit runs
# (scripts/qemu-kernel-4.19.sh builds it from the 4.19 tree, everything the
# units need built in), and the driver and the fabric are built against its
# build directory; --kernel-b gives unit B a kernel of its own, so that a
# 4.19 unit faces a 6.1 one.
#
# Usage: qemu-units.sh [--debug-kernel] [--kernel K] [--kernel-b K]
#                      [--extra FILE] [--out DIR]
#   --debug-kernel  run on the debug kernel (--kernel debug)
#   --kernel K      both units' kernel: 6.1 (Debian's armmp, the default),
#                   debug (6.1 with the checkers), 4.19, 4.19-debug (4.19
#                   with the checkers it has: no KASAN on 32-bit ARM)
#   --kernel-b K    unit B's kernel, if not --kernel's
#   --extra FILE    shell script copied into unit A and run there after the
#                   scenario with the peer's address in $PEER; its exit
#                   status is one more check
#   --out DIR       keep the consoles, kernel logs and built files in DIR
# With ZARN_QEMU_VERBOSE=1 the output of passing checks is printed too (the
# pings' answer counts and round-trip times, for one).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
. "$here/kernel-env.sh"
cache=$qcache
# Modules of the stock kernel the units need (their dependencies follow
# from modules.dep).
stock_modules="libphy fixed_phy fwnode_mdio of_mdio failover net_failover
	virtio_mmio virtio_net"
addr_a=10.13.0.1
addr_b=10.13.0.2
# The receive header each unit's gateway writes: addr ep gateway-tag local-tag
gw_a=(0x123456 0x07 0xa5 0x3c)
gw_b=(0x654321 0x09 0x5a 0xc3)
boot_timeout=120
flood=${ZARN_QEMU_FLOOD:-1000}
# The burst (frames), the fixed user-space work under the fabric's flood
# (awk loop iterations), the hostile radio side's over-long frames and
# random-source frames, and the slab bound (kB) for the latter.
burst=256
work_iters=${ZARN_QEMU_WORK:-20000}
# The interval (s) of the pings that show traffic still flows after each
# of the checks on the radio side and the engine: five echoes in about 1.5 s
# instead of 6 s.
quick_ping=0.2
# The flood lasts this many times the work's quiet time, within these
# bounds (s): see flood_work.  A driver that masked its completion
# interrupt while a tasklet took the ring let the work take 2 to 25 times
# its quiet time on 6.1 and 4.19 units; the driver that does not mask it
# starved user space until the flood ended, whatever its length.
flood_factor=100
flood_min_s=5
flood_max_s=30
forged=20
rand_frames=4000
mem_bound_kb=1024
# net_ratelimit() and the _ratelimited printing helpers: 10 lines a burst.
ratelimit_burst=10
cmdline="console=ttyAMA0 panic=-1"
# Command timeouts are multiplied by this (KASAN and lock proving under TCG
# are several times slower than the stock kernel).
tscale=1

debug=0
extra=
out=
kern_a=6.1
kern_b=
usage="usage: $0 [--debug-kernel] [--kernel K] [--kernel-b K] [--extra FILE] [--out DIR]"
while [ $# -gt 0 ]; do
	case "$1" in
	--debug-kernel) kern_a=debug; shift ;;
	--kernel|--kernel-b|--extra|--out)
		[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; } ;;&
	--kernel) kern_a=$2; shift 2 ;;
	--kernel-b) kern_b=$2; shift 2 ;;
	--extra) extra=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
	--out) out=$2; shift 2 ;;
	*) echo "$usage" >&2; exit 2 ;;
	esac
done
kern_b=${kern_b:-$kern_a}
for k in "$kern_a" "$kern_b"; do
	case "$k" in
	6.1|4.19) ;;
	debug|4.19-debug) debug=1 ;;
	*) echo "$usage (K: 6.1, debug, 4.19, 4.19-debug)" >&2; exit 2 ;;
	esac
done
# The checkers' scans and log checks run on every unit or on none.
if [ "$debug" = 1 ] && [ "$kern_a" != "$kern_b" ]; then
	echo "qemu-units: the debug kernel runs on both units or on neither" >&2
	exit 2
fi
if [ "$debug" = 1 ]; then
	tscale=${ZARN_QEMU_DEBUG_TSCALE:-6}
	boot_timeout=$((boot_timeout * tscale))
	# Room for the checkers' reports next to the boot and probe lines.
	cmdline="$cmdline log_buf_len=1M"
fi
[ -z "$extra" ] || [ -f "$extra" ] || { echo "no file $extra" >&2; exit 2; }

log() { echo "== $*"; }
die() { echo "qemu-units: $*" >&2; exit 1; }

work=
pids=()
cleanup() {
	local p
	for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
	wait 2>/dev/null || true
	[ -n "$out" ] || [ -z "$work" ] || rm -rf "$work"
}
if [ -n "$out" ]; then
	mkdir -p "$out" && work=$(cd "$out" && pwd) || die "cannot use $out"
else
	work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-qemu.XXXXXX") && [ -d "$work" ] ||
		{ work=; die "cannot create a work directory in ${TMPDIR:-/tmp}"; }
fi
trap cleanup EXIT
trap "exit 130" INT TERM

# ------------------------------------------------------------- artefacts
own_cache "$cache" || exit 1
mkdir -p "$cache/debs" || die "cannot create $cache"

# unpack PACKAGE DIR: apt-get download and dpkg-deb -x, once.
unpack() {
	local pkg=$1 dir=$2 deb
	[ -f "$dir/.unpacked" ] && return 0
	log "fetching $pkg"
	(cd "$cache/debs" && apt-get download "$pkg" >/dev/null 2>&1) ||
		die "apt-get download $pkg failed"
	deb=$(ls "$cache/debs/${pkg%%:*}"_*_armhf.deb | sort -V | tail -1) ||
		die "apt-get download $pkg left no package"
	rm -rf "$dir"
	mkdir -p "$dir"
	dpkg-deb -x "$deb" "$dir" || die "cannot unpack $deb"
	touch "$dir/.unpacked"
}

bbroot=$cache/busybox-static
unpack "busybox-static:armhf" "$bbroot"

# built_in NAME: the kernel has module NAME built in.
built_in() {
	[ -z "$moddir" ] && grep -q "/$1\.ko\$" "$kdir/modules.builtin"
}

build_module() {
	local name=$1 src=$2 dst
	dst=$work/build-$name-$kern
	rm -rf "$dst"
	mkdir -p "$dst"
	cp "$src"/*.c "$src"/Kbuild "$dst"/
	cp "$src"/*.h "$dst"/ 2>/dev/null || true # the fabric has none
	make -C "$kdir" M="$dst" ARCH=arm CROSS_COMPILE="$cross" KCFLAGS="$kcflags" \
		-j2 modules >"$dst.log" 2>&1 || { cat "$dst.log"; die "building $name failed"; }
}

# setup_kernel K: kernel K's image (kimage_of[K]), its base initramfs
# (base_of[K]), and this tree's modules built against it
# ($work/build-{drv,fabric}-K).
declare -A kimage_of base_of kver_of
setup_kernel() {
	local kern=$1 kdir kver kimage moddir kroot abi base stage modules m kcflags=
	modules=$stock_modules
	case "$kern" in
	6.1)
		abi=$(armmp_abi) || abi=
		if [ -z "$abi" ] || [ ! -f "$kcache/armhf-$abi/.unpacked" ] ||
		   [ ! -f "$kcache/armhf-$abi/usr/lib/linux-kbuild-$series/.zarn-modpost" ]; then
			# It adds the armhf architecture, unpacks the headers, builds modpost.
			log "preparing the ARMv7 module build (kernel-build-check)"
			bash "$here/kernel-build-check.sh" --no-checkpatch --no-4.19 >"$work/kbuild-check.log" 2>&1 ||
				{ cat "$work/kbuild-check.log"; die "kernel build check failed"; }
			abi=$(armmp_abi) || abi=
		fi
		[ -n "$abi" ] || die "no linux-headers-armmp:armhf in the package lists"
		kver=$abi-armmp
		kdir=$kcache/armhf-$abi/usr/src/linux-headers-$kver
		kroot=$cache/linux-image-$kver
		unpack "linux-image-$kver:armhf" "$kroot"
		kimage=$kroot/boot/vmlinuz-$kver
		moddir=$kroot/lib/modules/$kver
		[ -f "$moddir/modules.dep" ] || depmod -b "$kroot" "$kver" ||
			die "depmod failed"
		;;
	debug|4.19|4.19-debug)
		# A kernel built here: its build directory doubles as the tree
		# external modules are built against, and every stock module is
		# built in.
		if [ "$kern" = debug ]; then
			kdir=$(bash "$here/qemu-debug-kernel.sh") || die "the debug kernel build failed"
		else
			kdir=$(bash "$here/qemu-kernel-4.19.sh" $([ "$kern" = 4.19 ] || echo --debug)) ||
				die "the $kern kernel build failed"
			# 4.19's fixed link needs no fwnode_mdio (5.13 split it out).
			modules=${modules/fwnode_mdio/}
			kcflags=$k419_kcflags
		fi
		kver=$(basename "$kdir")
		kimage=$kdir/arch/arm/boot/zImage
		moddir=
		;;
	esac

	# The base initramfs: busybox and the stock modules that are not built
	# in, in load order.
	base=$cache/base-$kver.cpio.gz
	if [ ! -f "$base" ]; then
		log "building $base"
		stage=$work/base
		rm -rf "$stage"
		mkdir -p "$stage/bin" "$stage/sbin" "$stage/usr/bin" "$stage/usr/sbin" "$stage/zarn/lib" "$stage/dev" "$stage/proc" \
			"$stage/sys" "$stage/tmp"
		cp "$bbroot/bin/busybox" "$stage/bin/busybox"
		ln -s busybox "$stage/bin/sh"
		order=()
		add_module() {
			local name=$1 path deps d m
			built_in "$name" && return
			[ -n "$moddir" ] || die "module $name is not built into $kver"
			path=$(grep -E "(^|/)$name\.ko:" "$moddir/modules.dep" | head -1) || path=
			[ -n "$path" ] || die "module $name not in $moddir"
			deps=${path#*:}
			for d in $deps; do
				m=$(basename "$d" .ko)
				add_module "$m"
			done
			m=${path%%:*}
			for d in "${order[@]}"; do [ "$d" = "$(basename "$m")" ] && return; done
			cp "$moddir/$m" "$stage/zarn/lib/"
			order+=("$(basename "$m")")
		}
		for m in $modules; do add_module "$m"; done
		printf '%s\n' "${order[@]}" | sed '/^$/d' >"$stage/zarn/lib/load.order"
		(cd "$stage" && find . | cpio -o -H newc --quiet | gzip -9) >"$base.tmp" &&
			mv "$base.tmp" "$base" || die "cannot write $base"
	fi

	# ------------------------------------------------- this tree's modules
	log "building zarn_pl_eth and the fabric for $kver"
	build_module drv "$top/pl_eth"
	build_module fabric "$top/testbed/qemu/fabric"
	kimage_of[$kern]=$kimage
	base_of[$kern]=$base
	kver_of[$kern]=$kver
}
setup_kernel "$kern_a"
[ "$kern_b" = "$kern_a" ] || setup_kernel "$kern_b"
kver=${kver_of[$kern_a]}
[ "$kern_b" = "$kern_a" ] || kver="$kver and ${kver_of[$kern_b]}"

# The board's device tree with the unit's nodes.
qemu_args=(-M virt -cpu cortex-a15 -smp 2 -m 512 -nographic -no-reboot)
qemu-system-arm -M virt,dumpdtb="$work/virt.dtb" -cpu cortex-a15 -smp 2 -m 512 \
	-nographic -nic none >/dev/null 2>&1 || die "cannot dump the virt device tree"
{ dtc -q -I dtb -O dts "$work/virt.dtb"; cat "$top/testbed/qemu/unit.dtsi"; } \
	>"$work/unit.dts" && dtc -q -I dts -O dtb -o "$work/unit.dtb" "$work/unit.dts" ||
	die "cannot build the unit's device tree"

# Each unit's initramfs: the base plus /init, the helpers and our modules.
unit_initrd() { # UNIT KERNEL
	local unit=$1 kern=$2 stage
	stage=$work/initrd-$unit
	rm -rf "$stage"
	mkdir -p "$stage/zarn"
	cp "$top/testbed/qemu/init" "$stage/init"
	cp "$top/testbed/qemu/unit.sh" "$stage/zarn/unit.sh"
	cp "$work/build-drv-$kern/zarn_pl_eth.ko" "$work/build-fabric-$kern/zarn_fabric.ko" \
		"$stage/zarn/"
	if [ "$unit" = a ] && [ -n "$extra" ]; then
		cp "$extra" "$stage/zarn/extra.sh"
	fi
	chmod 755 "$stage/init"
	{ cat "${base_of[$kern]}"; (cd "$stage" && find . | cpio -o -H newc --quiet | gzip); } \
		>"$work/$unit.cpio.gz"
}
unit_initrd a "$kern_a"
unit_initrd b "$kern_b"

# ------------------------------------------------------------ the units
declare -A fd
start_unit() { # UNIT MAC NETDEV-OPTIONS KERNEL
	local unit=$1 mac=$2 net=$3 kern=$4 f
	mkfifo "$work/$unit.in"
	exec {f}<>"$work/$unit.in"
	fd[$unit]=$f
	qemu-system-arm "${qemu_args[@]}" \
		-kernel "${kimage_of[$kern]}" -initrd "$work/$unit.cpio.gz" \
		-dtb "$work/unit.dtb" -append "$cmdline" \
		-netdev "socket,id=wire,$net" \
		-device "virtio-net-device,netdev=wire,mac=$mac" \
		<"$work/$unit.in" >"$work/$unit.console" 2>&1 &
	pids+=($!)
	eval "pid_$unit=$!"
}

console() { tr -d '\r' <"$work/$1.console"; }

# wait_line UNIT REGEX SECONDS
wait_line() {
	local unit=$1 re=$2 end=$((SECONDS + $3)) pid
	pid=$(eval echo "\$pid_$unit")
	while ! console "$unit" | grep -Eq "$re"; do
		kill -0 "$pid" 2>/dev/null || return 2
		[ $SECONDS -lt $end ] || return 1
		sleep 0.2
	done
}

# run UNIT SECONDS COMMAND: runs COMMAND in the unit's shell; its output is
# left in $OUT, its status returned (124 on timeout).
seq=0
OUT=
run() {
	local unit=$1 t=$(($2 * tscale)) id st
	shift 2
	seq=$((seq + 1))
	id=$seq
	printf 'echo "@@B %s"; ( %s ); echo "@@E %s $?"\n' "$id" "$*" "$id" >&"${fd[$unit]}"
	if ! wait_line "$unit" "^@@E $id [0-9]+\$" "$t"; then
		OUT="(no answer within ${t}s)"
		return 124
	fi
	OUT=$(console "$unit" | sed -n "/^@@B $id\$/,/^@@E $id /p" | sed '1d;$d')
	st=$(console "$unit" | sed -n "s/^@@E $id \([0-9]*\)\$/\1/p")
	return "$st"
}

# on UNIT SECONDS FUNCTION [ARG...]: runs FUNCTION (testbed/qemu/unit.sh)
# with its arguments on the unit, like run.
on() {
	local unit=$1 t=$2 a cmd=
	shift 2
	for a in "$@"; do
		# Plain words as they are, anything else single-quoted.
		if [[ $a =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
			cmd+=" $a"
		else
			cmd+=" '${a//\'/\'\\\'\'}'"
		fi
	done
	run "$unit" "$t" "${cmd# }"
}

passed=0
failed=0
# verdict NAME COMMAND...: a check made here; COMMAND's status decides, and
# $OUT is what is shown of it.
verdict() {
	local name=$1 t=$SECONDS
	shift
	if "$@"; then
		passed=$((passed + 1))
		echo "ok - $name ($((SECONDS - t))s)"
		[ -z "${ZARN_QEMU_VERBOSE:-}" ] || [ -z "$OUT" ] || echo "$OUT" | tail -20 | sed 's/^/    /'
	else
		failed=$((failed + 1))
		echo "FAIL - $name ($((SECONDS - t))s)"
		[ -z "$OUT" ] || echo "$OUT" | tail -20 | sed 's/^/    /'
	fi
	return 0
}

# check NAME UNIT SECONDS FUNCTION [ARG...]: a check made on a unit by one of
# the functions of testbed/qemu/unit.sh, with SECONDS to answer (scaled like
# every command's); its status decides, its output is what is shown.
check() {
	local name=$1
	shift
	verdict "$name" on "$@"
}

free_port() {
	local p
	while :; do
		p=$((20000 + RANDOM % 40000))
		if command -v ss >/dev/null; then
			ss -Hlun "sport = :$p or sport = :$((p + 1))" | grep -q . && continue
		fi
		echo "$p"
		return
	done
}
port=$(free_port)
t0=$SECONDS
log "booting unit A and unit B (UDP 127.0.0.1:$port <-> 127.0.0.1:$((port + 1)))"
start_unit a 52:54:00:00:13:0a "udp=127.0.0.1:$((port + 1)),localaddr=127.0.0.1:$port" "$kern_a"
start_unit b 52:54:00:00:13:0b "udp=127.0.0.1:$port,localaddr=127.0.0.1:$((port + 1))" "$kern_b"
for u in a b; do
	OUT=
	st=0
	wait_line "$u" '^@@READY' "$boot_timeout" || st=$?
	[ $st = 0 ] || OUT=$(console "$u" | tail -30)
	verdict "unit $u boots" [ $st = 0 ]
	[ $st = 0 ] || { echo "$passed passed, $failed failed"; exit 1; }
done
boot_s=$((SECONDS - t0))
log "both units up after ${boot_s}s"

# The guests' own deadlines (ping, carrier) scale like ours; set in the
# console's shell itself, outside the subshell a command runs in.
for u in a b; do
	if on "$u" 5 true; then
		printf 'TSCALE=%s\n' "$tscale" >&"${fd[$u]}"
	fi
done

if [ "$debug" = 1 ]; then
	# What kmemleak suspects before the fabric and the driver are loaded
	# cannot be theirs (early boot allocations kept through physical
	# addresses, for one): kept in <unit>.kmemleak-boot and cleared, so
	# that every later report counts.  4.19 always starts kmemleak's
	# scanning thread: it is stopped, so that reports come from these scans.
	for u in a b; do
		check "unit $u: debugfs and kmemleak ready" "$u" 60 kmemleak_ready
		echo "    unit $u: $OUT"
		on "$u" 20 cat /tmp/kmemleak-boot >/dev/null || true
		echo "$OUT" >"$work/$u.kmemleak-boot"
	done
fi

# ------------------------------------------------------------ scenario
t1=$SECONDS
check "unit A: fabric and driver load" a 30 load_modules "${gw_a[@]}"
check "unit B: fabric and driver load" b 30 load_modules "${gw_b[@]}"

for u in a b; do
	check "unit $u: probe log lines" "$u" 10 probe_log
	check "unit $u: interface present with MAC 0a:4d:61:xx:xx:xx" "$u" 10 unit_mac_ok
	check "unit $u: sysfs values 0 after probe" "$u" 10 sysfs_zero
done

mac_a=''
mac_b=''
on a 5 unit_mac && mac_a=$OUT
on b 5 unit_mac && mac_b=$OUT

check "unit A: address and link up" a 30 bring_up $addr_a
check "unit B: address and link up" b 30 bring_up $addr_b
for u in a b; do
	check "unit $u: open logs Starting and HWADDR" "$u" 10 open_log
	check "unit $u: configuration block holds the MAC, control 1" "$u" 10 config_block
done

# diag: what both units see, printed when a traffic check failed.
diag() {
	local u
	for u in a b; do
		on "$u" 20 diag_dump || true
		echo "$OUT" | sed "s/^/    unit $u: /"
	done
}
check "ping A -> B, 56 bytes" a 30 ping_ok $addr_b 5 56
check "ping B -> A, 56 bytes" b 30 ping_ok $addr_a 5 56
check "ping A -> B, 1500-byte frames" a 30 ping_ok $addr_b 5 1472
check "ping B -> A, 1500-byte frames" b 30 ping_ok $addr_a 5 1472
[ "$failed" = 0 ] || diag

# What the gateway put in the headers reached sysfs; the reply to B went out
# with the route learnt from B's frames.
check "unit A: sysfs shows A's gateway values" a 10 sysfs_is "${gw_a[@]}"
check "unit B: sysfs shows B's gateway values" b 10 sysfs_is "${gw_b[@]}"
check "unit A: unicast to B carries the learnt route" a 10 route_is "$mac_b" "${gw_a[@]}"
check "unit B: unicast to A carries the learnt route" b 10 route_is "$mac_a" "${gw_b[@]}"

# A bounded flood: three sizes, each ping sending as soon as the previous
# answer is in; one after another, since pings side by side would fill each
# other's buffers (see ping_ok).
check "flood A -> B: 3 x $flood echoes (56, 700, 1472 bytes) without loss" a 300 \
	ping_sizes $addr_b "$flood" "56 700 1472" -A
check "flood B -> A: $flood echoes without loss" b 200 ping_ok $addr_a "$flood" 1000 -A

# A burst from the radio side, then nothing: the engine completes it back
# to back, many frames per interrupt, and every frame reaches A's stack
# within a second of the last completion, whatever the per-interrupt budget
# left behind.
on a 5 burst_arm "$burst" || true
run a 5 "burst_watch $burst 10 &" || true
on b 30 fabric_send burst "$burst" || true
check "burst B -> A: $burst frames, then nothing: all received within 1 s of the last completion" a 40 burst_result

# A flood from A's fabric: user-space work on A still completes.
check "flood from A's fabric: $work_iters iterations of user-space work complete under it" a 60 \
	flood_work "$work_iters" "$flood_factor" "$flood_min_s" "$flood_max_s"
echo "    unit A: $(echo "$OUT" | head -2 | tr '\n' ';' | sed 's/;$//; s/;/; /')"
check "unit A: the fabric maps no buffer under the flood" a 10 flood_views 8
# What the flood left completed in the ring is taken without waiting for
# more frames: the next echo reply is not queued behind it.
check "ping A -> B right after the flood" a 30 ping_ok $addr_b 3 56 -i "$quick_ping"
[ "$failed" = 0 ] || diag

# MTU: the kernel's Ethernet limits hold (68..1500); a smaller MTU still
# carries full-size pings (fragmented).
check "MTU: 1500 and 68 accepted, 1501 and 2048 refused" a 10 mtu_limits
check "MTU 576: fragmented 1472-byte pings pass" a 30 ping_at_mtu 576 $addr_b 5 1472

# Down/up cycles on A while B keeps sending.
failed_before_cycles=$failed
on b 5 bg_ping $addr_a 60 || true
check "unit A: 5 link down/up cycles under traffic" a 90 link_cycles 5
if on a 10 arp_discards; then
	echo "    unit A: packets dropped waiting for address resolution: $OUT"
fi
# Frames the driver took but the stack refused (its backlog full, or the
# interface already going down), counted before and after the ping below.
rx_refused() {
	if on a 10 if_stat rx_fifo_errors; then
		echo "    unit A: received frames the stack refused, $1: $OUT"
	fi
}
rx_refused "after the cycles"
# B's background ping pauses while A's is measured: its 100 requests a
# second would fill the buffer A's ping reads its answers from (see ping_ok).
on b 5 bg_ping_signal STOP || true
check "ping A -> B after the cycles" a 30 ping_ok $addr_b 5 56
on b 5 bg_ping_signal CONT || true
rx_refused "after the ping"
# While the interface that lost it is still there.
[ "$failed" = "$failed_before_cycles" ] || diag
failed_before_reload=$failed

# rmmod and a new insmod on A while B keeps sending, then traffic again.
check "unit A: rmmod under traffic" a 30 unload_driver
check "unit A: insmod again, address, link" a 40 reload_driver $addr_a
on b 5 bg_ping_signal TERM || true
check "ping A -> B after insmod, small and 1500-byte" a 60 ping_sizes $addr_b 5 "56 1472"
check "ping B -> A after insmod" b 60 ping_ok $addr_a 5 56
[ "$failed" = "$failed_before_reload" ] || diag

# The radio side turns hostile, on A: over-long frames with a frame header
# forged where the second receive buffer starts, floods from random source
# addresses, and an engine error on each channel.
failed_before_hostile=$failed
on a 5 rx_snapshot || true
on b 60 fabric_send forged "$forged" || true
check "unit A: $forged over-long frames with a forged header inside: nothing learnt or delivered" a 30 \
	rx_forged_dropped "$forged"
check "ping A -> B after the forged frames" a 30 ping_ok $addr_b 5 56 -i "$quick_ping"

# Kernel memory: the slab grows no more under frames from random sources
# (after a first such flood has filled whatever the driver keeps) than
# under as many frames from one source.  A route learnt per source costs at
# least a 64-byte allocation and, in a radix tree keyed by a hash, mostly
# two new tree nodes of some 300 bytes (an unbounded table grew the slab by
# about 820 bytes a source on a 6.1 unit): $rand_frames new sources cost
# some three times the bound, while the skb traffic both floods share
# cancels out.  Each mark is taken with the caches shrunk (see slab_kb):
# /proc/meminfo's Slab alone once showed 376 kB more under random sources
# for a table that allocates nothing, and moved by megabytes on the debug
# kernel (partly used slabs, KASAN's quarantine), while the live objects of
# those runs moved by some tens of kB (the shell's processes, kmemleak's
# own records), and on 4.19, which has no /proc/slabinfo, a shrunk Slab by
# as little.
on b 120 fabric_send random "$rand_frames" || true
on a 60 fabric_drained 30 || true
on a 5 meminfo_mark s0 || true
on b 120 fabric_send steady "$rand_frames" || true
on a 60 fabric_drained 30 || true
on a 5 meminfo_mark s1 || true
on a 5 meminfo_mark r0 || true
on b 120 fabric_send random "$rand_frames" || true
on a 60 fabric_drained 30 || true
on a 5 meminfo_mark r1 || true
check "unit A: kernel memory flat under $rand_frames frames from random sources" a 10 mem_flat "$mem_bound_kb"
check "ping A -> B after the random-source floods" a 30 ping_ok $addr_b 5 56 -i "$quick_ping"

check "unit A: S2MM slave error: the channel runs again" a 60 engine_error s2mm slave $addr_b 5
check "ping A -> B after the S2MM error" a 30 ping_ok $addr_b 5 56 -i "$quick_ping"
check "unit A: MM2S scatter-gather decode error: the channel runs again" a 60 engine_error mm2s sg-decode $addr_b 5
check "ping A -> B after the MM2S error" a 30 ping_ok $addr_b 5 56 -i "$quick_ping"
check "unit A: the length line rate-limited: 1 to $ratelimit_burst lines for $forged over-long frames" a 10 \
	log_lines 'S2MM the length is horrible' 1 "$ratelimit_burst"
check "unit A: each engine error said once, rate-limited" a 10 \
	log_lines '(S2MM|MM2S) DMA error, status 0x[0-9a-f]{8}' 2 "$ratelimit_burst"
[ "$failed" = "$failed_before_hostile" ] || diag

if [ -n "$extra" ]; then
	check "extra script $(basename "$extra")" a 300 extra_script $addr_b
fi

# Frames the fabric carried, for the record.
for u in a b; do
	on "$u" 10 fabric_counts || true
	echo "unit $u fabric: tx_frames rx_frames rx_dropped tx_bad irqs = $OUT"
	on "$u" 10 fabric reset_stats || true
	echo "unit $u fabric resets: $OUT"
done
run_s=$((SECONDS - t1))

if [ "$debug" = 1 ]; then
	# Then the suspects, whoever allocated them: a frame the driver lost
	# shows the stack's allocation path, not the driver's.
	for u in a b; do
		st=0
		on "$u" 120 kmemleak_scan || st=$?
		echo "$OUT" >"$work/$u.kmemleak"
		verdict "unit $u: kmemleak finds no unreferenced object" \
			eval '[ $st = 0 ] && ! grep -q "unreferenced object" "$work/$u.kmemleak"'
	done
fi

# The kernel logs: nothing the kernel says about a fault.
bad='WARNING|BUG|Oops|scheduling while atomic|sleeping function called from invalid context|kmemleak|memory leak|unreferenced object|Unable to handle|Internal error'
# The debug kernel's checkers: lockdep, RCU, KASAN, DMA-API debugging.
dbad="$bad|possible circular locking|inconsistent lock state|possible recursive locking|suspicious RCU usage|INFO: |BUG: KASAN|DMA-API|lockdep|KASAN|kasan"
# Lines of the debug kernels that match those words but report nothing:
# whole lines, as the checkers print them at boot (4.19's kmemleak names no
# pool and runs its scanning thread until the scenario stops it).
benign='^(\[[^]]*\] )?(DMA-API: preallocated [0-9]+ debug entries|DMA-API: debugging enabled by kernel config|kmemleak: Kernel memory leak detector initialized( \(mem pool available: [0-9]+\))?|kmemleak: Automatic memory scanning thread (started|ended)|kasan: Mapping kernel virtual memory block: [0-9a-f]+-[0-9a-f]+ at shadow: [0-9a-f]+-[0-9a-f]+|kasan: Kernel address sanitizer initialized|rcu: 	RCU lockdep checking is enabled\.)$'
[ "$debug" = 0 ] || bad=$dbad
for u in a b; do
	on "$u" 20 dmesg >/dev/null || true
	echo "$OUT" >"$work/$u.dmesg"
	grep -Ev "$benign" "$work/$u.dmesg" >"$work/$u.dmesg-reports" || true
	OUT=$(grep -E -B2 -A30 "$bad" "$work/$u.dmesg-reports" | head -200) || true
	verdict "unit $u: kernel log free of warnings, bugs and leaks" \
		eval '! grep -Eq "$bad" "$work/$u.dmesg-reports"'
done

for u in a b; do
	printf 'poweroff -f\n' >&"${fd[$u]}"
done
for u in a b; do
	p=$(eval echo "\$pid_$u")
	for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
done
[ "$kern_a" = 6.1 ] && [ "$kern_b" = 6.1 ] || echo "kernel $kver"
echo "boot ${boot_s}s, scenario ${run_s}s"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
