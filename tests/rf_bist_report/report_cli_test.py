"""zarn_bist_report end to end: on results files the real zarn_rf_bist wrote
on the simulated radio (healthy and faulty units, an attenuator run), on
several files overlaid, and on bad input, which must end with a clear error,
the documented status and no half-written report.
"""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report_runs  # noqa: E402

ERR = "\x1b[31m<err> "
WARN = "\x1b[33m<warn> "


class Report(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zarn-report-cli-")
        cls.results = {}
        for kind, status in (("healthy", 0), ("faulty", 1), ("excess", 2), ("attn", 0), ("stuck_attn", 4)):
            path, got = report_runs.make_results(kind, cls.dir)
            assert got == status, "%s run of zarn_rf_bist ended with %d" % (kind, got)
            cls.results[kind] = path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def page(self, name):
        return os.path.join(self.dir, name)

    def report(self, *args):
        return report_runs.run_report(list(args))

    def read(self, path):
        with open(path) as f:
            return f.read()

    def write(self, name, text):
        path = self.page(name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_healthy_and_faulty_units(self):
        for kind, verdict, fails in (("healthy", "PASS", False), ("faulty", "FAIL", True), ("excess", "FAIL", True)):
            with self.subTest(kind=kind):
                out = self.page(kind + ".html")
                r = self.report("-o", out, self.results[kind])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("[ZARN] Report written to %s\n" % out, r.stderr)
                html = self.read(out)
                self.assertIn('">%s</td></tr>' % verdict, html)
                self.assertEqual('class="fail"' in html, fails)
                for outside in ("<script", "http:", "https:", "url("):
                    self.assertNotIn(outside, html)
                self.assertLess(len(html), 200_000)

    def test_bail_leaves_later_groups_unmeasured(self):
        # The excess-gain run bails at its first group: the others are shown
        # as not measured, which is normal for such a file.
        out = self.page("bail.html")
        r = self.report("-o", out, self.results["excess"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read(out).count(">NOT MEASURED"), 2 * 2)  # summary and header rows

    def test_overlay_of_two_files_has_a_legend(self):
        out = self.page("overlay.html")
        r = self.report("-o", out, "-i", self.results["healthy"], self.results["faulty"])
        self.assertEqual(r.returncode, 0, r.stderr)
        html = self.read(out)
        self.assertEqual(html.count('<svg class="plot"'), 3)  # matched by name
        self.assertIn("<li>", html)
        self.assertIn("healthy.json, channel 1</li>", html)
        self.assertIn("faulty.json, channel 0</li>", html)

    def test_attenuator_tolerance(self):
        out = self.page("attn.html")
        r = self.report("-o", out, self.results["attn"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(WARN + "%s is an attenuator run but no tolerance was given" % self.results["attn"], r.stderr)
        html = self.read(out)
        self.assertIn("Tolerance (ATTN_THRESH) not given", html)
        self.assertNotIn('class="band"', html)
        r = self.report("-o", out, "-t", "1.0", self.results["attn"])
        self.assertEqual(r.returncode, 0, r.stderr)
        html = self.read(out)
        self.assertEqual(html.count('<svg class="attn"'), 3)
        self.assertEqual(html.count('class="band"'), 9)
        self.assertIn("Tolerance (ATTN_THRESH): &plusmn;1.00 dB", html)
        self.assertIn('"v ok">PASS</td></tr>', html)
        self.assertNotIn('class="fail"', html)
        # A stuck attenuator passes every limit curve; only its steps fail.
        r = self.report("-o", out, "-t", "1.0", self.results["stuck_attn"])
        self.assertEqual(r.returncode, 0, r.stderr)
        html = self.read(out)
        self.assertIn(">FAIL (attenuator steps)</td>", html)
        self.assertIn('class="fail"', html)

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
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(ERR, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(self.read(out), "previous report\n")
                self.assertEqual([f for f in os.listdir(self.dir) if f.startswith(name + ".html.")], [])

    def test_partial_input_is_drawn_with_status_3(self):
        doc = report_runs.load(self.results["healthy"])
        cases = [
            ("short_array", lambda g: g.__setitem__("power 1", g["power 1"][:4]), "has 4 entries for 11", 22 - 7),
            ("null_levels", lambda g: g["power 0"].__setitem__(2, None), "1 null level", 21),
            ("text_level", lambda g: g["noise power 0"].__setitem__(0, "x"), "1 non-numeric level", 22),
            ("no_freqs", lambda g: g.pop("FREQS"), 'measured but has no "FREQS"', 0),
        ]
        for name, damage, message, points in cases:
            with self.subTest(name=name):
                broken = json.loads(json.dumps(doc))
                damage(broken[0])
                src = self.write(name + ".json", json.dumps(broken, indent=4))
                out = self.page(name + ".html")
                r = self.report("-o", out, src)
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn(ERR + src + ": group 0 ", r.stderr)
                self.assertIn(message, r.stderr)
                html = self.read(out)
                self.assertIn("INCOMPLETE INPUT", html)
                if points:  # the first group's plot holds the points that have a value
                    first = html.split('<svg class="plot"')[1].split("</svg>")[0]
                    self.assertEqual(first.count('class="pt"'), points)
                else:  # the group without frequencies has no plot, the others do
                    self.assertEqual(html.count('<svg class="plot"'), 2)

    def test_options(self):
        r = self.report("-h", "--bogus")
        self.assertEqual(r.returncode, 0)
        self.assertIn("    -t, --attn-thresh=<dB>: attenuator tolerance", r.stdout)
        self.assertIn("    -V, --version         : show version info\n", r.stdout)
        r = self.report("-V")
        self.assertEqual(r.returncode, 0)
        self.assertIn("[ZARN] Working Copy Rev: ", r.stderr)
        for args, status in ((["--bogus"], 1), ([], 1), (["-t", "abc", "x.json"], 1), (["-t", "-1", "x.json"], 1),
                             ([self.page("missing.json")], 2)):
            with self.subTest(args=args):
                r = self.report("-o", self.page("opt.html"), *args)
                self.assertEqual(r.returncode, status, r.stderr)
        self.assertFalse(os.path.exists(self.page("opt.html")))

    def test_unwritable_output(self):
        r = self.report("-o", self.page("no/such/dir/r.html"), self.results["healthy"])
        self.assertEqual(r.returncode, 2)
        self.assertIn(ERR + "Cannot write report", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
