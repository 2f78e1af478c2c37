#!/usr/bin/env bash
# Times a full RF sweep of zarn_rf_bist on the simulated radio: 2 groups x 2
# receive channels x 50 frequencies = 200 measurement points, each of which
# must wait 1 ms for the radio to settle (200 ms in all). Reports:
#  - the sweep itself (sweep_time: sweepRf() timed inside one process, the
#    radio opened through SoapySDR as the program does) divided by those
#    200 ms: the figure for the target of at most 1.05;
#  - the whole program run from the shell, the same for a run with no points
#    (what starting the program costs: loading, radio open/close,
#    configuration), and the peak resident memory of one run.
#
#   bench/rf_bist_sweep/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail

build="${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
runs="${2:-15}"
prog="$build/rf_bist/zarn_rf_bist"
timer="$build/bench/rf_bist_sweep/rf_bist_sweep_time"
module="$(dirname "$(find "$build/testbed/vela_radio" -name libvela_radio_sim.so -print -quit)")"
[ -x "$prog" ] && [ -x "$timer" ] && [ -n "$module" ] || { echo "build zarn_rf_bist, rf_bist_sweep_time and vela_radio_sim in $build first" >&2; exit 1; }
if grep -q 'ZARN_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "warning: $build is a sanitized build; its timings say little" >&2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export SOAPY_SDR_PLUGIN_PATH="$module" SOAPY_SDR_ROOT="$work/empty-root"
mkdir -p "$SOAPY_SDR_ROOT"

# 50 frequencies from 500 MHz in 60 MHz steps; two LMS-loopback groups with
# limits a healthy unit meets, so every point of both groups is measured.
freqs=$(seq -s, 500000000 60000000 3440000000)
group() {
    printf '{"NAME": "%s", "TX": {"PAD": %d}, "RX": {"LB_LNA": 6, "TIA": 3},
      "THRESH_MIN": {"FREQS": [400000000, 4000000000], "DB": [-60, -60]},
      "THRESH_MAX": {"FREQS": [400000000, 4000000000], "DB": [-3, -3]}}' "$1" "$2"
}
printf '{"FREQS": [%s], "LB_LMS": [%s, %s]}\n' "$freqs" "$(group "bench A" 30)" "$(group "bench B" 20)" >"$work/full.json"
printf '{"FREQS": [], "LB_LMS": [%s, %s]}\n' "$(group "bench A" 30)" "$(group "bench B" 20)" >"$work/empty.json"

points=$(( 2 * 2 * $(tr ',' '\n' <<<"$freqs" | wc -l) ))
waits_ms=$points

median_ms() {
    local conf=$1 i t0 t1
    for ((i = 0; i < runs; i++)); do
        t0=$(date +%s%N)
        "$prog" -C "$conf" 2>/dev/null || { echo "run failed" >&2; exit 1; }
        t1=$(date +%s%N)
        echo $(( (t1 - t0) / 1000 ))
    done | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]/1000}'
}

"$prog" -C "$work/full.json" 2>/dev/null  # warm the caches once
full=$(median_ms "$work/full.json")
empty=$(median_ms "$work/empty.json")
peak_kb=$(/usr/bin/time -v "$prog" -C "$work/full.json" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')

echo "points measured:            $points (mandated waits: $waits_ms ms)"
"$timer" "$work/full.json" "$waits_ms" "$runs" 2>/dev/null
echo "whole program, median run:  $full ms   ratio to the waits: $(awk -v a="$full" -v b="$waits_ms" 'BEGIN {printf "%.3f", a/b}')"
echo "whole program, no points:   $empty ms (start-up, radio open/close, configuration)"
echo "difference of the two:      $(awk -v a="$full" -v b="$empty" 'BEGIN {printf "%.2f ms   ratio %.3f", a-b, (a-b)/'"$waits_ms"'}')"
echo "peak resident memory:       ${peak_kb} kB"
