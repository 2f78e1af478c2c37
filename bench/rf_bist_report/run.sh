#!/usr/bin/env bash
# The report program on a production run and on its largest inputs.
#
#   bench/rf_bist_report/run.sh [BUILD_DIR] [RUNS]
#
# 1. zarn_bist_report --summary --csv over 1,000 results files of the
#    self-test's 200-point configuration (2 groups x 2 receive channels x 50
#    frequencies, as bench/rf_bist_sweep), and over 1,000 files of a larger
#    one (3 groups x 2 channels x 200 frequencies, 1,200 points);
# 2. the single report of the largest results files the program reads (just
#    under its 8 MiB bound): numbers written as compactly as JSON allows (2.1
#    million points), and 125,000 frequencies on two channels in the
#    self-test's own text form.
# For each: the median wall and CPU (user + system) time of RUNS runs, the
# peak resident memory (GNU time's maximum resident set size), the page's
# size and the CSV's. On a shared machine the CPU time is the steadier figure.
set -euo pipefail

build="${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
runs="${2:-5}"
report="$build/rf_bist/report/zarn_bist_report"
make_results="$build/bench/rf_bist_report/rf_bist_report_make_results"
[ -x "$report" ] && [ -x "$make_results" ] || { echo "build zarn_bist_report and rf_bist_report_make_results in $build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 1; }
if grep -q 'ZARN_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "warning: $build is a sanitized build; its figures say little" >&2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# measure <title> <args...>: median time, peak memory, output sizes.
measure() {
    local title=$1
    shift
    local times=() cpus=() rss=0 status=0
    for _ in $(seq "$runs"); do
        status=0
        /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$report" "$@" 2>"$work/err" >/dev/null || status=$?
        read -r t u s m < <(tail -n 1 "$work/time")
        times+=("$t")
        cpus+=("$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')")
        if (( m > rss )); then rss=$m; fi
    done
    local median cpu
    median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
    cpu=$(printf '%s\n' "${cpus[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
    local page csv=""
    page=$(stat -c %s "$work/page.html" 2>/dev/null || echo 0)
    [ -f "$work/units.csv" ] && csv=", CSV $(stat -c %s "$work/units.csv") bytes"
    printf '%-60s %6s s (CPU %5s s)  %7s kB peak  page %s bytes%s  (exit %d)\n' "$title" "$median" "$cpu" "$rss" \
        "$page" "$csv" "$status"
    rm -f "$work/page.html" "$work/units.csv"
}

mkdir -p "$work/run200" "$work/run1200"
"$make_results" "$work/run200" 1000 2 50 1
"$make_results" "$work/run1200" 1000 3 200 2
echo "results files: 1,000 x $(du -sh --apparent-size "$work/run200" | cut -f1) (200 points), 1,000 x $(du -sh --apparent-size "$work/run1200" | cut -f1) (1,200 points)"

measure "summary, 1,000 units x 200 points (2 groups x 2 ch x 50)" --summary -o "$work/page.html" --csv "$work/units.csv" "$work/run200"
measure "summary, 1,000 units x 1,200 points (3 groups x 2 ch x 200)" --summary -o "$work/page.html" --csv "$work/units.csv" "$work/run1200"

# The largest inputs: just under 8 MiB.
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
limit = 8 << 20
half = (limit - 200) // 4  # "1," twice per point: a frequency and a level
with open(work + "/compact.json", "w") as f:
    f.write('[{"NAME":"g","FREQS":[' + ",".join(["1"] * half) + '],"power 0":[' + ",".join(["1"] * half) + ']}]')
m = 125000
doc = [{"NAME": "big", "FREQS": [4e8 + 1000 * i for i in range(m)],
        "power 0": [-20.0 - (i % 7) / 10 for i in range(m)], "power 1": [-20.5 + (i % 3) / 10 for i in range(m)],
        "THRESH_MIN": {"FREQS": [4e8, 4e9], "DB": [-20.55, -20.55]}, "FAIL": True}]
with open(work + "/series.json", "w") as f:
    json.dump(doc, f, indent=4)
PY
echo "largest inputs: $(stat -c %s "$work/compact.json") bytes (compact), $(stat -c %s "$work/series.json") bytes (125,000 points x 2)"
measure "report, 8 MiB of compact numbers (2.1 M points)" -o "$work/page.html" "$work/compact.json"
measure "report, 125,000 frequencies x 2 channels" -o "$work/page.html" "$work/series.json"
