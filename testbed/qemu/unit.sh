# Helpers for the commands scripts/qemu-units.sh sends to an emulated unit;
# sourced by /init.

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
	for p in tx_frames rx_frames rx_dropped tx_bad irqs rx_queued last_tx_route mm2s_state s2mm_state; do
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
