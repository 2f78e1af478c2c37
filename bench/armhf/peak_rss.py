#!/usr/bin/env python3
"""Peak resident memory of a running process, sampled from /proc/PID/smaps.

    peak_rss.py PID [GUEST_BASE]

With GUEST_BASE (a qemu-user process started with QEMU_GUEST_BASE), only the
mappings inside the guest's 4 GB address space are counted: the ARM
program's own binary, libraries, heap and stack, without the emulator's
binary, heap and translated code, which live outside it. Without it the
whole process counts. Samples every 5 ms until the process is gone (or, with
a file named by PEAK_RSS_STOP existing, until that file appears) and prints
"peak_kB last_kB samples" on stdout. With PEAK_RSS_READY, creates that file
once the first sample is taken, so a caller can hold the program until the
sampler watches it.
"""
import os
import sys
import time

pid = int(sys.argv[1])
base = int(sys.argv[2], 0) if len(sys.argv) > 2 else None
lo, hi = (base, base + (1 << 32)) if base is not None else (0, 1 << 64)
stop = os.environ.get("PEAK_RSS_STOP")
ready = os.environ.get("PEAK_RSS_READY")


def sample():
    total = 0
    inside = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            if line[0] in "0123456789abcdef" and "-" in line.split()[0]:
                start = int(line.split("-", 1)[0], 16)
                inside = lo <= start < hi
            elif inside and line.startswith("Rss:"):
                total += int(line.split()[1])
    return total


peak = last = samples = 0
while not (stop and os.path.exists(stop)):
    try:
        last = sample()
    except (FileNotFoundError, ProcessLookupError):
        break
    # A zombie has no mappings left: its exit is not a sample (nor is the
    # time before qemu has mapped the guest).
    if last == 0 and peak:
        break
    peak = max(peak, last)
    samples += 1
    if ready and samples == 1:
        open(ready, "w").close()
    time.sleep(0.005)
print(peak, last, samples)
