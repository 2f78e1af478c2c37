#!/usr/bin/env bash
# Load and soak of the status endpoint (zarn_tool -W) on the loopback
# interface only, bounded in time and count:
#   1. wrk, new connection per request (the server closes each), 4 clients
#   2. wrk with 100 concurrent clients
#   3. garbage bytes, 1 MB requests, 10,000 connect/close cycles
#   4. resident memory before and after 200,000 requests
# After every stage the endpoint must still answer a plain GET exactly.
#
#   bench/tool/endpoint_soak.sh BUILD_DIR [SECONDS_PER_WRK_RUN]
set -euo pipefail
build=${1:?usage: endpoint_soak.sh BUILD_DIR [SECONDS]}
secs=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fixture.sh"

tool=$build/tool/zarn_tool
launcher=$build/testbed/unit/zarn_unit_run
work=$(mktemp -d)
make_fixture "$work/unit"
port=$(free_port)
url="http://127.0.0.1:$port/"

"$launcher" "$work/unit" "$tool" -W "tcp://127.0.0.1:$port" >"$work/out" 2>"$work/err" &
pid=$!
cleanup() {
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

expected=$("$launcher" "$work/unit" "$tool" -j 2>/dev/null)
for _ in $(seq 100); do
    curl -s --max-time 1 "$url" >/dev/null 2>&1 && break
    sleep 0.1
done

rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$pid/status"; }
check() {
    local got
    got=$(curl -s --max-time 5 "$url")
    if [ "$got" != "$expected" ]; then
        echo "FAIL after $1: endpoint answered '$got'" >&2
        exit 1
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "FAIL after $1: server gone" >&2
        exit 1
    fi
    echo "ok after $1 (RSS $(rss))"
}

echo "== endpoint soak on $url (server pid $pid, RSS at start $(rss))"
check "start"

echo "== wrk: 2 threads, 4 connections, ${secs}s"
wrk -t2 -c4 -d"${secs}s" "$url" | sed -n '1,20p'
check "wrk 4 connections"

echo "== wrk: 2 threads, 100 connections, ${secs}s"
wrk -t2 -c100 -d"${secs}s" "$url" | sed -n '1,20p'
check "wrk 100 connections"

echo "== garbage, 1 MB requests, 10,000 connect/close cycles"
python3 - "$port" <<'PY'
import os, socket, sys, time
port = int(sys.argv[1])

def talk(data, read=True):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        if data:
            s.sendall(data)
        got = b""
        if read:
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                got += chunk
        return got
    finally:
        s.close()

t = time.time()
for _ in range(200):
    talk(os.urandom(1 + int.from_bytes(os.urandom(2), "little") % 4096))
print(f"200 garbage requests: {time.time() - t:.2f}s")

t = time.time()
for _ in range(20):
    try:
        r = talk(b"POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + os.urandom(1 << 20))
    except (BrokenPipeError, ConnectionResetError):
        r = b"(peer closed while sending)"
    assert r.startswith(b"HTTP/1.1 200 OK\n") or r == b"(peer closed while sending)", r[:80]
print(f"20 requests of 1 MB: {time.time() - t:.2f}s")

t = time.time()
for _ in range(10000):
    socket.create_connection(("127.0.0.1", port), timeout=10).close()
print(f"10000 connect/close cycles: {time.time() - t:.2f}s")
PY
sleep 1
check "garbage, 1 MB requests and connect/close cycles"

echo "== 200,000 requests, resident memory before and after"
before=$(rss)
# wrk runs for a fixed time, so it is repeated until 200,000 requests have
# been answered; the rate is the total over the time wrk ran.
total=0
elapsed=0
runs=0
while [ "$total" -lt 200000 ] && [ "$runs" -lt 60 ]; do
    runs=$((runs + 1))
    line=$(wrk -t2 -c8 -d20s "$url" | grep -E '^ +[0-9]+ requests in')
    n=$(echo "$line" | awk '{print $1 + 0}')
    [ "$n" -gt 0 ] || { echo "FAIL: wrk answered nothing: $line" >&2; exit 1; }
    t=$(echo "$line" | sed -E 's/.* in ([0-9.]+)(ms|s|m),.*/\1 \2/' |
        awk '{ if ($2 == "m") print $1 * 60; else if ($2 == "ms") print $1 / 1000; else print $1 }')
    total=$((total + n))
    elapsed=$(awk -v a="$elapsed" -v b="$t" 'BEGIN { print a + b }')
    echo "  $n requests in ${t}s (total $total, RSS $(rss))"
done
after=$(rss)
awk -v n="$total" -v t="$elapsed" 'BEGIN { printf "%d requests in %.1f s: %.0f requests/s\n", n, t, n / t }'
echo "RSS before: $before, after: $after"
check "200,000 requests"

kill -INT "$pid"
wait "$pid" || true
echo "== server output: $(tr '\n' '|' < "$work/out")"
echo "== zmq error lines on stderr: $(grep -c 'zmq error' "$work/err" || true)"
grep 'zmq error' "$work/err" | sort | uniq -c | head -5 || true
