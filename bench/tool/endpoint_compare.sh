#!/usr/bin/env bash
# Status endpoint and metrics endpoint throughput against what a transport
# allows, side by side in one run on one simulated unit, loopback only:
#   endpoint  zarn_tool -W (fresh registers, sysfs and JSON per request)
#   bare      a ZeroMQ stream socket with the same options answering fixed
#             bytes of the same size (bench_bare_stream_server)
#   nginx     nginx-light, one worker, access_log off, the same document as a
#             static file
#   metrics   zarn_tool --prometheus, GET /metrics (every value read afresh)
#   metr-ka   the same over kept-alive connections (as Prometheus scrapes)
# wrk: 1 thread, 10 connections, a new connection per request
# ("Connection: close") except metr-ka, the servers in turn for ROUNDS rounds.
# Prints requests/s of each, the ratios endpoint/bare, endpoint/nginx,
# bare/nginx and metrics/bare per round and for the best round of each, and
# the servers' CPU time per request (user + system, all its threads, from
# /proc).
#
#   bench/tool/endpoint_compare.sh BUILD_DIR [SECONDS] [ROUNDS]
# BUILD_DIR is a plain (not sanitized) build with bench_bare_stream_server
# built (cmake --build BUILD_DIR --target zarn_tool zarn_unit_run
# bench_bare_stream_server).
set -euo pipefail
build=${1:?usage: endpoint_compare.sh BUILD_DIR [SECONDS] [ROUNDS]}
secs=${2:-10}
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fixture.sh"

tool=$build/tool/zarn_tool
launcher=$build/testbed/unit/zarn_unit_run
bare=$build/bench/tool/bench_bare_stream_server
for f in "$tool" "$launcher" "$bare"; do
    [ -x "$f" ] || { echo "missing $f (build it first)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as www-data
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
    [ -f "$work/nginx.pid" ] && kill -QUIT "$(cat "$work/nginx.pid")" 2>/dev/null || true
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

make_fixture "$work/unit"
doc=$("$launcher" "$work/unit" "$tool" -j 2>/dev/null)
header=$'HTTP/1.1 200 OK\nContent-Type: application/json; charset=utf-8\n\n'
printf '%s%s' "$header" "$doc" > "$work/reply"
mkdir -p "$work/www"
printf '%s' "$doc" > "$work/www/status.json"

p_end=$(free_port); p_bare=$(free_port); p_ngx=$(free_port); p_met=$(free_port)
"$launcher" "$work/unit" "$tool" -W "tcp://127.0.0.1:$p_end" >"$work/end.out" 2>"$work/end.err" &
pids+=($!); pid_end=$!
"$launcher" "$work/unit" "$tool" --prometheus "tcp://127.0.0.1:$p_met" >"$work/met.out" 2>"$work/met.err" &
pids+=($!); pid_met=$!
"$bare" "tcp://127.0.0.1:$p_bare" "$work/reply" >"$work/bare.out" 2>&1 &
pids+=($!); pid_bare=$!

cat > "$work/nginx.conf" <<NGX
worker_processes 1;
daemon on;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/tmp;
    proxy_temp_path $work/tmp;
    fastcgi_temp_path $work/tmp;
    uwsgi_temp_path $work/tmp;
    scgi_temp_path $work/tmp;
    server {
        listen 127.0.0.1:$p_ngx;
        root $work/www;
        default_type application/json;
    }
}
NGX
mkdir -p "$work/tmp"
"$nginx_bin" -c "$work/nginx.conf" -p "$work"

url_end="http://127.0.0.1:$p_end/"
url_bare="http://127.0.0.1:$p_bare/"
url_ngx="http://127.0.0.1:$p_ngx/status.json"
url_met="http://127.0.0.1:$p_met/metrics"
for u in "$url_end" "$url_bare" "$url_ngx" "$url_met"; do
    for _ in $(seq 100); do curl -s --max-time 1 "$u" >/dev/null 2>&1 && break; sleep 0.1; done
done
[ "$(curl -s "$url_end")" = "$doc" ] || { echo "endpoint does not answer the document" >&2; exit 1; }
[ "$(curl -s "$url_bare")" = "$doc" ] || { echo "bare server does not answer the document" >&2; exit 1; }
[ "$(curl -s "$url_ngx")" = "$doc" ] || { echo "nginx does not serve the document" >&2; exit 1; }
curl -s "$url_met" | grep -q '^zarn_fifo_packets_total{fifo="radio",direction="rx"} 1$' ||
    { echo "metrics endpoint does not answer the counters" >&2; exit 1; }
pid_ngx=$(pgrep -P "$(cat "$work/nginx.pid")" | head -1)

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# One wrk run: prints "REQ_PER_S CPU_US_PER_REQUEST" (a third argument
# "keep" keeps connections alive).
measure() {
    local url=$1 pid=$2 before after out reqs rps
    local close=(-H "Connection: close")
    [ "${3:-}" = keep ] && close=()
    before=$(cpu_ticks "$pid")
    out=$(wrk -t1 -c10 -d"${secs}s" "${close[@]}" "$url")
    after=$(cpu_ticks "$pid")
    reqs=$(awk '/requests in/ {print $1}' <<<"$out")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    awk -v r="$rps" -v n="$reqs" -v b="$before" -v a="$after" -v t="$ticks" \
        'BEGIN { printf "%.0f %.1f\n", r, (n > 0 ? (a - b) / t * 1e6 / n : 0) }'
}

echo "== endpoint vs. bare stream socket vs. nginx vs. metrics: wrk -t1 -c10 -d${secs}s, Connection: close (metr-ka: kept alive), $rounds rounds"
echo "== load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
best_end=0; best_bare=0; best_ngx=0; best_met=0; best_mka=0
printf '%-6s %10s %10s %10s %10s %10s %9s %9s %9s %9s %8s %8s %8s %8s %8s\n' round endpoint bare nginx metrics metr-ka \
    end/bare end/ngx bare/ngx met/bare us/r-e us/r-b us/r-n us/r-m us/r-mk
for r in $(seq "$rounds"); do
    read -r e ce < <(measure "$url_end" "$pid_end")
    read -r b cb < <(measure "$url_bare" "$pid_bare")
    read -r n cn < <(measure "$url_ngx" "$pid_ngx")
    read -r m cm < <(measure "$url_met" "$pid_met")
    read -r k ck < <(measure "$url_met" "$pid_met" keep)
    awk -v r="$r" -v e="$e" -v b="$b" -v n="$n" -v m="$m" -v k="$k" -v ce="$ce" -v cb="$cb" -v cn="$cn" -v cm="$cm" -v ck="$ck" \
        'BEGIN { printf "%-6s %10d %10d %10d %10d %10d %9.3f %9.3f %9.3f %9.3f %8.1f %8.1f %8.1f %8.1f %8.1f\n", r, e, b, n, m, k, e / b, e / n, b / n, m / b, ce, cb, cn, cm, ck }'
    [ "$e" -gt "$best_end" ] && best_end=$e
    [ "$b" -gt "$best_bare" ] && best_bare=$b
    [ "$n" -gt "$best_ngx" ] && best_ngx=$n
    [ "$m" -gt "$best_met" ] && best_met=$m
    [ "$k" -gt "$best_mka" ] && best_mka=$k
done
awk -v e="$best_end" -v b="$best_bare" -v n="$best_ngx" -v m="$best_met" -v k="$best_mka" \
    'BEGIN { printf "best   %10d %10d %10d %10d %10d %9.3f %9.3f %9.3f %9.3f\n", e, b, n, m, k, e / b, e / n, b / n, m / b }'
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$(curl -s "$url_end")" = "$doc" ] || { echo "FAIL: endpoint answer changed under load" >&2; exit 1; }
curl -s "$url_met" | grep -q '^zarn_fifo_packets_total{fifo="radio",direction="rx"} 1$' ||
    { echo "FAIL: metrics endpoint answer changed under load" >&2; exit 1; }
