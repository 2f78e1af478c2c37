"""The report in a real browser: headless Chromium opens the report of a
healthy and of a faulty run of the real self-test on the simulated radio.
The page must load without console errors, hold one plot per group with the
points, limit segments and failure marks the results file calls for (read
from the browser's DOM), and its screenshot must not be blank.

The summary page of a production run (several units, one of them failing)
is checked the same way: its yield, one distribution and one capability plot
per group and channel, and the marks below Cpk 1.33 against the ones worked
out here from the results files.

With ZARN_REPORT_SCREENSHOT_DIR set, the screenshots are kept there as
report-healthy.png, report-faulty.png and report-summary.png (the pictures in
the README):

    ZARN_REPORT_SCREENSHOT_DIR=$PWD/docs ctest --test-dir build-test -R '^rf_bist_report\.browser$'
"""
import html.parser
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report_runs  # noqa: E402

CHROMIUM = os.environ.get("ZARN_CHROMIUM", "/usr/bin/chromium")
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--hide-scrollbars", "--window-size=1000,1400"]
SAVE_DIR = os.environ.get("ZARN_REPORT_SCREENSHOT_DIR")


def chromium(args, workdir):
    profile = tempfile.mkdtemp(dir=workdir)
    return subprocess.run([CHROMIUM, *FLAGS, "--user-data-dir=" + profile, *args],
                          capture_output=True, text=True, timeout=90)


class Dom(html.parser.HTMLParser):
    """Counts the parts of each plot: <svg class="plot"> and its elements."""

    def __init__(self):
        super().__init__()
        self.plots = []
        self.in_plot = False

    def handle_starttag(self, tag, attrs):
        cls = (dict(attrs).get("class") or "").split()
        if tag == "svg" and "plot" in cls:
            self.plots.append({"name": dict(attrs).get("aria-label"), "points": 0, "segments": 0, "fails": 0})
            self.in_plot = True
        elif self.in_plot and tag == "circle" and "pt" in cls:
            self.plots[-1]["points"] += 1
        elif self.in_plot and tag == "circle" and "fail" in cls:
            self.plots[-1]["fails"] += 1
        elif self.in_plot and tag == "line" and "limit" in cls:
            self.plots[-1]["segments"] += 1

    def handle_endtag(self, tag):
        if tag == "svg":
            self.in_plot = False


class SummaryDom(html.parser.HTMLParser):
    """The parts of a summary page: the yield, and per plot its label and
    the counts of its bands, median lines and marks below Cpk 1.33."""

    def __init__(self):
        super().__init__()
        self.yield_ = None
        self.plots = []
        self.current = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        cls = (a.get("class") or "").split()
        if tag == "p" and "yield" in cls:
            self.yield_ = (int(a["data-passed"]), int(a["data-judged"]))
        elif tag == "svg" and ("dist" in cls or "cpkplot" in cls):
            self.current = {"kind": cls[0], "name": a.get("aria-label"), "range": 0, "iqr": 0, "median": 0,
                            "limits": 0, "low": 0, "cpk": 0}
            self.plots.append(self.current)
        elif self.current is not None:
            for part in ("range", "iqr", "median", "low"):
                if part in cls:
                    self.current[part] += 1
            if tag == "line" and "limit" in cls:
                self.current["limits"] += 1
            if tag == "polyline" and "cpk" in cls:
                self.current["cpk"] += 1

    def handle_endtag(self, tag):
        if tag == "svg":
            self.current = None


def png_colours(path, limit=2):
    """The distinct pixel values of an 8-bit RGB/RGBA PNG, up to limit."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert depth == 8 and colour in (2, 6), "unexpected PNG format"
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    seen = set()
    for y in range(height):
        ftype = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 255
            elif ftype == 2:
                line[i] = (line[i] + b) & 255
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        for x in range(0, stride, bpp * 7):
            seen.add(bytes(line[x:x + bpp]))
        if len(seen) >= limit:
            return seen
        prev = line
    return seen


@unittest.skipUnless(os.access(CHROMIUM, os.X_OK), "chromium is not installed (%s)" % CHROMIUM)
class ReportInBrowser(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zarn-report-browser-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def check_page(self, kind, expect_status):
        results, status = report_runs.make_results(kind, self.dir)
        self.assertEqual(status, expect_status, "self-test exit status")
        page = os.path.join(self.dir, kind + ".html")
        r = report_runs.run_report(["-o", page, results])
        self.assertEqual(r.returncode, 0, r.stderr)
        url = "file://" + page

        shot = os.path.join(self.dir, kind + ".png")
        r = chromium(["--enable-logging=stderr", "--v=0", "--screenshot=" + shot, url], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        console = [l for l in r.stderr.splitlines() if ":CONSOLE" in l or "net::ERR" in l or "Not allowed to load" in l]
        self.assertEqual(console, [], "console messages while loading the page")
        self.assertGreaterEqual(len(png_colours(shot)), 2, "screenshot is all one colour")

        r = chromium(["--dump-dom", url], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        dom = Dom()
        dom.feed(r.stdout)
        unique = []
        for g in report_runs.groups(report_runs.load(results)):
            if g.get("NAME", "(unnamed)") not in [u.get("NAME", "(unnamed)") for u in unique]:
                unique.append(g)
        measured = [g for g in unique if report_runs.expected_plot(g)["points"]]
        self.assertEqual(len(dom.plots), len(measured), "one plot per measured group")
        for plot, group in zip(dom.plots, measured):
            with self.subTest(group=group.get("NAME")):
                self.assertEqual(plot["name"], group.get("NAME"))
                want = report_runs.expected_plot(group)
                self.assertEqual({k: plot[k] for k in want}, want)
        if SAVE_DIR:
            shutil.copy(shot, os.path.join(SAVE_DIR, "report-%s.png" % kind))
        return dom

    def test_healthy_unit(self):
        dom = self.check_page("healthy", 0)
        self.assertEqual(sum(p["fails"] for p in dom.plots), 0)

    def test_faulty_unit(self):
        dom = self.check_page("faulty", 1)
        self.assertGreater(sum(p["fails"] for p in dom.plots), 0)

    def test_summary_of_a_production_run(self):
        # Six healthy units (the simulated radio's noise differs with the
        # seed), one whose level droops 2 dB above 2 GHz (inside its limits)
        # and one whose level droops 8 dB there (below its lower limit): the
        # process is capable below 2 GHz and not above.
        run = os.path.join(self.dir, "run")
        os.makedirs(run)
        units = [("unit-%d" % i, "healthy", [], i + 1) for i in range(6)]
        units += [("unit-droop", "healthy", ["VELA_SIM_FAULTS=droop=2000000000:2"], 7),
                  ("unit-failed", "healthy", ["VELA_SIM_FAULTS=droop=2000000000:8"], 8)]
        statuses = {}
        for name, kind, faults, seed in units:
            extra, args = report_runs.RUNS[kind]
            report_runs.RUNS["_unit"] = ([*extra, *faults], args)
            _, statuses[name] = report_runs.make_results("_unit", run, name=name, seed=seed)
        del report_runs.RUNS["_unit"]
        self.assertEqual(statuses["unit-droop"], 0)
        self.assertNotEqual(statuses["unit-failed"], 0)
        page = os.path.join(self.dir, "summary.html")
        r = report_runs.run_report(["--summary", "-o", page, run])
        self.assertEqual(r.returncode, 0, r.stderr)
        url = "file://" + page

        shot = os.path.join(self.dir, "summary.png")
        r = chromium(["--enable-logging=stderr", "--v=0", "--screenshot=" + shot, url], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        console = [l for l in r.stderr.splitlines() if ":CONSOLE" in l or "net::ERR" in l or "Not allowed to load" in l]
        self.assertEqual(console, [], "console messages while loading the page")
        self.assertGreaterEqual(len(png_colours(shot)), 2, "screenshot is all one colour")

        r = chromium(["--dump-dom", url], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        dom = SummaryDom()
        dom.feed(r.stdout)
        passed = sum(1 for s in statuses.values() if s == 0)
        self.assertEqual(dom.yield_, (passed, len(units)))

        # One distribution and one capability plot per group and channel,
        # each with its bands, median and limits; the marks below 1.33 are
        # the ones worked out here from the files themselves.
        docs = [report_runs.load(os.path.join(run, name + ".json")) for name, _, _, _ in units]
        names = [g["NAME"] for g in report_runs.groups(docs[0])]
        dist = [p for p in dom.plots if p["kind"] == "dist"]
        cpk = [p for p in dom.plots if p["kind"] == "cpkplot"]
        self.assertEqual([p["name"] for p in dist], ["%s, channel %d" % (n, ch) for n in names for ch in (0, 1)])
        self.assertEqual([p["name"] for p in cpk], ["%s, channel %d, Cpk" % (n, ch) for n in names for ch in (0, 1)])
        for d, c in zip(dist, cpk):
            with self.subTest(plot=d["name"]):
                name, ch = d["name"].rsplit(", channel ", 1)
                self.assertEqual((d["range"], d["iqr"], d["median"]), (1, 1, 1))
                self.assertGreater(d["limits"], 0)
                self.assertEqual(c["cpk"], 2)
                low = [x for x in report_runs.capabilities(docs, name, int(ch)) if x[2] < 1.33]
                self.assertEqual(c["low"], len(low))
        self.assertGreater(sum(p["low"] for p in cpk), 0, "the run has points below Cpk 1.33")
        if SAVE_DIR:
            shutil.copy(shot, os.path.join(SAVE_DIR, "report-summary.png"))


if __name__ == "__main__":
    if SAVE_DIR:
        os.makedirs(SAVE_DIR, exist_ok=True)
    unittest.main(verbosity=2)
