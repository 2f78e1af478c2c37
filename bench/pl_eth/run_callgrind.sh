#!/bin/bash
# Instructions per frame of the zarn_pl_eth transmit and receive paths on the
# kernel stand-in, and per call of the route table's store and lookup,
# counted by callgrind (stable on a noisy machine).
# Builds pl_eth_bench in a plain (unsanitized, optimised) tree of its own; a
# build directory that already has a CMakeCache.txt is built as it is
# configured, whatever source tree it belongs to.
#
# Usage: bench/pl_eth/run_callgrind.sh [build-dir] [rounds] [headroom] [frame-len] [unit|kind]
#   A round is 512 frames each way (default 40; a second run of a quarter of
#   them gives the difference below).
#   headroom 34: a frame from the IP stack with the driver's 18-byte request
#   (sent as is); 14: a TCP frame with timestamps (copied).
#   unit (default): the stand-in's memory model as the tests run it; kind: the
#   engine works on the processor's bytes (no device views to copy).
#
# Two figures per direction:
# - the measured parts: everything inside the bench's instrumented sections
#   (the stand-in's interrupt delivery and transmit call included), of the
#   run of `rounds` rounds;
# - the driver's entry points, counted as run_arm.sh counts them on ARM:
#   zarn_pl_eth_start_xmit and the MM2S interrupt and poll or tasklet (transmit), the
#   S2MM interrupt and poll or tasklet (receive), with all they call (the stand-in's
#   services, the C library); the difference of the two runs over the
#   difference of frames, start-up and first calls cancelling out.
# The engine model's register callbacks run inside the driver's readl() and
# writel(): they are the hardware, not the driver, and are shown apart.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=${1:-$src/build-bench-pl_eth}
rounds=${2:-40}
headroom=${3:-34}
len=${4:-590}
model=${5:-unit}
lo=$((rounds / 4))
[ "$lo" -ge 1 ] || { echo "run_callgrind.sh: at least 4 rounds" >&2; exit 2; }

if [ ! -f "$build/CMakeCache.txt" ]; then
	cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZARN_SANITIZE=OFF >/dev/null
fi
if grep -q 'ZARN_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
	echo "run_callgrind.sh: $build is a sanitized build: its figures say little" >&2
	exit 1
fi
cmake --build "$build" --target pl_eth_bench -j2 >/dev/null
# valgrind runs in a scratch directory: a relative build directory must not
# be looked up from there.
build=$(cd "$build" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# run ROUNDS: callgrind profiles in $out/ROUNDS/, the bench's summary on stdout.
run() {
	mkdir -p "$out/$1"
	(cd "$out/$1" && valgrind --tool=callgrind --instr-atstart=no \
		--callgrind-out-file="$out/$1/cg.%p" "$build/bench/pl_eth/pl_eth_bench" "$1" "$headroom" "$len" "$model" 2>/dev/null)
}
summary=$(run "$rounds")
lo_summary=$(run "$lo")
echo "$summary"
field() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" <<<"$2"; }
tx_frames=$(field tx_frames "$summary")
uncopied=$(field uncopied "$summary")
rx_frames=$(field rx_frames "$summary")

# inclusive PROFILE REGEX [no]: the sum of the inclusive counts (with a third
# argument "no", the self counts) of the functions whose name matches.
inclusive() {
	callgrind_annotate --inclusive="${3:-yes}" --threshold=100 "$1" 2>/dev/null |
		awk -v re="$2" '{
			line = $0
			sub(/^ *[0-9,]+ \([ 0-9.%]*\) +/, "", line)
			sub(/^[^:]*:/, "", line)
			sub(/ \[[^]]*\]$/, "", line)
			if (line ~ re) { n = $1; gsub(",", "", n); s += n }
		} END { print s + 0 }'
}
model_re='^std::_Function_handler<.*ksub::AxiDmaModel::AxiDmaModel\(ksub::AxiDmaModel::Options const&\)::\{lambda\(.*\)#[0-9]+\}>::_M_invoke(\(.*\))?$'
roots_tx='^zarn_pl_eth_(start_xmit|mm2s_irq|mm2s_tasklet|mm2s_poll)$'
roots_rx='^zarn_pl_eth_(s2mm_irq|s2mm_tasklet|s2mm_poll)$'
# profile ROUNDS PART: the profile dumped at the end of PART.
profile() { grep -l "^desc: Trigger: Client Request: $2\$" "$out/$1"/cg.* | head -1; }

for part in tx rx; do
	f=$(profile "$rounds" $part)
	ir=$(sed -n "s/^totals: \\([0-9]*\\).*/\\1/p" "$f")
	model_ir=$(inclusive "$f" "$model_re")
	if [ $part = tx ]; then n=$tx_frames name="transmit" roots=$roots_tx; else n=$rx_frames name="receive " roots=$roots_rx; fi
	echo "$name: $((ir / n)) instructions per frame in the measured parts ($ir for $n frames); without the engine model's registers: $(((ir - model_ir) / n))"
	lo_f=$(profile "$lo" $part)
	d_frames=$((n - $(field ${part}_frames "$lo_summary")))
	d_roots=$(($(inclusive "$f" "$roots") - $(inclusive "$lo_f" "$roots")))
	d_model=$((model_ir - $(inclusive "$lo_f" "$model_re")))
	d_own=$(($(inclusive "$f" '^zarn_' no) - $(inclusive "$lo_f" '^zarn_' no)))
	awk -v r="$d_roots" -v m="$d_model" -v o="$d_own" -v f="$d_frames" -v name="$name" 'BEGIN {
		printf "%s: %.1f instructions per frame in the driver'"'"'s entry points; without the engine model'"'"'s registers: %.1f (model %.1f); in the driver'"'"'s own functions: %.1f\n", name, r / f, (r - m) / f, m / f, o / f
	}'
	b=$(field ${part}_device_barriers "$summary")
	[ -z "$b" ] || awk -v b="$b" -v f="$n" -v name="$name" 'BEGIN {printf "%s: %.3f device barriers per frame (mb, wmb, dma_wmb, writel)\n", name, b / f}'
done
echo "transmit: $uncopied of $tx_frames frames sent without a copy ($((100 * uncopied / tx_frames))%)"
route_ops=$(field route_ops "$summary")
for part in route_flood route_store route_lookup route_miss; do
	case $part in
	route_flood) name="route, store for a new address (full table)" ;;
	route_store) name="route, store for a station in use" ;;
	route_lookup) name="route, lookup of a station in use" ;;
	route_miss) name="route, lookup of an unknown address" ;;
	esac
	ir=$(sed -n "s/^totals: \\([0-9]*\\).*/\\1/p" "$(profile "$rounds" $part)")
	echo "$name: $((ir / route_ops)) instructions per call ($ir for $route_ops calls)"
done
