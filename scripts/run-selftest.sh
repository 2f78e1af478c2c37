#!/usr/bin/env bash
# Runs the RF self-test programs on the simulated unit with the shipped test
# configurations, and shows what a pass and a fail look like.
#
#   scripts/run-selftest.sh [results-dir]
#
# Builds what it needs first (into build-selftest/ unless BUILD_DIR is set).
# The simulated radio is the "vela-arm" SoapySDR module from testbed/; the
# programs reach it through SoapySDR exactly as on the unit. When the script
# may use mount namespaces (root), the shipped configurations are placed at
# /etc/bist_config.json and /etc/bist_attn_config.json inside a private
# namespace, so the programs read their default paths as on the unit; the
# real /etc is never touched. Otherwise they are passed with -C.
#
# Exit status: 0 when the healthy unit passed every run and the faulty unit
# failed as it should.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build-selftest}"
results="${1:-$build/selftest-results}"

bold=$'\e[1m'
plain=$'\e[0m'
if [ ! -t 1 ]; then
    bold=""
    plain=""
fi

say() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }

# --- set-up -----------------------------------------------------------------
# On a fresh machine (as root) the Debian packages come first, only the
# self-test's group; the script is idempotent, so later runs skip it quickly.
if [ "$(id -u)" -eq 0 ]; then
    bash "$repo/scripts/install-deps.sh" selftest
fi

# --- build ------------------------------------------------------------------
targets=(zarn_rf_bist zarn_bb_check zarn_bist_report vela_radio_sim zarn_unit_run)
if [ ! -f "$build/CMakeCache.txt" ]; then
    say "Configuring the build in $build"
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
say "Building ${targets[*]}"
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)" >/dev/null

rf_bist="$build/rf_bist/zarn_rf_bist"
bb_check="$build/rf_bist/zarn_bb_check"
report="$build/rf_bist/report/zarn_bist_report"
launcher="$build/testbed/unit/zarn_unit_run"
module="$(dirname "$(find "$build/testbed/vela_radio" -name 'libvela_radio_sim.so' -print -quit)")"

# Only the simulated radio behind SoapySDR, nothing installed on this machine.
export SOAPY_SDR_PLUGIN_PATH="$module"
export SOAPY_SDR_ROOT="$build/selftest-empty-root"
mkdir -p "$SOAPY_SDR_ROOT" "$results"

# --- the unit's /etc --------------------------------------------------------
fixture="$(mktemp -d /tmp/zarn-selftest-unit.XXXXXX)"
trap 'rm -rf "$fixture"' EXIT
mkdir -p "$fixture/etc"
cp "$repo/rf_bist/config/bist_config.json" "$repo/rf_bist/config/bist_attn_config.json" "$fixture/etc/"

on_unit=()
conf_args=()
attn_conf_args=()
if "$launcher" "$fixture" /bin/true 2>/dev/null; then
    on_unit=("$launcher" "$fixture")
    where="the shipped configurations as the unit's /etc/bist_config.json and /etc/bist_attn_config.json"
else
    conf_args=(-C "$fixture/etc/bist_config.json")
    attn_conf_args=(-C "$fixture/etc/bist_attn_config.json")
    where="the shipped configurations given with -C (no mount namespace available here)"
fi

verdict() {
    local status=$1 what=""
    case $status in
    0) echo "PASS (exit status 0)"; return ;;
    8) what="stopped by an error, no verdict" ;;
    161) what="attenuator check needs the internal loopback" ;;
    255) what="bad option value" ;;
    *)
        (( status & 1 )) && what+="lower limit broken; "
        (( status & 2 )) && what+="upper limit broken; "
        (( status & 4 )) && what+="attenuator step out of tolerance above 700 MHz; "
        what="${what%; }"
        ;;
    esac
    echo "FAIL (exit status $status: $what)"
}

attn_thresh="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["ATTN_THRESH"])' \
    "$repo/rf_bist/config/bist_attn_config.json")"

failures=0
# run <expect pass|fail> <title> <results file> <env...> -- <program> <args...>
run() {
    local expect=$1 title=$2 out=$3
    shift 3
    local envs=()
    while [ "$1" != "--" ]; do envs+=("$1"); shift; done
    shift
    say "$title"
    local shown=("${envs[@]}" "$(basename "$1")" "${@:2}" -o "$out")
    echo "\$ ${shown[*]}"
    local status=0
    rm -f "$out"
    env "${envs[@]}" "${on_unit[@]}" "$@" -o "$out" || status=$?
    echo "${bold}$(basename "$1"): $(verdict "$status")${plain}"
    echo "   results file: $out"
    # The same results as a page: the attenuator runs with the tolerance of
    # their test configuration, which the results file does not hold.
    if [ -f "$out" ]; then
        local report_args=()
        if [[ " ${*:2} " == *" -a "* ]]; then
            report_args=(-t "$attn_thresh")
        fi
        local page="${out%.json}.html" report_status=0
        "$report" "${report_args[@]}" -o "$page" "$out" 2>/dev/null || report_status=$?
        if [ "$report_status" -eq 0 ]; then
            echo "   report:       $page"
        else
            echo "   report:       not written (zarn_bist_report exit status $report_status)"
            failures=$((failures + 1))
        fi
    fi
    if { [ "$expect" = pass ] && [ "$status" -ne 0 ]; } || { [ "$expect" = fail ] && [ "$status" -eq 0 ]; }; then
        echo "   (unexpected: this run should $expect)"
        failures=$((failures + 1))
    fi
}

say "Self-test on the simulated unit, with $where"

run pass "Healthy unit: RF sweep through the LMS loopback" "$results/rf_lms.json" \
    -- "$rf_bist" "${conf_args[@]}"
run pass "Healthy unit: RF sweep through the internal leakage path" "$results/rf_internal.json" \
    -- "$rf_bist" "${conf_args[@]}" -l internal
run pass "Healthy unit: RF sweep through the external loopback cable" "$results/rf_external.json" \
    -- "$rf_bist" "${conf_args[@]}" -l external
run pass "Healthy unit: baseband sweep (zarn_bb_check)" "$results/bb_lms.json" \
    -- "$bb_check" "${conf_args[@]}"
run pass "Healthy unit: attenuator check" "$results/attn.json" \
    -- "$rf_bist" "${attn_conf_args[@]}" -a -l internal

run fail "Faulty unit: transmit channel 1 dead (LMS loopback feeds receive channel 0 from it)" \
    "$results/fault_dead_tx.json" VELA_SIM_FAULTS=dead_tx=1 -- "$rf_bist" "${conf_args[@]}" -q
run fail "Faulty unit: 8 dB too much gain (upper limit: the test bails at the first group)" \
    "$results/fault_excess.json" VELA_SIM_FAULTS=excess=8 -- "$rf_bist" "${conf_args[@]}" -q -l internal
run fail "Faulty unit: transmit attenuator stuck at -6 dB" \
    "$results/fault_stuck_attn.json" VELA_SIM_FAULTS=stuck_attn=ATTN:-6 \
    -- "$rf_bist" "${attn_conf_args[@]}" -a -l internal -q

say "Done: results files in $results"
if [ "$failures" -ne 0 ]; then
    echo "$failures run(s) did not end as expected"
    exit 1
fi
