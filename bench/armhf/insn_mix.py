#!/usr/bin/env python3
"""Instruction mix of one tone measurement on ARM, by class.

    insn_mix.py TONE_COUNT [QEMU_CPU]

Runs TONE_COUNT (an armhf build of bench/armhf/tone_count) 2 and 12 times
under qemu-arm with every instruction its own logged block (-singlestep
-d exec,nochain), maps the logged addresses onto the program's disassembly
and prints, for one measurement, how many instructions of each class ran.
The classes matter on the unit's Cortex-A9, whose NEON unit is 64 bits wide
(an operation on a q register takes two cycles) and whose VFP divide takes
about 10 to 15 cycles; a rough time model is printed from them.
"""
import collections
import os
import re
import subprocess
import sys


def run(binary, count, cpu):
    env = dict(os.environ, QEMU_GUEST_BASE="0x100000000", QEMU_CPU=cpu)
    p = subprocess.run(["qemu-arm-static", "-singlestep", "-d", "exec,nochain", binary, str(count)],
                       env=env, capture_output=True, text=True, check=True)
    pcs = collections.Counter()
    symbol = {}
    for line in p.stderr.splitlines():
        if not line.startswith("Trace"):
            continue
        fields = line.split()
        # "Trace 0: HOST [flags/PC/...] SYMBOL"
        pc = int(fields[3].strip("[]").split("/")[1], 16)
        pcs[pc] += 1
        if len(fields) > 4:
            symbol[pc] = fields[4]
    return pcs, symbol


def main():
    binary = sys.argv[1]
    cpu = sys.argv[2] if len(sys.argv) > 2 else "max"
    lo, hi = 2, 12
    c_lo, _ = run(binary, lo, cpu)
    c_hi, symbol = run(binary, hi, cpu)

    dis = subprocess.run(["arm-linux-gnueabihf-objdump", "-d", "--no-show-raw-insn", binary],
                         capture_output=True, text=True, check=True).stdout
    insn = {}
    start = {}
    for line in dis.splitlines():
        m = re.match(r"^([0-9a-f]+) <(.*)>:", line)
        if m:
            start[m.group(2)] = int(m.group(1), 16)
            continue
        m = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if m:
            insn[int(m.group(1), 16)] = (m.group(2), m.group(3))

    # Load address of the (position-independent) program: the lowest logged
    # address of each of its functions less the function's address.
    lowest = {}
    for pc, name in symbol.items():
        if name in start:
            lowest[name] = min(lowest.get(name, pc), pc)
    base = collections.Counter(pc - start[name] for name, pc in lowest.items()).most_common(1)[0][0]

    classes = collections.Counter()
    for pc in set(c_hi) | set(c_lo):
        n = (c_hi[pc] - c_lo[pc]) / (hi - lo)
        if n <= 0:
            continue
        op, args = insn.get(pc - base, ("", ""))
        if not op:
            kind = "outside the program (libraries)"
        elif op.startswith("vdiv") or op.startswith("vsqrt"):
            kind = "VFP divide"
        elif op.startswith(("vld", "vst")) and re.search(r"\bq\d+|d\d+-d\d+", args):
            kind = "NEON load/store of 2-4 d registers"
        elif op.startswith("v") and re.search(r"\bq\d+", args):
            kind = "NEON operation on q registers"
        elif op.startswith("v"):
            kind = "other VFP/NEON (s and d registers)"
        else:
            kind = "integer, load/store, branch"
        classes[kind] += n

    total = sum(classes.values())
    for kind, n in classes.most_common():
        print(f"    {n:8.0f} {kind}")
    print(f"    {total:8.0f} in all")
    # Cycles: 2 per q-register operation and per 2-4 register load/store,
    # 10 (low) or 15 (high) per divide, 1 for anything else; no overlap.
    wide = classes["NEON operation on q registers"] + classes["NEON load/store of 2-4 d registers"]
    div = classes["VFP divide"]
    rest = total - wide - div
    for label, per_div in (("low", 10), ("high", 15)):
        cycles = 2 * wide + per_div * div + rest
        us = cycles / 667
        print(f"    cycle model ({label}): {cycles:.0f} cycles = {us:.0f} us at 667 MHz"
              f" = {us / 10:.1f} % of the 1 ms settling wait")


if __name__ == "__main__":
    main()
