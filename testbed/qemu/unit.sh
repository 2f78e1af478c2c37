# Helpers for the commands scripts/qemu-units.sh sends to an emulated unit,
# and the checks it makes there; sourced by /init.

# The interface zarn_pl_eth registered, if any.
zif() {
	local d drv
	for d in /sys/class/net/*; do
		drv=$(readlink "$d/device/driver" 2>/dev/null) || continue
		[ "${drv##*/}" = zarn_pl_eth ] && { echo "${d##*/}"; return 0; }
	done
	return 1
}

# Deadlines below are multiplied by $TSCALE (set by qemu-units.sh on a slow
# kernel).

# wait_carrier IF SECONDS: the fixed link comes up at the PHY's next poll.
wait_carrier() {
	local i=0
	while [ "$(cat /sys/class/net/$1/carrier 2>/dev/null)" != 1 ]; do
		i=$((i + 1))
		[ "$i" -gt $(($2 * 10 * ${TSCALE:-1})) ] && return 1
		usleep 100000
	done
}

# bring_up ADDR: address the interface and wait for its link.
bring_up() {
	local ifc
	ifc=$(zif) || return 1
	ip addr add "$1/24" dev "$ifc" &&
	ip link set "$ifc" up && wait_carrier "$ifc" 10
}

# ping_ok PEER COUNT SIZE [ping options]: each of COUNT echo requests
# answered. Once some answers are in, busybox ping waits for the answer to
# its last request only about two round trips (at least 1 s) and counts a
# later one as lost; on a slow kernel that is a delay, not a loss. So two
# more requests follow the counted ones and keep it listening, and the
# check is on the sequence numbers of the first COUNT. A short run that
# misses one prints every answer, a long one the missing numbers.
# busybox ping also reads its answers from a raw socket that gets a copy of
# every ICMP packet the unit receives, and its 14 KB buffer holds some five
# of this driver's frames (each charged with its 2 KB receive buffer): with
# other ICMP traffic arriving, a ping held off the CPU for a moment loses
# its own answer there. So ping_ok must run with no other ICMP going to the
# unit but its own.
ping_ok() {
	local peer=$1 count=$2 size=$3 out
	shift 3
	out=$(ping -c $((count + 2)) -s "$size" -W 5 -w $(((10 + count / 10) * ${TSCALE:-1})) "$@" "$peer" 2>&1)
	echo "$out" | awk -v n="$count" '
		/ bytes from .* seq=/ {
			s = $0; sub(/.* seq=/, "", s); sub(/ .*/, "", s)
			if (s + 0 < n) got[s + 0] = 1
		}
		/packets transmitted|round-trip/ { tail = tail $0 "\n" }
		END {
			for (i = 0; i < n; i++)
				if (!(i in got) && ++miss <= 20) m = m " " i
			printf "%d of %d echoes answered", n - miss, n
			if (miss) printf " (missing:%s%s)", m, (miss > 20 ? " ..." : "")
			printf "\n%s", tail
			exit miss != 0
		}' && return 0
	[ "$count" -gt 20 ] || echo "$out"
	return 1
}

# Packets the kernel dropped while they waited for an address resolution
# (ARP's queue per neighbour is bounded), summed over the CPUs.
arp_discards() {
	local n=0 v
	for v in $(awk 'NR > 1 { print $12 }' /proc/net/stat/arp_cache); do
		n=$((n + 0x$v))
	done
	echo "$n"
}

# fabric PARAM: a value the fabric module publishes.
fabric() {
	cat "/sys/module/zarn_fabric/parameters/$1"
}

# What a unit sees of its traffic, for a failed check.
diag_dump() {
	local p
	grep -E 'eth|lo' /proc/net/dev
	ip neigh
	for p in tx_frames rx_frames rx_dropped tx_bad irqs rx_queued last_tx_route mm2s_state s2mm_state mm2s_ring s2mm_ring reset_stats; do
		echo "fabric $p $(fabric $p)"
	done
	for p in 00 04 08 10 30 34 38 40; do
		echo "reg 0x$p $(devmem 0x5f0000$p 32)"
	done
	grep -E 'xilinx|CPU' /proc/interrupts
	for t in /proc/[0-9]*; do
		case "$(cat $t/comm 2>/dev/null)" in zarn_fabric*)
			for i in 1 2 3; do
				echo "fabric thread $t $(grep State $t/status) $(cat $t/wchan 2>/dev/null)"
				cat $t/stack 2>/dev/null | head -20
				sleep 1
			done ;;
		esac
	done
	echo "waiting for address resolution and dropped: $(arp_discards)"
	echo "driver errors logged: $(dmesg | grep -cE 'zarn_pl_eth.*(Failed|no space|horrible|too long)')"
	dmesg | grep -E 'zarn|fabric' | tail -8
}

# ---------------------------------------------------------------- checks
# What qemu-units.sh checks on a unit, one function each: it prints what
# the check saw (shown when the check fails) and its status decides.  The
# host calls it over the console with its arguments:
#   check "NAME" UNIT SECONDS FUNCTION [ARG...]

# load_modules ADDR EP GTAG LTAG: the fabric, with the receive header its
# gateway writes, then the driver.
load_modules() {
	insmod /zarn/zarn_fabric.ko gw_addr=$1 gw_ep=$2 gw_tag=$3 local_tag=$4 &&
		insmod /zarn/zarn_pl_eth.ko
}

# The driver's four probe lines, and no failure logged.
probe_log() {
	dmesg | grep -E 'zarn_pl_eth .*(Initialize ethernet\.\.\.|MM2S IRQ = [1-9][0-9]*|S2MM IRQ = [1-9][0-9]*|Ethernet ready!)$' |
		sed 's/^\[[^]]*\] //' >/tmp/p
	cat /tmp/p
	[ "$(wc -l </tmp/p)" = 4 ] && ! dmesg | grep -q 'zarn_pl_eth.*Failed' && return 0
	dmesg | grep -E 'zarn' | tail -8
	fabric mm2s_state
	fabric s2mm_state
	echo "resets answered: $(fabric reset_stats)"
	return 1
}

# The interface is there, with an address in the unit's range.
unit_mac_ok() {
	local i
	i=$(zif) && cat /sys/class/net/$i/address && grep -q "^0a:4d:61:" /sys/class/net/$i/address
}

# unit_mac: the interface's MAC address.
unit_mac() {
	cat "/sys/class/net/$(zif)/address"
}

# The driver's sysfs values before any frame came in.
sysfs_zero() {
	local f
	for f in last_local_tag last_gateway_addr last_gateway_tag last_gateway_ep; do
		echo "$f $(cat /sys/zarn_pl_eth/$f)"
		[ "$(cat /sys/zarn_pl_eth/$f)" = 0x00000000 ] || return 1
	done
}

# Opening the interface logged "Starting" and its address, once each.
open_log() {
	local re
	re="Starting $(zif)\.\.\.|HWADDR $(cat "/sys/class/net/$(zif)/address")\$"
	dmesg | grep -E "$re" | sed 's/^\[[^]]*\] //'
	[ "$(dmesg | grep -cE "$re")" = 2 ]
}

# The configuration block got the address and control 1 at link up.
config_block() {
	local m lo hi c
	m=$(tr -d : <"/sys/class/net/$(zif)/address")
	lo=$(devmem 0x5f010008 32)
	hi=$(devmem 0x5f01000c 32)
	c=$(devmem 0x5f010000 32)
	echo "$m $lo $hi $c"
	[ "$c" = 0x00000001 ] &&
		[ "$(printf %08x $lo | sed "s/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/")$(printf %04x $hi | sed "s/\(..\)\(..\)/\2\1/")" = "$m" ]
}

# sysfs_is ADDR EP GTAG LTAG: the driver's sysfs shows the header the
# gateway wrote.
sysfs_is() {
	local f
	for f in last_gateway_addr last_gateway_ep last_gateway_tag last_local_tag; do
		echo "$f $(cat /sys/zarn_pl_eth/$f)"
	done
	[ "$(cd /sys/zarn_pl_eth && cat last_gateway_addr last_gateway_ep last_gateway_tag last_local_tag | tr '\n' ' ')" = \
	  "$(printf '0x%08x 0x%08x 0x%08x 0x%08x ' "$1" "$2" "$3" "$4")" ]
}

# route_is PEER-MAC ADDR EP GTAG LTAG: the last unicast frame went out with
# the route learnt from the peer's frames.
route_is() {
	fabric last_tx_route
	[ "$(fabric last_tx_route)" = "$(printf '%s %02x %06x %02x' "$1" "$5" "$2" "$4")" ]
}

# ping_sizes PEER COUNT "SIZE..." [ping options]: ping_ok at each size, one
# after another.
ping_sizes() {
	local peer=$1 count=$2 sizes=$3 s
	shift 3
	for s in $sizes; do
		ping_ok "$peer" "$count" "$s" "$@" || return 1
	done
}

# The kernel's Ethernet limits hold (68..1500).
mtu_limits() {
	local i
	i=$(zif)
	ip link set $i mtu 68 && ! ip link set $i mtu 1501 2>/dev/null &&
		! ip link set $i mtu 2048 2>/dev/null && ip link set $i mtu 1500 &&
		cat /sys/class/net/$i/mtu && [ "$(cat /sys/class/net/$i/mtu)" = 1500 ]
}

# ping_at_mtu MTU PEER COUNT SIZE: ping_ok with the interface's MTU set to
# MTU, then back to 1500.
ping_at_mtu() {
	local s
	ip link set "$(zif)" mtu "$1" && ping_ok "$2" "$3" "$4"
	s=$?
	ip link set "$(zif)" mtu 1500
	[ $s = 0 ]
}

# link_cycles N: the interface goes down and up N times, its link back each
# time.
link_cycles() {
	local i n=0
	i=$(zif)
	while [ $n -lt "$1" ]; do
		ip link set $i down && usleep 300000 && ip link set $i up &&
			wait_carrier $i 10 || return 1
		usleep 500000
		n=$((n + 1))
	done
}

# The driver unloads and its interface goes.
unload_driver() {
	rmmod zarn_pl_eth && ! zif
}

# reload_driver ADDR: the driver loads again; address and link as before.
reload_driver() {
	insmod /zarn/zarn_pl_eth.ko && bring_up "$1"
}

# extra_script PEER: the script qemu-units.sh --extra put in, run with the
# peer's address in $PEER.
extra_script() {
	PEER=$1 sh /zarn/extra.sh
}

# kmemleak_ready: debugfs mounted and kmemleak's scanning thread stopped;
# what it suspects so far is kept in /tmp/kmemleak-boot and cleared.
kmemleak_ready() {
	local k=/sys/kernel/debug/kmemleak
	mount -t debugfs none /sys/kernel/debug && echo scan=off >$k && echo scan >$k &&
		cat $k >/tmp/kmemleak-boot && echo clear >$k &&
		echo "$(grep -c "^unreferenced object" /tmp/kmemleak-boot) boot-time suspects cleared"
}

# kmemleak_scan: two scans some seconds apart (kmemleak reports an object
# only once it has been unreferenced for a while), then its reports.
kmemleak_scan() {
	local k=/sys/kernel/debug/kmemleak
	sleep 6
	echo scan >$k && sleep 6 && echo scan >$k && cat $k
}

# ------------------------------------------------- around the checks
# bg_ping PEER SECONDS: a ping of 100 requests a second in the background,
# its output in /tmp/bg and its pid in /tmp/bg.pid.
bg_ping() {
	ping -q -i 0.01 -w $(($2 * ${TSCALE:-1})) "$1" >/tmp/bg 2>&1 &
	echo $! >/tmp/bg.pid
}

# bg_ping_signal SIGNAL: STOP, CONT or TERM to the background ping.
bg_ping_signal() {
	kill "-$1" "$(cat /tmp/bg.pid)" 2>/dev/null
}

# if_stat NAME: one of the interface's statistics.
if_stat() {
	cat "/sys/class/net/$(zif)/statistics/$1"
}

# The frames the fabric carried: tx_frames rx_frames rx_dropped tx_bad irqs.
fabric_counts() {
	echo "$(fabric tx_frames) $(fabric rx_frames) $(fabric rx_dropped) $(fabric tx_bad) $(fabric irqs)"
}

# ------------------------------------------- the radio side and the engine
# uptime_ms: the unit's clock, in ms (no fork: these run in polling loops).
uptime_ms() {
	local up rest cs
	read -r up rest </proc/uptime
	cs=${up#*.}
	echo $((${up%.*} * 1000 + ${cs#0} * 10))
}

# fabric_send KIND COUNT: the fabric puts COUNT frames on the wire as the
# radio side would (see "send" in the fabric module).
fabric_send() {
	echo "$1 $2" >/sys/module/zarn_fabric/parameters/send
}

# burst_arm N: the receive counts (the stack's, and the frames the fabric
# completed into the ring) before a burst, for burst_watch; the fabric holds
# what the wire brings until the N frames are in, so that the engine
# completes them back to back, many per interrupt.
burst_arm() {
	echo "$(if_stat rx_packets) $(fabric rx_frames)" >/tmp/burst.base &&
		rm -f /tmp/burst.st /tmp/burst.out &&
		echo "$1" >/sys/module/zarn_fabric/parameters/rx_hold
}

# burst_watch N SECONDS (in the background, before the peer sends): every
# one of a burst of N frames reaches the stack within 1 s of the engine
# completing the last of them, whatever the per-interrupt budget left
# behind.  The clock starts at that completion, not at the first frame: how
# fast the peer sends is not the driver's (a debug kernel on two host
# processors spreads a burst over seconds).  SECONDS bounds the wait for the
# first frame, and, from it, for the engine's last completion.  Its output
# in /tmp/burst.out, its status in /tmp/burst.st.
burst_watch() {
	local n=$1 base fbase c fc t0= tf= now end bound st=1
	local f=/sys/class/net/$(zif)/statistics/rx_packets
	local ff=/sys/module/zarn_fabric/parameters/rx_frames
	read -r base fbase </tmp/burst.base
	bound=$(($2 * 1000 * ${TSCALE:-1}))
	now_ms now
	end=$((now + bound))
	while :; do
		# The stack's count first: it never runs ahead of the engine's.
		read -r c <"$f"
		read -r fc <"$ff"
		c=$((c - base))
		fc=$((fc - fbase))
		now_ms now
		[ -n "$t0" ] || [ "$c" -le 0 ] || { t0=$now; end=$((now + bound)); }
		[ -n "$tf" ] || [ "$fc" -lt "$n" ] || tf=$now
		if [ "$c" -ge "$n" ]; then
			echo "$c of $n frames received, the last $((now - t0)) ms after the first and $((now - ${tf:-$now})) ms after the engine completed it"
			[ $((now - ${tf:-$now})) -le 1000 ] && st=0
			break
		fi
		if [ -n "$tf" ] && [ $((now - tf)) -gt 1000 ]; then
			echo "$c of $n frames received 1 s after the engine completed the last; fabric: rx_frames $(fabric rx_frames) queued $(fabric rx_queued)"
			break
		fi
		if [ "$now" -gt "$end" ]; then
			if [ -z "$t0" ]; then
				echo "no frame of the burst within $2 s"
			else
				echo "the engine completed $fc of $n frames within $2 s of the first ($c received)"
			fi
			break
		fi
		usleep 2000
	done >/tmp/burst.out 2>&1
	echo $st >/tmp/burst.st
}

# burst_result: what burst_watch saw, once it is done.
burst_result() {
	while [ ! -f /tmp/burst.st ]; do usleep 100000; done
	cat /tmp/burst.out
	[ "$(cat /tmp/burst.st)" = 0 ]
}

# now_ms VAR: the unit's clock in ms, into VAR, without a fork (a fork
# under a flood on the debug kernel takes seconds, which a measurement that
# starts inside it would miss).
now_ms() {
	local up rest cs
	read -r up rest </proc/uptime
	cs=${up#*.}
	eval "$1=$((${up%.*} * 1000 + ${cs#0} * 10))"
}

# work_ms ITERATIONS CPUMASK: the time, in ms, a fixed piece of user-space
# work takes on the given processors, starting the programs included.
work_ms() {
	local t0 t1
	now_ms t0
	taskset "$2" awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) s += i % 7; if (s < 0) print s }'
	now_ms t1
	echo $((t1 - t0))
}

# pin_flood CPUMASK-FABRIC CPUMASK-IRQ: the fabric's thread and the
# driver's interrupts onto the given processors.
pin_flood() {
	local irq
	taskset -p "$1" "$(pidof zarn_fabric)" >/dev/null || return 1
	for irq in $(awk '/xilinx-dma-controller/ { sub(":", "", $1); print $1 }' /proc/interrupts); do
		echo "$2" >/proc/irq/$irq/smp_affinity || return 1
	done
}

# flood_work ITERATIONS FACTOR MIN MAX: a fixed piece of user-space work on
# processor 0, first on a quiet unit, then while the fabric floods the
# driver (interrupts on processor 0, the fabric's thread, which stands for
# the engine, on processor 1): the work completes while the flood still goes
# on, and the driver keeps delivering.  The flood lasts FACTOR times the
# quiet time, at least MIN and at most MAX seconds: a driver that leaves user
# space some share of processor 0 finishes within it (a loaded host slows
# both runs alike), one that starves it finishes only when the flood stops,
# so a failing driver costs the flood's length and no more.
flood_work() {
	local n=$1 quiet busy ms f0 f1 r0 r1 left t0 t1 st=0
	pin_flood 2 1 || return 1
	quiet=$(work_ms "$n" 1)
	ms=$((quiet * $2))
	[ "$ms" -ge $(($3 * 1000)) ] || ms=$(($3 * 1000))
	[ "$ms" -le $(($4 * 1000)) ] || ms=$(($4 * 1000))
	f0=$(fabric flood_frames)
	r0=$(if_stat rx_packets)
	fabric views >/tmp/views.flood
	now_ms t0
	echo "$ms" >/sys/module/zarn_fabric/parameters/flood_ms
	taskset 1 awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) s += i % 7; if (s < 0) print s }'
	read -r left </sys/module/zarn_fabric/parameters/flood_ms
	now_ms t1
	busy=$((t1 - t0))
	f1=$(fabric flood_frames)
	r1=$(if_stat rx_packets)
	echo 0 >/sys/module/zarn_fabric/parameters/flood_ms
	fabric views >>/tmp/views.flood
	pin_flood 3 3
	echo "work of $n iterations: ${quiet} ms quiet, ${busy} ms under the flood"
	echo "flood: $((f1 - f0)) frames from the fabric, $((r1 - r0)) delivered by the driver, during the work"
	[ "$left" -gt 0 ] || { echo "the work did not complete within the ${ms} ms of the flood"; st=1; }
	[ $((r1 - r0)) -gt 0 ] || { echo "the driver delivered nothing under the flood"; st=1; }
	return $st
}

# flood_views MAX: the fabric made at most MAX new views of bus memory
# during flood_work's flood.  The rings were mapped by the traffic before
# it; a fabric that mapped the buffers it writes made a view every few
# frames, and on a kernel with KASAN ran out of memory that way.
flood_views() {
	local v0 v1
	{ read -r v0; read -r v1; } </tmp/views.flood || return 1
	echo "views of bus memory made during the flood: $((v1 - v0)) (at most $1)"
	[ $((v1 - v0)) -le "$1" ]
}

# rx_snapshot: what the receive side shows now, for rx_forged_dropped.
rx_snapshot() {
	{
		if_stat rx_packets
		fabric rx_spread
		cat /sys/zarn_pl_eth/last_gateway_addr
	} >/tmp/rx.snap
}

# rx_forged_dropped COUNT: COUNT over-long frames came in spread over two
# descriptors each, and the frame header forged at the second one's start
# taught the driver nothing and delivered nothing.
rx_forged_dropped() {
	local n=$1 p0 s0 g0 p1 s1 g1 i=0
	{ read -r p0; read -r s0; read -r g0; } </tmp/rx.snap
	# Until the fabric has spread all of them (bounded).
	while [ $(($(fabric rx_spread) - s0)) -lt "$n" ] && [ $i -lt $((50 * ${TSCALE:-1})) ]; do
		usleep 100000
		i=$((i + 1))
	done
	usleep 200000
	p1=$(if_stat rx_packets)
	s1=$(fabric rx_spread)
	g1=$(cat /sys/zarn_pl_eth/last_gateway_addr)
	echo "spread over descriptors: $((s1 - s0)) of $n; delivered: $((p1 - p0)); last_gateway_addr $g0 -> $g1; length errors $(if_stat rx_length_errors)"
	[ $((s1 - s0)) -ge "$n" ] && [ "$g1" = "$g0" ] && [ $((p1 - p0)) -lt "$n" ]
}

# slab_kb: the kernel's slab memory in kB, once every cache has given back
# its empty slabs and, with KASAN, its quarantine (/sys/kernel/slab/*/shrink
# flushes the per-processor slabs too): where /proc/slabinfo exists, the
# bytes its live objects take (what a table that grows can be blamed for;
# slabs that a burst of socket buffers left partly used move the total by
# megabytes on the debug kernel), else /proc/meminfo's Slab.
slab_kb() {
	local f
	for f in /sys/kernel/slab/*/shrink; do
		echo 1 >"$f" 2>/dev/null
	done
	if [ -r /proc/slabinfo ]; then
		awk 'NR > 2 { s += $2 * $4 } END { printf "%d\n", s / 1024 }' /proc/slabinfo
	else
		awk '/^Slab:/ { print $2 }' /proc/meminfo
	fi
}

# meminfo_mark NAME: the slab size and receive count now, kept as NAME,
# and what each cache holds (where the kernel shows it) in NAME.slab.
meminfo_mark() {
	echo "$(slab_kb) $(if_stat rx_packets)" >"/tmp/mem.$1"
	[ ! -r /proc/slabinfo ] ||
		awk 'NR > 2 { print $1, $2 * $4 }' /proc/slabinfo >"/tmp/mem.$1.slab"
}

# slab_growth FROM TO: the caches that grew most between two marks, in
# bytes of live objects.
slab_growth() {
	[ -f "/tmp/mem.$1.slab" ] && [ -f "/tmp/mem.$2.slab" ] || return 0
	awk 'FNR == NR { a[$1] = $2; next } { d = $2 - a[$1]; if (d > 4096) print d, $1 }' \
		"/tmp/mem.$1.slab" "/tmp/mem.$2.slab" | sort -rn | head -6 |
		awk -v w="$1 -> $2" '{ l = l sprintf(" %s %+d kB", $2, $1 / 1024) } END { print "caches grown", w ":" (l ? l : " none over 4 kB") }'
}

# fabric_drained SECONDS: the fabric's receive queue is empty (bounded).
fabric_drained() {
	local i=0
	while [ "$(fabric rx_queued)" != 0 ]; do
		i=$((i + 1))
		[ $i -gt $(($1 * 10 * ${TSCALE:-1})) ] && return 1
		usleep 100000
	done
	usleep 300000
}

# mem_flat BOUND-KB: the slab grew by at most BOUND-KB more during the
# flood from random sources (marks r0 -> r1) than during the same flood
# from one source (marks s0 -> s1).
mem_flat() {
	local a0 a1 b0 b1 pa0 pa1 pb0 pb1 ds dr
	read -r a0 pa0 </tmp/mem.s0
	read -r a1 pa1 </tmp/mem.s1
	read -r b0 pb0 </tmp/mem.r0
	read -r b1 pb1 </tmp/mem.r1
	ds=$((a1 - a0))
	dr=$((b1 - b0))
	echo "slab ($([ -r /proc/slabinfo ] && echo "live objects" || echo "meminfo Slab")): ${ds} kB over $((pa1 - pa0)) frames from one source, ${dr} kB over $((pb1 - pb0)) frames from random sources (bound: ${1} kB more)"
	slab_growth s0 s1
	slab_growth r0 r1
	[ $((pb1 - pb0)) -gt 0 ] && [ $((dr - ds)) -le "$1" ]
}

# engine_error CHANNEL KIND PEER SECONDS: the fabric raises an engine error
# on CHANNEL (a DMA error hits its next transfer: pings to PEER make one);
# within SECONDS the driver has the channel running again.
engine_error() {
	local ch=$1 e0 i=0
	e0=$(fabric errors)
	echo "$1 $2" >/sys/module/zarn_fabric/parameters/inject_error || return 1
	while [ "$(fabric errors)" = "$e0" ]; do
		i=$((i + 1))
		[ $i -gt $((10 * ${TSCALE:-1})) ] && { echo "no $2 error on $ch"; return 1; }
		ping -c 1 -W 1 -q "$3" >/dev/null 2>&1
	done
	i=0
	until fabric "${ch}_state" | grep -q '^active 1 .* error 0 '; do
		i=$((i + 1))
		if [ $i -gt $(($4 * 10 * ${TSCALE:-1})) ]; then
			echo "$ch still halted $4 s after a $2 error: $(fabric "${ch}_state")"
			return 1
		fi
		usleep 100000
	done
	echo "$ch running again after a $2 error ($((i * 100)) ms): $(fabric "${ch}_state")"
}

# log_lines REGEX MIN MAX: the kernel log has REGEX MIN to MAX times.
log_lines() {
	local n
	n=$(dmesg | grep -cE "$1")
	echo "$n lines: $1"
	dmesg | grep -E "$1|callbacks suppressed" | tail -3
	[ "$n" -ge "$2" ] && [ "$n" -le "$3" ]
}
