#!/usr/bin/env bash
# Size and memory figures of the build for the unit (armhf, run under
# qemu-user) next to a native x86-64 Release build, and the instructions of
# one tone measurement. Not part of the test command; run as root after
# scripts/armhf-binfmt.sh, nice'd if the machine is shared.
#
#   bench/armhf/figures.sh ARMHF_BUILD NATIVE_BUILD [sizes|sweep|endpoint|metrics|baseline|insns|module]...
#
# Both builds must be plain Release builds (no sanitizers) with, besides the
# six programs, vela_radio_sim, (native) zarn_unit_run and tone_count.
#
# How memory is measured under emulation: qemu-user maps the ARM program's
# whole address space into one 4 GB window of its own process, at
# QEMU_GUEST_BASE, which this script fixes. Everything inside the window is
# the ARM program (binary, libraries, heap, stacks, the simulated radio
# module); the emulator's binary, heap and translated code lie outside it.
# peak_rss.py samples /proc/PID/smaps every 5 ms and sums the resident pages
# inside the window (the guest's own peak RSS; qemu-user has no VmHWM of the
# guest). The native figure is sampled the same way and also read as VmHWM
# from /usr/bin/time. Time under emulation means nothing here; memory does.
#
# Instructions: qemu-user 7.2 as Debian ships it is static and has no
# -plugin option (and Debian ships no instruction-counting plugin), so ARM
# instructions are counted with qemu's own log: -singlestep makes every
# translated block one guest instruction and -d exec,nochain logs every block
# executed. tone_count runs the measurement A and B times; (count(B) -
# count(A)) / (B - A) is one measurement, start-up and the first call's lazy
# binding cancelling out. The same is done natively with valgrind's
# callgrind (x86-64 instructions) for comparison.
set -euo pipefail

arm=$(cd "${1:?usage: figures.sh ARMHF_BUILD NATIVE_BUILD [sizes|sweep|endpoint|metrics|baseline|insns|module]...}" && pwd)
nat=$(cd "${2:?usage: figures.sh ARMHF_BUILD NATIVE_BUILD [sizes|sweep|endpoint|metrics|baseline|insns|module]...}" && pwd)
shift 2
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(sizes sweep endpoint metrics baseline insns module)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tool/fixture.sh"
guest_base=0x100000000

for b in "$arm" "$nat"; do
    if grep -q 'ZARN_SANITIZE:BOOL=ON' "$b/CMakeCache.txt" 2>/dev/null; then
        echo "$b is a sanitized build: its figures say little" >&2
        exit 1
    fi
done
file -L "$arm/tool/zarn_tool" | grep -q 'ARM' || { echo "$arm/tool/zarn_tool is not an ARM program" >&2; exit 1; }

work=$(mktemp -d)
server=
cleanup() {
    [ -z "$server" ] || { kill -INT "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT

programs="rf_bist/zarn_rf_bist rf_bist/zarn_bb_check config_query/zarn_config_parse tool/zarn_tool gps/zarn_gps sim/zarn_sim"

sizes() {
    echo "== stripped size of each program (bytes)"
    printf '%-20s %10s %10s %8s\n' program armhf x86-64 ratio
    local p a n
    for p in $programs; do
        arm-linux-gnueabihf-strip -o "$work/a" "$arm/$p"
        strip -o "$work/n" "$nat/$p"
        a=$(stat -c %s "$work/a")
        n=$(stat -c %s "$work/n")
        printf '%-20s %10d %10d %8.2f\n' "$(basename "$p")" "$a" "$n" "$(awk -v a="$a" -v n="$n" 'BEGIN {print a / n}')"
    done
}

# sampler KIND PID: peak kB of the running program PID (guest window only
# for armhf).
sampler() {
    if [ "$1" = armhf ]; then
        python3 "$here/peak_rss.py" "$2" "$guest_base"
    else
        python3 "$here/peak_rss.py" "$2"
    fi
}

# The 200-point sweep of bench/rf_bist_sweep: 2 groups x 2 receive channels
# x 50 frequencies.
sweep_conf() {
    local freqs group
    freqs=$(seq -s, 500000000 60000000 3440000000)
    group() {
        printf '{"NAME": "%s", "TX": {"PAD": %d}, "RX": {"LB_LNA": 6, "TIA": 3},
          "THRESH_MIN": {"FREQS": [400000000, 4000000000], "DB": [-60, -60]},
          "THRESH_MAX": {"FREQS": [400000000, 4000000000], "DB": [-3, -3]}}' "$1" "$2"
    }
    printf '{"FREQS": [%s], "LB_LMS": [%s, %s]}\n' "$freqs" "$(group "bench A" 30)" "$(group "bench B" 20)"
}

# rf_bist KIND BUILD: "sampled_peak_kB whole_process_VmHWM_kB points"
rf_bist() {
    local kind=$1 b=$2 module pid peak hwm points
    module=$(dirname "$(find "$b/testbed/vela_radio" -name libvela_radio_sim.so -print -quit)")
    mkdir -p "$work/empty-root"
    # The child of /usr/bin/time stops itself before it becomes the program,
    # and goes on once the sampler has taken its first sample: a native sweep
    # is over in a fraction of a second, before a sampler started after it
    # would look.
    SOAPY_SDR_PLUGIN_PATH="$module" SOAPY_SDR_ROOT="$work/empty-root" QEMU_GUEST_BASE=$guest_base \
        /usr/bin/time -f '%M' -o "$work/time.$kind" \
        sh -c 'kill -STOP $$ && exec "$@"' sh \
        "$b/rf_bist/zarn_rf_bist" -C "$work/sweep.json" -o "$work/results.$kind.json" \
        >"$work/out.$kind" 2>"$work/err.$kind" &
    pid=$!
    local child= state=
    for _ in $(seq 500); do
        child=$(pgrep -P "$pid" | head -1 || true)
        [ -z "$child" ] || state=$(awk '{print $3}' "/proc/$child/stat" 2>/dev/null || true)
        [ "$state" != T ] || break
        sleep 0.01
    done
    [ "$state" = T ] || { echo "zarn_rf_bist ($kind) did not start" >&2; exit 1; }
    rm -f "$work/ready.$kind"
    PEAK_RSS_READY="$work/ready.$kind" sampler "$kind" "$child" >"$work/peak.$kind" &
    local spid=$!
    for _ in $(seq 500); do
        [ ! -e "$work/ready.$kind" ] || break
        sleep 0.01
    done
    kill -CONT "$child"
    wait "$spid"
    read -r peak _ _ <"$work/peak.$kind"
    wait "$pid" || { echo "zarn_rf_bist ($kind) failed:" >&2; tail -5 "$work/err.$kind" >&2; exit 1; }
    hwm=$(cat "$work/time.$kind")
    points=$(python3 -c 'import json,sys
d = json.load(open(sys.argv[1]))
print(sum(len(v) for g in d for k, v in g.items() if k.startswith("power ")))' \
        "$work/results.$kind.json" 2>/dev/null || echo "?")
    echo "$peak $hwm $points"
}

# tool_w KIND BUILD REQUESTS [MODE]: "sampled_peak_kB rss_after_kB answered"
# for zarn_tool -W (default) or, with MODE --prometheus, its metrics endpoint.
tool_w() {
    local kind=$1 b=$2 n=$3 mode=${4:--W} port url peak last answered path expect
    rm -rf "$work/unit.$kind" && make_fixture "$work/unit.$kind"
    port=$(free_port)
    if [ "$mode" = --prometheus ]; then
        path=/metrics expect=zarn_fifo_packets_total
    else
        path=/ expect='"gateway_tag"'
    fi
    url="http://127.0.0.1:$port$path"
    # The launcher execs the program: its pid is the server's.
    QEMU_GUEST_BASE=$guest_base "$nat/testbed/unit/zarn_unit_run" "$work/unit.$kind" \
        "$b/tool/zarn_tool" "$mode" "tcp://127.0.0.1:$port" >"$work/wout.$kind" 2>"$work/werr.$kind" &
    server=$!
    for _ in $(seq 300); do
        curl -s --max-time 1 "$url" >/dev/null 2>&1 && break
        sleep 0.1
    done
    rm -f "$work/stop"
    PEAK_RSS_STOP="$work/stop" sampler "$kind" "$server" >"$work/peak.$kind" &
    local spid=$!
    # Bounded: n requests or 20 minutes, whichever comes first; each answer
    # must be the status document (or the metrics text).
    answered=$(python3 - "$port" "$n" "$path" "$expect" <<'PY'
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
path, expect = sys.argv[3], sys.argv[4].encode()
deadline = time.time() + 1200
ok = 0
for _ in range(n):
    if time.time() > deadline:
        break
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: unit\r\nConnection: close\r\n\r\n")
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.close()
    if expect in got:
        ok += 1
print(ok)
PY
)
    touch "$work/stop"
    wait "$spid"
    read -r peak last _ <"$work/peak.$kind"
    kill -INT "$server"
    wait "$server" || true
    server=
    echo "$peak $last $answered"
}

sweep() {
    sweep_conf >"$work/sweep.json"
    echo "== zarn_rf_bist, 200-point sweep on the simulated radio: peak resident memory"
    local a n
    a=$(rf_bist armhf "$arm")
    n=$(rf_bist native "$nat")
    set -- $a; local ap=$1 ah=$2 apts=$3
    set -- $n; local np=$1 nh=$2 npts=$3
    printf '  armhf (guest window, sampled): %6d kB   (whole qemu-arm process VmHWM: %d kB; points measured: %s)\n' "$ap" "$ah" "$apts"
    printf '  x86-64 (sampled):              %6d kB   (VmHWM: %d kB; points measured: %s)\n' "$np" "$nh" "$npts"
    printf '  armhf - x86-64 (sampled):      %6d kB   (target: within 2048 kB)\n' $((ap - np))
}

endpoint() {
    echo "== zarn_tool -W after 10,000 requests on a simulated unit"
    local a n
    a=$(tool_w armhf "$arm" 10000)
    n=$(tool_w native "$nat" 10000)
    set -- $a; local tap=$1 tal=$2 tan=$3
    set -- $n; local tnp=$1 tnl=$2 tnn=$3
    printf '  armhf (guest window):  peak %6d kB, after the requests %6d kB (%s answered)\n' "$tap" "$tal" "$tan"
    printf '  x86-64:                peak %6d kB, after the requests %6d kB (%s answered)\n' "$tnp" "$tnl" "$tnn"
    printf '  armhf - x86-64 (peak): %6d kB   (target: within 2048 kB)\n' $((tap - tnp))
    echo "  libraries loaded: armhf $(readelf -d "$arm/tool/zarn_tool" | grep -c NEEDED) direct," \
        "x86-64 $(readelf -d "$nat/tool/zarn_tool" | grep -c NEEDED) direct" \
        "(armhf with metrics: $(readelf -d "$arm/tool/zarn_tool" | grep -c 'libmicrohttpd'), x86-64: $(readelf -d "$nat/tool/zarn_tool" | grep -c 'libmicrohttpd'))"
}

metrics() {
    echo "== zarn_tool --prometheus after 10,000 scrapes of /metrics on a simulated unit"
    local a n
    a=$(tool_w armhf "$arm" 10000 --prometheus)
    n=$(tool_w native "$nat" 10000 --prometheus)
    set -- $a; local tap=$1 tal=$2 tan=$3
    set -- $n; local tnp=$1 tnl=$2 tnn=$3
    printf '  armhf (guest window):  peak %6d kB, after the requests %6d kB (%s answered)\n' "$tap" "$tal" "$tan"
    printf '  x86-64:                peak %6d kB, after the requests %6d kB (%s answered)\n' "$tnp" "$tnl" "$tnn"
    printf '  armhf - x86-64 (peak): %6d kB   (target: within 2048 kB)\n' $((tap - tnp))
}

baseline() {
    echo "== baseline: an empty C program"
    printf 'int main(void) { return 0; }\n' >"$work/empty.c"
    arm-linux-gnueabihf-gcc -O2 -o "$work/empty-arm" "$work/empty.c"
    cc -O2 -o "$work/empty-native" "$work/empty.c"
    QEMU_GUEST_BASE=$guest_base /usr/bin/time -f '%M' -o "$work/time.empty" "$work/empty-arm"
    echo "  whole qemu-arm process VmHWM running it: $(cat "$work/time.empty") kB"
    /usr/bin/time -f '%M' -o "$work/time.empty" "$work/empty-native"
    echo "  x86-64 VmHWM: $(cat "$work/time.empty") kB"
}

# Instructions of a tone_count run with COUNT measurements; with a second
# argument FILE, also the instructions of each function into FILE ("count
# symbol" lines; code outside the program, such as libm's log10f, has no
# symbol in qemu's log and is counted as "(libraries)"). A third argument
# names the processor qemu emulates (default: its own, which has NEON).
arm_insns() {
    QEMU_GUEST_BASE=$guest_base QEMU_CPU=${3:-max} qemu-arm-static -singlestep -d exec,nochain \
        "$arm/bench/armhf/tone_count" "$1" 2>&1 >/dev/null |
        awk -v out="${2:-/dev/null}" '/^Trace/ {
                f = $NF
                if (f ~ /^\[/) f = "(libraries)"
                n[f]++
                t++
            }
            END {
                for (f in n) print n[f], f > out
                print t
            }'
}

# per_function LO_FILE HI_FILE RUNS: instructions of one measurement by
# function, largest first, from the per-function counts of two runs.
per_function() {
    awk -v runs="$3" 'NR == FNR {lo[$2] = $1; next}
        {d = ($1 - lo[$2]) / runs; if (d >= 1) printf "%d %s\n", d + 0.5, $2}' "$1" "$2" |
        sort -rn | c++filt | awk '{n = $1; $1 = ""; printf "    %7d %s\n", n, substr($0, 2)}'
}
native_insns() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$nat/bench/armhf/tone_count" "$1" 2>&1 >/dev/null |
        awk '/Collected :/ {print $NF}'
}

insns() {
    local lo=2 hi=12 a1 a2 s1 s2 n1 n2 per_arm per_scalar per_nat
    echo "== instructions of one tone measurement (1024 samples)"
    a1=$(arm_insns $lo "$work/functions.$lo")
    a2=$(arm_insns $hi "$work/functions.$hi")
    per_arm=$(( (a2 - a1) / (hi - lo) ))
    # The same program on an ARMv7 processor without NEON (Cortex-R5F:
    # VFPv3-D16, as Debian armhf assumes) runs the scalar kernels.
    s1=$(arm_insns $lo "$work/scalar.$lo" cortex-r5f)
    s2=$(arm_insns $hi "$work/scalar.$hi" cortex-r5f)
    per_scalar=$(( (s2 - s1) / (hi - lo) ))
    n1=$(native_insns $lo)
    n2=$(native_insns $hi)
    per_nat=$(( (n2 - n1) / (hi - lo) ))
    echo "  ARMv7 (Thumb-2), counted by qemu-arm: $per_arm instructions ($a1 for $lo runs, $a2 for $hi)"
    echo "  x86-64, counted by callgrind:         $per_nat instructions ($n1 for $lo runs, $n2 for $hi)"
    echo "  ARMv7 with NEON, by function:"
    per_function "$work/functions.$lo" "$work/functions.$hi" $((hi - lo))
    echo "  ARMv7 without NEON (scalar kernels), counted by qemu-arm -cpu cortex-r5f: $per_scalar instructions"
    per_function "$work/scalar.$lo" "$work/scalar.$hi" $((hi - lo))
    # A Cortex-A9 at 667 MHz: 1.5 ns a cycle. Its dual-issue core rarely
    # sustains more than one instruction a cycle on float code, and the
    # 1024 log10f calls and the FFT's loads keep it nearer 1.
    echo "  ARMv7 with NEON, by class of instruction (bench/armhf/insn_mix.py):"
    python3 "$here/insn_mix.py" "$arm/bench/armhf/tone_count"
    echo "  ARMv7 without NEON, by class of instruction:"
    python3 "$here/insn_mix.py" "$arm/bench/armhf/tone_count" cortex-r5f
    local label i
    for label in "with NEON:$per_arm" "without NEON:$per_scalar"; do
        i=${label##*:}
        echo "  ${label%:*}, at a fixed rate of instructions:"
        awk -v i="$i" 'BEGIN {
            for (ipc = 0.5; ipc <= 1.0; ipc += 0.5) {
                us = i / ipc / 667;
                printf "    on a 667 MHz Cortex-A9 at %.1f instructions a cycle: %.0f us = %.1f %% of the 1 ms settling wait\n", ipc, us, us / 10
            }
        }'
    done
}

# The kernel module built for the unit (Debian's armmp headers and the ARM
# modpost that scripts/kernel-build-check.sh caches) and for x86-64, debug
# information stripped as modules are installed (INSTALL_MOD_STRIP=1).
module_build() {
    local kdir=$1 out=$2
    shift 2
    mkdir -p "$out"
    cp "$here"/../../pl_eth/*.c "$here"/../../pl_eth/*.h "$here"/../../pl_eth/Kbuild \
        "$here"/../../pl_eth/Makefile "$out"/
    make -C "$kdir" M="$out" "$@" -j2 modules >"$out/build.log" 2>&1 ||
        { cat "$out/build.log" >&2; exit 1; }
}

module() {
    local cache=${ZARN_KBUILD_CACHE:-/var/cache/zarn-kbuild} arm_kdir nat_kdir a n t d b
    arm_kdir=$(ls -d "$cache"/armhf-*/usr/src/linux-headers-*-armmp 2>/dev/null | sort -V | tail -1)
    nat_kdir=$(ls -d /usr/src/linux-headers-6.1.*-amd64 2>/dev/null | sort -V | tail -1)
    [ -n "$arm_kdir" ] || { echo "no armhf kernel headers in $cache: run scripts/kernel-build-check.sh" >&2; exit 1; }
    echo "== zarn_pl_eth.ko, debug information stripped (text/data/bss and file, bytes)"
    module_build "$arm_kdir" "$work/ko-arm" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-
    arm-linux-gnueabihf-strip --strip-debug -o "$work/ko-arm.ko" "$work/ko-arm/zarn_pl_eth.ko"
    read -r t d b < <(arm-linux-gnueabihf-size "$work/ko-arm.ko" | awk 'NR == 2 {print $1, $2, $3}')
    a=$(stat -c %s "$work/ko-arm.ko")
    printf '  ARMv7 (%s): text %d, data %d, bss %d; file %d\n' "$(basename "$arm_kdir")" "$t" "$d" "$b" "$a"
    if [ -n "$nat_kdir" ]; then
        module_build "$nat_kdir" "$work/ko-nat"
        strip --strip-debug -o "$work/ko-nat.ko" "$work/ko-nat/zarn_pl_eth.ko"
        read -r t d b < <(size "$work/ko-nat.ko" | awk 'NR == 2 {print $1, $2, $3}')
        n=$(stat -c %s "$work/ko-nat.ko")
        printf '  x86-64 (%s): text %d, data %d, bss %d; file %d\n' "$(basename "$nat_kdir")" "$t" "$d" "$b" "$n"
    fi
}

for part in "${parts[@]}"; do
    case $part in
    sizes | sweep | endpoint | metrics | baseline | insns | module) "$part" ;;
    *) echo "unknown part: $part" >&2; exit 2 ;;
    esac
done
