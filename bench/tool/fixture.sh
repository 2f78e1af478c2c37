# Sourced by the tool benchmarks: a simulated unit fixture directory with the
# main register block, counters and the PL Ethernet driver's files.
#   make_fixture DIR
make_fixture() {
    local dir=$1
    mkdir -p "$dir/sys/class/uio/uio0" "$dir/dev" "$dir/etc" "$dir/sys/zarn_pl_eth"
    printf 'uio_vela020\n' > "$dir/sys/class/uio/uio0/name"
    python3 - "$dir/dev/uio0" <<'PY'
import struct, sys
regs = bytearray(1024)
for off, val in ((0x80, 1), (0x84, 2), (0x98, 3), (0x9c, 4)):
    regs[off:off + 4] = struct.pack('<I', val)
open(sys.argv[1], 'wb').write(regs)
PY
    printf '0x0000002a\n' > "$dir/sys/zarn_pl_eth/last_gateway_tag"
    printf '0x00000003\n' > "$dir/sys/zarn_pl_eth/last_gateway_ep"
    printf '0x00000005\n' > "$dir/sys/zarn_pl_eth/last_local_tag"
    printf '0x00000007\n' > "$dir/sys/zarn_pl_eth/last_gateway_addr"
}

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
