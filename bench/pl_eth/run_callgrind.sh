#!/bin/bash
# Instructions per frame of the zarn_pl_eth transmit and receive paths on the
# kernel stand-in, and per call of the route table's store and lookup,
# counted by callgrind (stable on a noisy machine).
# Builds pl_eth_bench in a plain (unsanitized, optimised) tree of its own.
#
# Usage: bench/pl_eth/run_callgrind.sh [build-dir] [rounds] [headroom] [frame-len]
#   headroom 34: a frame from the IP stack with the driver's 18-byte request
#   (sent as is); 14: a TCP frame with timestamps (copied).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=${1:-$src/build-bench-pl_eth}
rounds=${2:-40}
headroom=${3:-34}
len=${4:-590}

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZARN_SANITIZE=OFF >/dev/null
cmake --build "$build" --target pl_eth_bench -j2 >/dev/null
# valgrind runs in a scratch directory: a relative build directory must not
# be looked up from there.
build=$(cd "$build" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
summary=$(cd "$out" && valgrind --tool=callgrind --instr-atstart=no \
	--callgrind-out-file="$out/cg.%p" "$build/bench/pl_eth/pl_eth_bench" "$rounds" "$headroom" "$len" 2>/dev/null)
echo "$summary"
tx_frames=$(sed -n 's/.*tx_frames=\([0-9]*\).*/\1/p' <<<"$summary")
uncopied=$(sed -n 's/.*uncopied=\([0-9]*\).*/\1/p' <<<"$summary")
rx_frames=$(sed -n 's/.*rx_frames=\([0-9]*\).*/\1/p' <<<"$summary")
route_ops=$(sed -n 's/.*route_ops=\([0-9]*\).*/\1/p' <<<"$summary")
# The engine model's register emulation runs inside the driver's writel():
# it is the hardware, not the driver, and is shown apart.
model_ir() {
	callgrind_annotate --inclusive=yes "$1" 2>/dev/null |
		{ grep -F 'lambda(unsigned int, unsigned int)#2}>::_M_invoke' || true; } |
		head -1 | awk '{gsub(",", "", $1); print $1}'
}
for f in "$out"/cg.*; do
	part=$(sed -n 's/^desc: Trigger: Client Request: \(.*\)/\1/p' "$f")
	ir=$(sed -n "s/^totals: \\([0-9]*\\).*/\\1/p" "$f")
	model=$(model_ir "$f")
	model=${model:-0}
	case "$part" in
	tx) n=$tx_frames; name="transmit" ;;
	rx) n=$rx_frames; name="receive " ;;
	route_flood) n=$route_ops; name="route, store for a new address (full table)" ;;
	route_store) n=$route_ops; name="route, store for a station in use" ;;
	route_lookup) n=$route_ops; name="route, lookup of a station in use" ;;
	route_miss) n=$route_ops; name="route, lookup of an unknown address" ;;
	*) continue ;;
	esac
	case "$part" in
	route_*)
		echo "$name: $((ir / n)) instructions per call ($ir for $n calls)"
		continue ;;
	esac
	echo "$name: $((ir / n)) instructions per frame ($ir for $n frames); without the engine model's registers: $(((ir - model) / n))"
done
echo "transmit: $uncopied of $tx_frames frames sent without a copy ($((100 * uncopied / tx_frames))%)"
