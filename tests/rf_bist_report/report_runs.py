"""Results files of the real self-test on the simulated radio, and the report
program run on them: shared by the report's black-box and browser tests.

Paths come from the environment that ctest sets: ZARN_RF_BIST_BIN,
ZARN_BIST_REPORT_BIN, VELA_RADIO_SIM_MODULE_DIR, VELA_RADIO_SIM_EMPTY_ROOT,
ZARN_SHIPPED_CONFIG_DIR.
"""
import json
import os
import subprocess

RF_BIST = os.environ.get("ZARN_RF_BIST_BIN", "")
REPORT = os.environ.get("ZARN_BIST_REPORT_BIN", "")
CONFIG_DIR = os.environ.get("ZARN_SHIPPED_CONFIG_DIR", "")

# The simulated radio is deterministic (noise seed 1 by default): the same
# run gives the same results file every time.
RUNS = {
    "healthy": ([], ["-C", "bist_config.json"]),
    "faulty": (["VELA_SIM_FAULTS=dead_tx=1"], ["-C", "bist_config.json", "-q"]),
    "excess": (["VELA_SIM_FAULTS=excess=8"], ["-C", "bist_config.json", "-q", "-l", "internal"]),
    "attn": ([], ["-C", "bist_attn_config.json", "-a", "-l", "internal", "-q"]),
    "stuck_attn": (["VELA_SIM_FAULTS=stuck_attn=ATTN:-6"], ["-C", "bist_attn_config.json", "-a", "-l", "internal", "-q"]),
}


def radio_env(extra=()):
    env = dict(os.environ)
    env["SOAPY_SDR_PLUGIN_PATH"] = os.environ["VELA_RADIO_SIM_MODULE_DIR"]
    env["SOAPY_SDR_ROOT"] = os.environ["VELA_RADIO_SIM_EMPTY_ROOT"]
    env.pop("VELA_SIM_FAULTS", None)
    env.pop("VELA_SIM_SEED", None)
    for kv in extra:
        k, v = kv.split("=", 1)
        env[k] = v
    return env


def make_results(kind, directory, name=None, seed=None):
    """Runs zarn_rf_bist for one kind of unit (the file is name.json, kind by
    default; seed is the simulated radio's noise seed); returns (path, exit
    status)."""
    extra, args = RUNS[kind]
    if seed is not None:
        extra = [*extra, "VELA_SIM_SEED=%d" % seed]
    args = [os.path.join(CONFIG_DIR, a) if a.endswith(".json") else a for a in args]
    path = os.path.join(directory, (name or kind) + ".json")
    r = subprocess.run([RF_BIST, *args, "-o", path], env=radio_env(extra), capture_output=True, timeout=120)
    return path, r.returncode


def attn_thresh():
    """The attenuator tolerance of the shipped attenuator configuration."""
    return str(load(os.path.join(CONFIG_DIR, "bist_attn_config.json"))["ATTN_THRESH"])


def run_report(args, timeout=60):
    return subprocess.run([REPORT, *args], capture_output=True, text=True, timeout=timeout)


def load(path):
    with open(path) as f:
        return json.load(f)


def groups(doc):
    return list(doc.values()) if isinstance(doc, dict) else list(doc)


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def expected_plot(group):
    """What the plot of one group must hold, worked out from the results file
    itself: drawn points, limit segments within the measured frequencies, and
    points outside a limit (the self-test's walk: gaps and points below a
    segment untested, nothing after the last segment)."""
    freqs = group.get("FREQS", [])
    points = 0
    used = []
    levels = {}
    for ch in (0, 1):
        for key in ("power %d" % ch, "noise power %d" % ch):
            arr = group.get(key)
            if not isinstance(arr, list):
                continue
            for f, v in zip(freqs, arr):
                if is_num(v):
                    used.append(f)
                    if key.startswith("power"):
                        points += 1
        arr = group.get("power %d" % ch)
        if isinstance(arr, list):
            levels[ch] = arr
    segments = 0
    fails = 0
    # null is a level that was not finite on the unit: it fails every limit
    # that tests its point (and the plot marks it), as a number outside does.
    if used:
        lo, hi = min(used), max(used)
        for name, upper in (("THRESH_MIN", False), ("THRESH_MAX", True)):
            curve = group.get(name)
            if not curve:
                continue
            cf, cd = curve["FREQS"], curve["DB"]
            segs = [(cf[i], cf[i + 1], cd[i], cd[i + 1]) for i in range(0, len(cf) - 1, 2)]
            segments += sum(1 for s in segs if not (s[1] < lo or s[0] > hi))
            for arr in levels.values():
                k = 0
                for f, v in zip(freqs, arr):
                    while k < len(segs) and segs[k][1] < f:
                        k += 1
                    if k == len(segs):
                        break
                    f0, f1, d0, d1 = segs[k]
                    if f0 > f or f0 == f1 or not (is_num(v) or v is None):
                        continue
                    limit = ((f - f0) * d1) / (f1 - f0) + ((f1 - f) * d0) / (f1 - f0)
                    if v is None or ((v > limit) if upper else (v < limit)):
                        fails += 1
    return {"points": points, "segments": segments, "fails": fails}


def quantile(sorted_values, p):
    """Linear interpolation between the order statistics at (n - 1) p."""
    h = (len(sorted_values) - 1) * p
    lo = int(h)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (h - lo) * (sorted_values[hi] - sorted_values[lo])


def capabilities(docs, name, ch):
    """Cpk to the lower and upper limit at each frequency of group name,
    channel ch, over several results files (the first file's frequencies and
    limits), worked out here from the files: [(freq, side, cpk)]."""
    first = next(g for g in groups(docs[0]) if g.get("NAME") == name)
    freqs = first["FREQS"]
    out = []
    for key, upper in (("THRESH_MIN", False), ("THRESH_MAX", True)):
        curve = first.get(key)
        if not curve:
            continue
        cf, cd = curve["FREQS"], curve["DB"]
        segs = [(cf[i], cf[i + 1], cd[i], cd[i + 1]) for i in range(0, len(cf) - 1, 2)]
        k = 0
        for i, f in enumerate(freqs):
            while k < len(segs) and segs[k][1] < f:
                k += 1
            if k == len(segs):
                break
            f0, f1, d0, d1 = segs[k]
            if f0 > f or f0 == f1:
                continue
            limit = ((f - f0) * d1) / (f1 - f0) + ((f1 - f) * d0) / (f1 - f0)
            values = []
            for doc in docs:
                g = next((g for g in groups(doc) if g.get("NAME") == name), None)
                arr = g.get("power %d" % ch) if g else None
                if isinstance(arr, list) and g.get("FREQS") == freqs and is_num(arr[i]):
                    values.append(float(arr[i]))
            if len(values) < 2:
                continue
            mean = sum(values) / len(values)
            sd = (sum((v - mean) ** 2 for v in values) / (len(values) - 1)) ** 0.5
            dist = (limit - mean) if upper else (mean - limit)
            out.append((f, "upper" if upper else "lower",
                        (dist / (3 * sd)) if sd else (float("inf") if dist > 0 else float("-inf") if dist < 0 else 0.0)))
    return out
