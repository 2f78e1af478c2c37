#!/bin/bash
# Instructions per frame of the zarn_pl_eth transmit and receive paths on
# ARM (the unit's architecture: the armhf cross build, run under qemu-user),
# with pl_eth_bench, the benchmark run_callgrind.sh runs on x86-64.
#
# Usage: bench/pl_eth/run_arm.sh [armhf-build-dir] [lo-rounds] [hi-rounds] [headroom] [frame-len] [unit|kind]
#   A round is 512 frames each way; defaults 2 and 6 rounds, headroom 34,
#   590-byte frames, the stand-in's memory model as the tests run it ("kind":
#   the engine works on the processor's bytes). A build directory without a
#   CMakeCache.txt is configured here for the unit
#   (cmake/toolchains/armhf.cmake: run scripts/armhf-soapysdr-prefix.sh
#   first) as a plain Release build; an existing one is built as it is
#   configured, whatever source tree it belongs to.
#
# How instructions are counted: Debian's qemu-user-static 7.2 has no
# -plugin, so qemu's own log is used: -singlestep makes each translated block
# one guest instruction and -d exec,nochain logs every block executed.
# trace_count.awk counts, from the first instruction of the driver's entry
# points (zarn_pl_eth_start_xmit, the two interrupt handlers and the two
# tasklets or NAPI polls) to their return, everything they execute: the driver and the
# stand-in's services it calls (locks, DMA mapping with the memory model's
# device views, socket buffers, netif_rx, register accesses, the C library
# under them). The engine model's register callbacks run inside the
# driver's readl() and writel(): they are the hardware, shown apart.
# Transmit is start_xmit and the MM2S interrupt and poll (tasklet); receive the S2MM
# interrupt and poll. The bench runs LO and HI rounds; the difference of
# the two counts over the difference of frames is one frame, start-up and
# first-call effects cancelling out, as for the tone measurement in
# bench/armhf/figures.sh. Not part of the test command (a few minutes).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=${1:-$src/build-armhf-bench-pl_eth}
lo=${2:-2}
hi=${3:-6}
headroom=${4:-34}
len=${5:-590}
model=${6:-unit}
[ "$hi" -gt "$lo" ] || { echo "run_arm.sh: hi-rounds ($hi) must exceed lo-rounds ($lo)" >&2; exit 2; }

if [ ! -f "$build/CMakeCache.txt" ]; then
	cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/armhf.cmake" \
		-DCMAKE_BUILD_TYPE=Release -DZARN_SANITIZE=OFF >/dev/null
fi
if grep -q 'ZARN_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
	echo "run_arm.sh: $build is a sanitized build: its figures say little" >&2
	exit 1
fi
cmake --build "$build" --target pl_eth_bench -j2 >/dev/null
build=$(cd "$build" && pwd)
bin=$build/bench/pl_eth/pl_eth_bench
file -L "$bin" | grep -q 'ARM' || { echo "run_arm.sh: $bin is not an ARM program" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Offsets of what trace_count.awk watches (Thumb bit cleared).
{
	arm-linux-gnueabihf-nm "$bin" | awk '
		function clear(a, d) {
			d = index("0123456789abcdef", substr(a, length(a), 1)) - 1
			return substr(a, 1, length(a) - 1) sprintf("%x", d - d % 2)
		}
		$2 ~ /^[Tt]$/ {
			role = ""
			if ($3 == "main") role = "main"
			else if ($3 ~ /^zarn_pl_eth_(start_xmit|mm2s_irq|mm2s_tasklet|mm2s_poll)$/) role = "root:tx"
			else if ($3 ~ /^zarn_pl_eth_(s2mm_irq|s2mm_tasklet|s2mm_poll)$/) role = "root:rx"
			else if ($3 ~ /_Function_handler.*AxiDmaModelC[0-9].*_M_invoke/) role = "model"
			else if ($3 ~ /^(ksub_barrier|ksub_barrier_dev|ksub_readl|ksub_writel|ksub_writel_relaxed)$/) role = "call"
			else if ($3 == "_ZN4ksub6detail14device_barrierEv") role = "call"
			if (role != "") print clear($1), role, $3
		}'
	# Barrier instructions, by whose code they are in: the driver's own
	# (acquire and release, bit locks) or the stand-in's (its barrier
	# functions, locks and counters; inlining mixes them).
	arm-linux-gnueabihf-objdump -d --no-show-raw-insn "$bin" | awk '
		/^[0-9a-f]+ <.*>:$/ { f = $2; gsub(/[<>:]/, "", f); next }
		$2 ~ /^(dmb|dsb)$/ {
			a = $1; sub(/:$/, "", a)
			print a, "dmb:" (f ~ /^zarn_/ ? "driver" : "stand-in"), f
		}'
} >"$out/syms"
grep -q ' main ' "$out/syms" || { echo "run_arm.sh: no main in $bin" >&2; exit 1; }

run() {
	local rounds=$1
	QEMU_GUEST_BASE=0x100000000 qemu-arm-static -singlestep -d exec,nochain \
		"$bin" "$rounds" "$headroom" "$len" "$model" 2>&1 >"$out/summary.$rounds" |
		awk -v syms="$out/syms" -f "$here/trace_count.awk" >"$out/count.$rounds"
	grep -q 'faults=0' "$out/summary.$rounds" ||
		{ echo "run_arm.sh: the bench failed:" >&2; cat "$out/summary.$rounds" >&2; exit 1; }
	[ "$(awk '$1 == "open" {print $3}' "$out/count.$rounds")" = 0 ] ||
		{ echo "run_arm.sh: entry points left open at the end of the log" >&2; exit 1; }
	[ "$(awk '$1 == "threads" {print $3}' "$out/count.$rounds")" = 1 ] ||
		{ echo "run_arm.sh: more than one thread ran the data path" >&2; exit 1; }
}
run "$lo"
run "$hi"
echo "pl_eth_bench $hi rounds: $(cat "$out/summary.$hi")"
frames() { sed -n "s/.*$1_frames=\([0-9]*\).*/\1/p" "$out/summary.$2"; }

echo "ARMv7 (Thumb-2), counted by qemu-arm, per frame (difference of $hi and $lo rounds; memory model $model):"
awk -v ftx="$(($(frames tx "$hi") - $(frames tx "$lo")))" -v frx="$(($(frames rx "$hi") - $(frames rx "$lo")))" \
	-v lofile="$out/count.$lo" -v counted="$(grep -c ' _ZN4ksub6detail14device_barrierEv$' "$out/syms" || true)" '
	FILENAME == lofile { lo[$1, $2] = $3; keys[$1, $2] = 1; next }
	{ hi[$1, $2] = $3; keys[$1, $2] = 1 }
	END {
		frames["tx"] = ftx
		frames["rx"] = frx
		for (k in keys) {
			split(k, kp, SUBSEP)
			if (!(kp[2] in frames))
				continue
			v[k] = (hi[k] - lo[k]) / frames[kp[2]]
			if (kp[1] ~ /^fn:zarn_/)
				own[kp[2]] += v[k]
			if (kp[1] ~ /^fn:\(library,from:zarn_/)
				ownlib[kp[2]] += v[k]
			if (kp[1] ~ /^call:/) {
				split(kp[1], c, ":")
				calls[c[2], kp[2]] += v[k]
				if (c[3] ~ /^zarn_/) {
					bydriver[c[2], kp[2]] += v[k]
					if (c[2] ~ /^ksub_barrier/)
						site[kp[2]] = site[kp[2]] sprintf(" %s %s %.2f;", c[3], c[2] == "ksub_barrier" ? "barrier" : "device barrier", v[k])
				}
			}
		}
		# Each frame sent enters start_xmit once: a check of the counting.
		if (hi["entries", "zarn_pl_eth_start_xmit"] - lo["entries", "zarn_pl_eth_start_xmit"] != ftx) {
			print "run_arm.sh: zarn_pl_eth_start_xmit entered " hi["entries", "zarn_pl_eth_start_xmit"] - lo["entries", "zarn_pl_eth_start_xmit"] " times for " ftx " frames" > "/dev/stderr"
			exit 1
		}
		for (p = 1; p <= 2; p++) {
			part = p == 1 ? "tx" : "rx"
			all = v["insns", part]
			mod = v["model", part]
			printf "  %s: %.1f instructions; without the engine model'"'"'s registers: %.1f (model %.1f)\n", p == 1 ? "transmit" : "receive ", all, all - mod, mod
			printf "    in the driver'"'"'s own functions: %.1f, and %.1f in the C library they call directly (memcpy, memset, __aeabi_uidivmod)\n", own[part], ownlib[part]
			printf "    register accesses by the driver: readl %.3f, writel %.3f, writel_relaxed %.3f\n", bydriver["ksub_readl", part], bydriver["ksub_writel", part], bydriver["ksub_writel_relaxed", part]
			printf "    barriers called by the driver: %.3f of ksub_barrier (rmb, dma_rmb, smp_*; every kind in a stand-in without ksub_barrier_dev), %.3f of ksub_barrier_dev (mb, wmb, dma_wmb)\n", bydriver["ksub_barrier", part], bydriver["ksub_barrier_dev", part]
			printf "      by caller:%s\n", site[part] == "" ? " none" : site[part]
			if (counted)
				printf "    device barriers the stand-in counted (mb, wmb, dma_wmb, writel): %.3f\n", calls["_ZN4ksub6detail14device_barrierEv", part]
			else
				printf "    device barriers: this stand-in does not count them\n"
			printf "    barrier instructions (dmb) executed: %.2f in the driver'"'"'s own code (acquire, release, bit locks), %.2f in the stand-in'"'"'s (its barriers, locks, counters)\n", v["dmb:driver", part], v["dmb:stand-in", part]
			printf "    by function (5 or more a frame):\n"
			fflush()
			cmd = "sort -rn | c++filt | cut -c1-160"
			for (k in v) {
				split(k, kp, SUBSEP)
				if (kp[2] == part && kp[1] ~ /^fn:/ && v[k] >= 5)
					printf "%12.1f %s\n", v[k], substr(kp[1], 4) | cmd
			}
			close(cmd)
		}
	}' "$out/count.$lo" "$out/count.$hi"
