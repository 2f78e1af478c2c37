"""zarn_bist_report end to end: on results files the real zarn_rf_bist wrote
on the simulated radio (healthy and faulty units, attenuator runs), on
several files overlaid, on a production run summed up, and on bad and
hostile input, which must end in a page or a clear error with the
documented status, in bounded time and memory, and never with a half-written
page or a replaced device node.
"""
import csv
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report_runs  # noqa: E402

ERR = "\x1b[31m<err> "
WARN = "\x1b[33m<warn> "

# Exit statuses of zarn_bist_report.
OK, USAGE, UNUSABLE, INCOMPLETE, DISAGREE, NOT_JUDGED = 0, 1, 2, 3, 4, 5


class Report(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zarn-report-cli-")
        cls.results = {}
        cls.status = {}
        for kind, status in (("healthy", 0), ("faulty", 1), ("excess", 2), ("attn", 0), ("stuck_attn", 4)):
            path, got = report_runs.make_results(kind, cls.dir)
            assert got == status, "%s run of zarn_rf_bist ended with %d" % (kind, got)
            cls.results[kind] = path
            cls.status[kind] = got

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def page(self, name):
        return os.path.join(self.dir, name)

    def report(self, *args, **kw):
        return report_runs.run_report(list(args), **kw)

    def read(self, path):
        with open(path) as f:
            return f.read()

    def write(self, name, text, mode="w"):
        path = self.page(name)
        with open(path, mode) as f:
            f.write(text)
        return path

    def csv_rows(self, path):
        with open(path, newline="") as f:
            return list(csv.DictReader(f))

    def test_healthy_and_faulty_units(self):
        for kind, verdict, fails in (("healthy", "PASS", False), ("faulty", "FAIL", True), ("excess", "FAIL", True)):
            with self.subTest(kind=kind):
                out = self.page(kind + ".html")
                r = self.report("-o", out, self.results[kind])
                self.assertEqual(r.returncode, OK, r.stderr)
                self.assertIn("[ZARN] Report written to %s\n" % out, r.stderr)
                html = self.read(out)
                self.assertIn('">%s</td></tr>' % verdict, html)
                self.assertEqual('class="fail"' in html, fails)
                for outside in ("<script", "http:", "https:", "url("):
                    self.assertNotIn(outside, html)
                self.assertLess(len(html), 200_000)

    def test_verdicts_match_the_self_test(self):
        # The report judges every group itself; on what the self-test wrote it
        # must come to the self-test's own verdict, group by group, and agree
        # with every "FAIL" flag (status 0).
        for kind in ("healthy", "faulty", "excess", "attn", "stuck_attn"):
            with self.subTest(kind=kind):
                table = self.page(kind + ".csv")
                extra = ["-t", report_runs.attn_thresh()] if "attn" in kind else []
                r = self.report("-o", self.page(kind + "-v.html"), "--csv", table, *extra, self.results[kind])
                self.assertEqual(r.returncode, OK, r.stderr)
                rows = self.csv_rows(table)
                unit = [row for row in rows if row["group"] == ""]
                self.assertEqual(len(unit), 1)
                self.assertEqual(unit[0]["verdict"], "PASS" if self.status[kind] == 0 else "FAIL")
                doc = report_runs.load(self.results[kind])
                flagged = {g["NAME"] for g in report_runs.groups(doc) if g.get("FAIL") is True}
                failed = {row["group"] for row in rows if row["verdict"] == "FAIL" and row["group"] and
                          row["group"] != "(attenuator steps)"}
                self.assertEqual(failed, flagged)
                measured = {g["NAME"] for g in report_runs.groups(doc) if "power 0" in g}
                self.assertEqual({row["group"] for row in rows if row["verdict"] in ("PASS", "FAIL") and
                                  row["group"] not in ("", "(attenuator steps)")}, measured)
                steps = [row for row in rows if row["group"] == "(attenuator steps)"]
                if "attn" in kind:
                    self.assertEqual(steps[0]["verdict"], "FAIL" if self.status[kind] & 4 else "PASS")
                else:
                    self.assertEqual(steps, [])

    def test_bail_leaves_later_groups_unmeasured(self):
        # The excess-gain run bails at its first group: the others are shown
        # as not measured, which is normal for such a file.
        out = self.page("bail.html")
        r = self.report("-o", out, self.results["excess"])
        self.assertEqual(r.returncode, OK, r.stderr)
        self.assertEqual(self.read(out).count(">NOT MEASURED"), 2 * 2)  # summary and header rows

    def test_overlay_of_two_files_has_a_legend(self):
        out = self.page("overlay.html")
        r = self.report("-o", out, "-i", self.results["healthy"], self.results["faulty"])
        self.assertEqual(r.returncode, OK, r.stderr)
        html = self.read(out)
        self.assertEqual(html.count('<svg class="plot"'), 3)  # matched by name
        self.assertIn("<li>", html)
        self.assertIn("healthy.json, channel 1</li>", html)
        self.assertIn("faulty.json, channel 0</li>", html)

    def test_attenuator_tolerance(self):
        # Without -t the steps of a stuck attenuator cannot be judged: never PASS.
        out = self.page("attn.html")
        for kind in ("attn", "stuck_attn"):
            r = self.report("-o", out, self.results[kind])
            self.assertEqual(r.returncode, NOT_JUDGED, r.stderr)
            self.assertIn(WARN + "%s: NOT JUDGED: attenuator steps not judged: no tolerance given" %
                          self.results[kind], r.stderr)
            html = self.read(out)
            self.assertIn("Tolerance (ATTN_THRESH) not given", html)
            files = html.split("</table>")[0]
            self.assertIn('"v na">NOT JUDGED</td></tr>', files)
            self.assertFalse("PASS" in files, files)
            self.assertFalse('class="band"' in html)
        r = self.report("-o", out, "-t", "1.0", self.results["attn"])
        self.assertEqual(r.returncode, OK, r.stderr)
        html = self.read(out)
        self.assertEqual(html.count('<svg class="attn"'), 3)
        self.assertEqual(html.count('class="band"'), 9)
        self.assertIn("Tolerance (ATTN_THRESH): &plusmn;1.00 dB", html)
        self.assertIn('"v ok">PASS</td></tr>', html)
        self.assertNotIn('class="fail"', html)
        # A stuck attenuator passes every limit curve; only its steps fail.
        r = self.report("-o", out, "-t", "1.0", self.results["stuck_attn"])
        self.assertEqual(r.returncode, OK, r.stderr)
        html = self.read(out)
        self.assertIn(">FAIL (attenuator steps)</td>", html)
        self.assertIn('class="fail"', html)

    def test_flags_that_disagree_with_the_levels(self):
        faulty = report_runs.load(self.results["faulty"])
        healthy = report_runs.load(self.results["healthy"])
        failing = next(i for i, g in enumerate(faulty) if g.get("FAIL") is True)

        def edited(doc, change):
            d = json.loads(json.dumps(doc))
            change(d)
            return json.dumps(d, indent=4)

        cases = [
            # The flag removed: the levels still fail, and the page says so.
            ("flag_removed", edited(faulty, lambda d: d[failing].pop("FAIL")), DISAGREE, "FAIL",
             'the file marks it passed, its levels give FAIL'),
            # A level that was not finite, as a self-test that passed NaN wrote it.
            ("null_level", edited(healthy, lambda d: d[0]["power 0"].__setitem__(2, None)), DISAGREE, "FAIL",
             'the file marks it passed, its levels give FAIL'),
            ("flag_on_a_pass", edited(healthy, lambda d: d[1].__setitem__("FAIL", True)), DISAGREE, "PASS",
             'the file marks it FAIL, its levels give PASS'),
            # The text "true" is no flag: a defect of the file, the verdict still computed.
            ("flag_as_text", edited(faulty, lambda d: d[failing].__setitem__("FAIL", "true")), INCOMPLETE, "FAIL",
             'has a "FAIL" that is not a boolean (string)'),
        ]
        for name, text, status, verdict, message in cases:
            with self.subTest(name=name):
                src = self.write(name + ".json", text)
                out = self.page(name + ".html")
                r = self.report("-o", out, src)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)
                files = self.read(out).split("</table>")[0]
                self.assertIn('">%s</td></tr>' % verdict, files)

    def test_nothing_judged_is_never_a_pass(self):
        cases = [
            ("empty_array", "[]", "no test group in the file"),
            ("empty_object", "{}", "no test group in the file"),
            ("unmeasured", '[{"NAME":"x"}]', 'group "x" not measured'),
            ("no_limits", '[{"NAME":"x","FREQS":[1e9],"power 0":[-30.0]}]', "no limit curve"),
            ("unreadable_limit", '[{"NAME":"x","FREQS":[1e9],"power 0":[-30.0],"THRESH_MIN":{"FREQS":[1]}}]',
             "THRESH_MIN cannot be read"),
        ]
        for name, text, message in cases:
            with self.subTest(name=name):
                src = self.write(name + ".json", text)
                out = self.page(name + ".html")
                r = self.report("-o", out, src)
                self.assertIn(r.returncode, (NOT_JUDGED, INCOMPLETE), r.stderr)
                self.assertIn(message, r.stderr)
                files = self.read(out).split("</table>")[0]
                self.assertIn('"v na">NOT JUDGED</td></tr>', files)
                self.assertFalse("PASS" in files, files)

    def test_hostile_files(self):
        # Files that hung the program, crashed it or blew up its memory. Each
        # ends in a page or a clear error with its status, within seconds.
        # Levels and a limit of 300 digits each overran a fixed text buffer
        # and cut a <title> and its <circle>; 1e308 made coordinates -nan.
        big_level = '[{"NAME":"g","FREQS":[1e9,2e9],"power 0":[-1e300,1e300],"FAIL":true,' \
                    '"THRESH_MIN":{"FREQS":[0,3e9],"DB":[1e290,1e290]}}]'
        overflow = '[{"NAME":"g","FREQS":[1e9,2e9],"power 0":[1e308,-1e308]}]'
        cases = [
            # Two levels one rounding step apart: the axis tick loop never ended.
            ("tick_loop", '[{"NAME":"g","FREQS":[1e9,2e9],"power 0":[-50.0,-50.00000000000001]}]', NOT_JUDGED,
             None),
            ("number_beyond_double", '[{"NAME":"g","FREQS":[1e400],"power 0":[-1.0]}]', UNUSABLE,
             "a number too large for a double"),
            ("deep_name", '[{"NAME":' + "[" * 100000 + "]" * 100000 + "}]", UNUSABLE,
             "nested deeper than 64 levels"),
            ("too_large", "[" + " " * (9 << 20) + "]", UNUSABLE, "larger than 8 MiB, more than any results file"),
            ("too_many_groups", "[" + ",".join(["{}"] * 1001) + "]", UNUSABLE, "1001 test groups"),
            ("extreme_levels", big_level, OK, None),
            ("overflowing_levels", overflow, NOT_JUDGED, None),
            ("nul_bytes", "\0" * 1000, UNUSABLE, "not a JSON document"),
        ]
        for name, text, status, message in cases:
            with self.subTest(name=name):
                src = self.write(name + ".json", text)
                out = self.page(name + ".html")
                r = self.report("-o", out, src, timeout=30)
                self.assertEqual(r.returncode, status, r.stderr)
                if message:
                    self.assertIn(ERR, r.stderr)
                    self.assertIn("%s.json: %s" % (name, message), r.stderr)
                    self.assertFalse(os.path.exists(out))
                else:
                    html = self.read(out)
                    self.assertEqual(html.count("<title>"), html.count("</title>"))
                    self.assertEqual(html.count("<circle"), html.count("</circle>"))
                    self.assertFalse("nan" in html)
        for device in ("/dev/zero", "/dev/urandom"):
            with self.subTest(device=device):
                r = self.report("-o", self.page("device.html"), device, timeout=30)
                self.assertEqual(r.returncode, UNUSABLE, r.stderr)
                self.assertIn(ERR + "Cannot read results file %s: larger than 8 MiB" % device, r.stderr)

    def test_large_series_give_a_small_page(self):
        # 200,000 points per channel (a file of about 5 MB): drawn reduced.
        n = 200_000
        group = {"NAME": "big", "FREQS": [4e8 + 1000 * i for i in range(n)],
                 "power 0": [-20.0 - (i % 7) / 10 for i in range(n)], "power 1": [-20.5] * n,
                 "THRESH_MIN": {"FREQS": [4e8, 4e9], "DB": [-20.55, -20.55]}, "FAIL": True}
        src = self.write("large.json", json.dumps([group]))
        out = self.page("large.html")
        r = self.report("-o", out, src, timeout=120)
        self.assertEqual(r.returncode, OK, r.stderr)
        html = self.read(out)
        self.assertLess(len(html), 300_000)
        self.assertIn("200000 points, drawn as their minimum and maximum per pixel column", html)
        self.assertIn('class="fail"', html)

    def test_terminal_sees_no_escape_sequences_from_a_file(self):
        doc = [{"NAME": "\x1b[2J\x1b[32mAll groups PASS\x1b[0m\r", "FREQS": [1e9], "power 0": [-30.0],
                "noise power 0": [1.0, 2.0]}]
        src = self.write("esc.json", json.dumps(doc))
        r = self.report("-o", self.page("esc.html"), src)
        self.assertEqual(r.returncode, INCOMPLETE, r.stderr)
        self.assertIn('"\\x1b[2J\\x1b[32mAll groups PASS\\x1b[0m\\x0d"', r.stderr)
        # Only the program's own colour codes reach the terminal.
        stripped = r.stderr
        for own in (ERR, WARN, "\x1b[0m"):
            stripped = stripped.replace(own, "")
        self.assertNotIn("\x1b", stripped)
        self.assertNotIn("\r", stripped)

    def test_bad_input_writes_nothing(self):
        good = self.read(self.results["healthy"])
        cases = [
            ("not_json", good[: len(good) // 2], "not a JSON document"),
            ("empty", "", "not a JSON document"),
            ("null_section", "null\n", "no section for the loopback mode"),
            ("text_root", '"x"\n', "not a test section"),
        ]
        for name, text, message in cases:
            with self.subTest(name=name):
                src = self.write(name + ".json", text)
                out = self.page(name + ".html")
                with open(out, "w") as f:
                    f.write("previous report\n")
                r = self.report("-o", out, self.results["healthy"], src)
                self.assertEqual(r.returncode, UNUSABLE, r.stderr)
                self.assertIn(ERR, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(self.read(out), "previous report\n")
                self.assertEqual([f for f in os.listdir(self.dir) if f.startswith(name + ".html.")], [])

    def test_partial_input_is_drawn_with_status_3(self):
        doc = report_runs.load(self.results["healthy"])
        # A defect where the limits test a point leaves the file NOT JUDGED; a
        # defect in a noise floor (which no limit tests) leaves the verdict.
        cases = [
            ("short_array", lambda g: g.__setitem__("power 1", g["power 1"][:4]), "has 4 entries for 11", 22 - 7,
             "NOT JUDGED"),
            ("text_level", lambda g: g["noise power 0"].__setitem__(0, "x"), "1 non-numeric level", 22, "PASS"),
            ("no_freqs", lambda g: g.pop("FREQS"), 'is measured but has no "FREQS"', 0, "NOT JUDGED"),
        ]
        for name, damage, message, points, verdict in cases:
            with self.subTest(name=name):
                broken = json.loads(json.dumps(doc))
                damage(broken[0])
                src = self.write(name + ".json", json.dumps(broken, indent=4))
                out = self.page(name + ".html")
                r = self.report("-o", out, src)
                self.assertEqual(r.returncode, INCOMPLETE, r.stderr)
                self.assertIn(ERR + src + ": group 0 ", r.stderr)
                self.assertIn(message, r.stderr)
                html = self.read(out)
                self.assertIn("Incomplete input", html)
                self.assertIn('">%s</td></tr>' % verdict, html.split("</table>")[0])
                if points:  # the first group's plot holds the points that have a value
                    first = html.split('<svg class="plot"')[1].split("</svg>")[0]
                    self.assertEqual(first.count('class="pt"'), points)
                else:  # the group without frequencies has no plot, the others do
                    self.assertEqual(html.count('<svg class="plot"'), 2)

    def test_output_targets(self):
        src = self.results["healthy"]
        # A new or existing regular file: replaced whole, with the mode a new file gets from the umask.
        out = self.page("mode.html")
        self.write("mode.html", "old\n")
        os.chmod(out, 0o600)
        old_mask = os.umask(0o027)
        try:
            r = self.report("-o", out, src)
        finally:
            os.umask(old_mask)
        self.assertEqual(r.returncode, OK, r.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o640)
        self.assertIn("<!DOCTYPE html>", self.read(out))
        # A symbolic link to a report: the file it names gets the page, the link stays.
        link = self.page("latest.html")
        os.symlink(out, link)
        self.write("mode.html", "old\n")
        r = self.report("-o", link, src)
        self.assertEqual(r.returncode, OK, r.stderr)
        self.assertTrue(os.path.islink(link))
        self.assertIn("<!DOCTYPE html>", self.read(out))
        # A directory or a block device is refused before anything is read.
        for target in (self.dir,) + (("/dev/loop0",) if os.path.exists("/dev/loop0") else ()):
            with self.subTest(target=target):
                r = self.report("-o", target, src)
                self.assertEqual(r.returncode, UNUSABLE, r.stderr)
                self.assertIn(ERR + "Cannot write %s: it is a" % target, r.stderr)
        # /dev/null (as root it used to be replaced by a file): written into, never replaced.
        before = os.stat("/dev/null")
        r = self.report("-o", "/dev/null", src)
        self.assertEqual(r.returncode, OK, r.stderr)
        after = os.stat("/dev/null")
        self.assertTrue(stat.S_ISCHR(after.st_mode))
        self.assertEqual((after.st_ino, after.st_rdev, after.st_mode), (before.st_ino, before.st_rdev, before.st_mode))
        self.assertEqual([f for f in os.listdir("/dev") if f.startswith("null.")], [])
        # /dev/stdout into a pipe: the page arrives on standard output.
        r = self.report("-o", "/dev/stdout", src)
        self.assertEqual(r.returncode, OK, r.stderr)
        self.assertTrue(r.stdout.startswith("<!DOCTYPE html>") and r.stdout.endswith("</html>\n"))
        # A named pipe: written into.
        fifo = self.page("pipe")
        os.mkfifo(fifo)
        got = []
        reader = threading.Thread(target=lambda: got.append(open(fifo).read()))
        reader.start()
        r = self.report("-o", fifo, src)
        reader.join(30)
        self.assertEqual(r.returncode, OK, r.stderr)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertTrue(got and got[0].endswith("</html>\n"))
        # A terminal: written into.
        master, slave = os.openpty()
        try:
            tty = os.ttyname(slave)
            chunks = []
            reader = threading.Thread(target=lambda: self._drain(master, chunks))
            reader.start()
            r = self.report("-o", tty, src)
            self.assertEqual(r.returncode, OK, r.stderr)
            os.close(slave)
            slave = None
            reader.join(30)
            self.assertIn(b"</html>", b"".join(chunks))
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)

    @staticmethod
    def _drain(fd, chunks):
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:
                return
            if not data:
                return
            chunks.append(data)

    def test_summary_of_a_production_run(self):
        run = os.path.join(self.dir, "run")
        os.makedirs(run)
        kinds = {"unit-%02d" % i: ("healthy", i + 1) for i in range(5)}
        kinds["unit-05"] = ("faulty", 1)
        statuses = {}
        for name, (kind, seed) in kinds.items():
            _, statuses[name] = report_runs.make_results(kind, run, name=name, seed=seed)
        self.write("run/notes.txt", "not a results file\n")
        table = self.page("run.csv")
        out = self.page("summary.html")
        r = self.report("--summary", "-o", out, "--csv", table, run)
        self.assertEqual(r.returncode, OK, r.stderr)
        self.assertIn("[ZARN] Summary written to %s\n" % out, r.stderr)
        html = self.read(out)
        passed = sum(1 for s in statuses.values() if s == 0)
        self.assertIn('data-passed="%d" data-judged="6"' % passed, html)
        self.assertLess(len(html), 1_000_000)
        for outside in ("<script", "http:", "https:", "url("):
            self.assertNotIn(outside, html)

        # The CSV read back: one line per unit, then one per group of it.
        rows = self.csv_rows(table)
        self.assertEqual(sorted({row["unit"] for row in rows}), sorted(kinds))
        for name, status in statuses.items():
            doc = report_runs.load(os.path.join(run, name + ".json"))
            mine = [row for row in rows if row["unit"] == name]
            self.assertEqual(mine[0]["group"], "")
            self.assertEqual(mine[0]["verdict"], "PASS" if status == 0 else "FAIL")
            self.assertEqual(mine[0]["file"], os.path.join(run, name + ".json"))
            self.assertEqual([row["group"] for row in mine[1:]], [g["NAME"] for g in doc])
            for row, g in zip(mine[1:], doc):
                self.assertEqual(row["verdict"] == "FAIL", g.get("FAIL") is True, (name, g["NAME"]))
                self.assertEqual(row["no_bail"], "1" if g.get("NO_BAIL") is True else "0")
                if row["lower_margin_db"]:
                    float(row["lower_margin_db"]), float(row["lower_freq_hz"]), int(row["lower_channel"])

        # An unreadable file is listed, not fatal, and counts as incomplete input.
        shutil.copy(self.results["healthy"], os.path.join(run, "unit-06.json"))
        self.write("run/unit-07.json", "{")
        r = self.report("--summary", "-o", out, "--csv", table, run)
        self.assertEqual(r.returncode, INCOMPLETE, r.stderr)
        self.assertIn(ERR + "unit-07.json: not a JSON document", r.stderr)
        html = self.read(out)
        self.assertIn('data-passed="%d" data-judged="7"' % (passed + 1), html)
        self.assertIn(">UNREADABLE</td>", html)
        self.assertEqual([row["verdict"] for row in self.csv_rows(table) if row["unit"] == "unit-07"], ["UNREADABLE"])

    def test_options(self):
        r = self.report("-h", "--bogus")
        self.assertEqual(r.returncode, OK)
        self.assertIn("    -t, --attn-thresh=<dB>: attenuator tolerance", r.stdout)
        self.assertIn("    -s, --summary         : one summary page of a production run", r.stdout)
        self.assertIn("    -c, --csv=<file>      : also write a CSV file", r.stdout)
        self.assertIn("    -V, --version         : show version info\n", r.stdout)
        r = self.report("-V")
        self.assertEqual(r.returncode, OK)
        self.assertIn("[ZARN] Working Copy Rev: ", r.stderr)
        same = self.page("same.html")
        empty = self.page("empty-dir")
        os.makedirs(empty, exist_ok=True)
        for args, status in ((["--bogus"], USAGE), ([], USAGE), (["-t", "abc", "x.json"], USAGE),
                             (["-t", "-1", "x.json"], USAGE), (["--csv", same, "-o", same, "x.json"], USAGE),
                             ([self.page("missing.json")], UNUSABLE), ([empty], UNUSABLE)):
            with self.subTest(args=args):
                r = self.report("-o", self.page("opt.html"), *args)
                self.assertEqual(r.returncode, status, r.stderr)
        self.assertFalse(os.path.exists(self.page("opt.html")))

    def test_unwritable_output(self):
        r = self.report("-o", self.page("no/such/dir/r.html"), self.results["healthy"])
        self.assertEqual(r.returncode, UNUSABLE)
        self.assertIn(ERR + "Cannot write report", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
