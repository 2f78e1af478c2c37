// The summary page and the CSV of a production run. Plots carry classes
// ("dist" level distributions with "range", "iqr" and "median" parts and
// "limit" segments; "cpkplot" capability plots with "cpk lower"/"cpk upper"
// lines, the "cpkline" target and "low" marks on points below it) so that the
// page can be checked from its DOM.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "report_html.h"
#include "summary.h"
#include "svg_plot.h"

namespace bist_report {

using svg::c;
using svg::esc;
using svg::fmt;
using svg::num;

namespace {

// Turns a finished Summary into a self-contained HTML page and a CSV, without judging anything
// again. renderSummary writes the yield, the units needing a look and the group table, then calls
// groupSection for each test group, which adds a level plot and a capability plot per channel;
// attenuator steps get a short section of text. The helpers return ready HTML, so text from the
// files is escaped where it enters and the results are joined as they are. summaryCsv stands apart
// and lists the units without the page's caps, with its own quoting.
constexpr std::size_t kMaxListedNotes = 100;  // units needing a look, listed on the page
// The capability plot's legend spells these bounds out as text, so a change here needs one there.
constexpr double kCpkPlotMin = -2, kCpkPlotMax = 6;  // capability drawn within this

// Shortens first and escapes after, so max applies to the raw text and no HTML entity can be cut
// in half.
std::string text(const std::string &s, std::size_t max = 200)
{
    return esc(shortText(s, max));
}

// Anything but a pass or a fail, such as not judged or not measured, shares the neutral class.
const char *verdictClass(Verdict v)
{
    return v == Verdict::Fail ? "bad" : v == Verdict::Pass ? "ok" : "na";
}

// 47 of 50 gives "94.0 %". A whole of zero gives a dash instead of a division by zero, as for a
// group where no unit could be judged.
std::string percent(std::size_t part, std::size_t whole)
{
    return whole ? fmt("%.1f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole)) : "&mdash;";
}

// Returns markup, so the result must not be escaped again. A margin of exactly 0 counts as ok;
// only a negative one is marked bad.
std::string marginText(const std::optional<Margin> &m, bool upper)
{
    if (!m)
        return "&mdash;";
    const char *limit = upper ? "upper" : "lower";
    if (!std::isfinite(m->db))
        return fmt("level not finite (%s limit) at %s MHz, ch %d", limit, num(m->freq / 1e6, 1).c_str(), m->channel);
    return fmt("<span class=\"%s\">%+.2f dB</span> to the %s limit at %s MHz, ch %d", m->db < 0 ? "bad" : "ok",
               m->db, limit, num(m->freq / 1e6, 1).c_str(), m->channel);
}

// Infinities are real results here, from a spread of zero, and get a sign of their own; a dash
// means that there is no capability.
std::string cpkText(const std::optional<double> &v)
{
    if (!v)
        return "&mdash;";
    if (std::isinf(*v))
        return *v > 0 ? "&infin;" : "&minus;&infin;";
    return fmt("%.2f", *v);
}

// Draws the group's curves cut to the plotted frequencies. Segments are in Hz while the plot range
// is in MHz, hence the factor 1e6 each way; a segment outside the range yields no line.
std::string limitLines(const svg::Frame &fr, const GroupSummary &gs, const svg::Range &xr)
{
    std::string s;
    for (bool upper : {false, true}) {
        const LimitData &limit = upper ? gs.upper : gs.lower;
        if (!limit.usable)
            continue;
        for (const LimitSegment &seg : limit.segments)
            if (auto k = clipSegment(seg, xr.lo * 1e6, xr.hi * 1e6))
                s += std::string("<line class=\"limit ") + (upper ? "upper" : "lower") + "\" x1=\"" +
                     c(fr.px(k->f0 / 1e6)) + "\" y1=\"" + c(fr.py(k->db0)) + "\" x2=\"" + c(fr.px(k->f1 / 1e6)) +
                     "\" y2=\"" + c(fr.py(k->db1)) + "\"/>";
    }
    return s;
}

// Collects parallel vectors, one entry per point with a finite level; skipping a point must skip
// it in all of them.
std::string distributionPlot(const GroupSummary &gs, const ChannelDistribution &d)
{
    std::vector<double> freqs, lo, q1, q3, hi;
    std::vector<Level> median;
    svg::Range xr, yr;
    for (const FreqStats &p : d.points) {
        if (!p.n)
            continue;
        freqs.push_back(p.freq);
        lo.push_back(p.min);
        q1.push_back(p.q1);
        median.push_back(p.median);
        q3.push_back(p.q3);
        hi.push_back(p.max);
        xr.add(p.freq / 1e6);
        yr.add(p.min);
        yr.add(p.max);
        // The limits widen the level axis too, so a limit far from the measured levels still falls
        // inside the plot at the tested points.
        for (const auto &l : {p.lowerLimit, p.upperLimit})
            if (l)
                yr.add(*l);
    }
    // The range is empty exactly when no point had a finite level, and there is nothing to scale a
    // frame by.
    if (xr.empty())
        return "<p class=\"note\">No finite level measured on this channel.</p>\n";
    const svg::Frame fr = svg::makeFrame(xr, yr);
    std::string s = svg::svgOpen("dist", shortText(gs.key) + ", channel " + std::to_string(d.channel));
    s += svg::axes(fr, "frequency (MHz)", "level (dB)");
    // SVG paints in document order: the wide band first, the quartile band over it, then the
    // limits, and the median on top.
    s += svg::band(fr, freqs, lo, hi, "range");
    s += svg::band(fr, freqs, q1, q3, "iqr");
    s += limitLines(fr, gs, xr);
    s += svg::seriesLine(fr, freqs, median, "median", nullptr);
    s += "</svg>\n<ul class=\"legend\"><li><span class=\"sw range\"></span>minimum to maximum</li><li><span "
         "class=\"sw iqr\"></span>middle half (quartiles)</li><li><span class=\"sw median\"></span>median</li><li>"
         "<span class=\"sw lower\"></span>lower limit</li><li><span class=\"sw upper\"></span>upper limit</li></ul>\n";
    return s;
}

// Also turns the infinite capabilities of a zero spread into drawable values: +inf becomes 6 and
// -inf becomes -2.
double cpkPlotValue(double v)
{
    return std::clamp(v, kCpkPlotMin, kCpkPlotMax);
}

// Unlike the level plot this keeps every point and passes an empty Level where a side has no
// capability, so both lines share one frequency list.
std::string cpkPlot(const GroupSummary &gs, const ChannelDistribution &d)
{
    std::vector<double> freqs;
    std::vector<Level> lower, upper;
    svg::Range xr, yr;
    // Seeding the axis with 0 to 2 keeps the 1.33 target line in view even when all values lie far
    // above it.
    yr.add(0);
    yr.add(2);
    std::size_t low = 0, tested = 0;
    struct Low {
        const FreqStats *p;
        bool upper;
        double v;
    };
    // The marks below hold pointers into this vector, so it must be complete before they are
    // gathered and must not grow afterwards.
    std::vector<Low> lows;
    for (const FreqStats &p : d.points) {
        freqs.push_back(p.freq);
        lower.push_back(p.cpkLower ? Level(cpkPlotValue(*p.cpkLower)) : Level());
        upper.push_back(p.cpkUpper ? Level(cpkPlotValue(*p.cpkUpper)) : Level());
        for (bool up : {false, true}) {
            const std::optional<double> &v = up ? p.cpkUpper : p.cpkLower;
            if (!v)
                continue;
            ++tested;
            xr.add(p.freq / 1e6);
            yr.add(cpkPlotValue(*v));
            // Tests the true value, not the clamped one, so the counts and the worst figure do not
            // depend on the drawing range.
            if (*v < kCpkTarget) {
                ++low;
                lows.push_back({&p, up, *v});
            }
        }
    }
    if (tested == 0)
        return "<p class=\"note\">No capability: fewer than two finite levels at every point a limit tests.</p>\n";
    const svg::Frame fr = svg::makeFrame(xr, yr);
    std::string s = svg::svgOpen("cpkplot", shortText(gs.key) + ", channel " + std::to_string(d.channel) + ", Cpk");
    s += svg::axes(fr, "frequency (MHz)", "Cpk");
    s += "<line class=\"cpkline\" x1=\"" + c(fr.left()) + "\" y1=\"" + c(fr.py(kCpkTarget)) + "\" x2=\"" +
         c(fr.right()) + "\" y2=\"" + c(fr.py(kCpkTarget)) + "\"/>";
    s += svg::seriesLine(fr, freqs, lower, "cpk lower", nullptr);
    s += svg::seriesLine(fr, freqs, upper, "cpk upper", nullptr);
    // One mark per point below the target; per pixel column the worst when
    // the points outnumber the columns.
    std::map<long, const Low *> worstPerColumn;
    const bool reduce = svg::reduced(d.points.size());
    std::string marks;
    for (const Low &l : lows) {
        if (reduce) {
            // The key is the rounded pixel column and both limits share it. Points at x = 100.2
            // and 100.4 with Cpk 0.9 and 1.1 both fall into column 100, and only the 0.9 mark
            // stays.
            auto [it, fresh] = worstPerColumn.try_emplace(std::lround(fr.px(l.p->freq / 1e6)), &l);
            if (!fresh && l.v < it->second->v)
                it->second = &l;
            continue;
        }
        // Here the key is just a running number: the map's size grows with each entry, so no mark
        // displaces another.
        worstPerColumn.emplace(static_cast<long>(worstPerColumn.size()), &l);
    }
    // The circle sits at the clamped height, while its title gives the unclamped capability with
    // the mean and spread behind it.
    for (const auto &[col, l] : worstPerColumn)
        marks += "<circle class=\"low\" cx=\"" + c(fr.px(l->p->freq / 1e6)) + "\" cy=\"" +
                 c(fr.py(cpkPlotValue(l->v))) + "\" r=\"4\"><title>" +
                 fmt("Cpk %s %s at %s MHz: mean %s dB, sd %s dB, %zu units", l->upper ? "upper" : "lower",
                     cpkText(l->v).c_str(), num(l->p->freq / 1e6, 1).c_str(), num(l->p->mean).c_str(),
                     num(l->p->sd, 3).c_str(), l->p->n) +
                 "</title></circle>";
    s += marks + "</svg>\n";
    s += "<ul class=\"legend\"><li><span class=\"sw lower\"></span>Cpk to the lower limit</li><li><span class=\"sw "
         "upper\"></span>Cpk to the upper limit</li><li>dashed: 1.33</li><li>drawn within -2 to 6 (beyond: at the "
         "edge)</li></ul>\n";
    // Searched over all low values, not over the marks, so the reduction to pixel columns cannot
    // affect it.
    const Low *worst = nullptr;
    for (const Low &l : lows)
        if (!worst || l.v < worst->v)
            worst = &l;
    // Both figures count capabilities, not points: 10 points tested against two limits make 20.
    if (worst)
        s += fmt("<p class=\"bad\">%zu of %zu capabilities below 1.33; worst %s (%s limit) at %s MHz.</p>\n", low,
                 tested, cpkText(worst->v).c_str(), worst->upper ? "upper" : "lower",
                 num(worst->p->freq / 1e6, 1).c_str());
    else
        s += fmt("<p class=\"ok\">Every capability (%zu) at 1.33 or above.</p>\n", tested);
    return s;
}

// Needs the whole summary because a failing entry holds only an index into its units, from which
// the name is taken.
std::string groupSection(const Summary &sum, const GroupSummary &gs)
{
    std::string s = "<section class=\"group\">\n<h3>" + text(gs.key) + (gs.noBail ? " (no bail)" : "") + "</h3>\n";
    s += fmt("<p>%zu unit(s) tested, %zu judged, %zu passed: yield %s.</p>\n", gs.tested, gs.judged, gs.passed,
             percent(gs.passed, gs.judged).c_str());
    if (gs.limitsDiffer)
        s += "<p class=\"note\">The limit curves differ between units: the ones drawn and used for the capability "
             "are those of the first unit.</p>\n";
    if (!gs.failing.empty()) {
        s += "<table class=\"failing\"><tr><th>failed unit</th><th>worst margin</th></tr>\n";
        // finish has sorted the failures worst first, so the cut at kMaxListedUnits drops the
        // mildest ones.
        for (std::size_t i = 0; i < gs.failing.size() && i < kMaxListedUnits; ++i) {
            const FailingUnit &f = gs.failing[i];
            s += "<tr><td>" + text(sum.units[f.unit].unit) + "</td><td>" +
                 (f.note.empty() ? marginText(f.worst, f.upper) : text(f.note)) + "</td></tr>\n";
        }
        s += "</table>\n";
        if (gs.failing.size() > kMaxListedUnits)
            s += fmt("<p class=\"note\">and %zu more failed unit(s) (the CSV lists every unit).</p>\n",
                     gs.failing.size() - kMaxListedUnits);
    }
    for (const ChannelDistribution &d : gs.channels) {
        std::size_t units = 0, nonFinite = 0;
        for (const FreqStats &p : d.points) {
            // Units can differ in the points they measured, so the headline takes the highest
            // count at one frequency. Non-finite levels are included, as those units measured the
            // point too.
            units = std::max(units, p.n + p.nonFinite);
            nonFinite += p.nonFinite;
        }
        s += fmt("<h4>Channel %d: the level over %zu unit(s)</h4>\n", d.channel, units);
        if (nonFinite)
            s += fmt("<p class=\"note\">%zu level(s) were not finite (null in the files): they fail their limits "
                     "and are left out of the distribution and the capability.</p>\n",
                     nonFinite);
        if (d.offGrid)
            s += fmt("<p class=\"note\">%zu level(s) at frequencies the first unit did not measure are left "
                     "out.</p>\n",
                     d.offGrid);
        s += distributionPlot(gs, d) + cpkPlot(gs, d);
    }
    return s + "</section>\n";
}

} // namespace

std::string renderSummary(const Summary &sum, const std::string &generator)
{
    std::size_t failed = 0, notJudged = 0, unreadable = 0, disagree = 0, incomplete = 0;
    for (const UnitSummary &u : sum.units) {
        // An unreadable unit also carries the verdict NotJudged, so the error is tested first to
        // keep it out of that column.
        failed += u.error.empty() && u.verdict == Verdict::Fail;
        notJudged += u.error.empty() && u.verdict == Verdict::NotJudged;
        unreadable += !u.error.empty();
        // Disagreements and defects are counted whatever the verdict, so these two columns overlap
        // the others.
        disagree += !u.disagreements.empty();
        incomplete += !u.problems.empty();
    }
    std::string s = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<title>RF self-test summary</title>\n";
    s += kPageStyle;
    s += "</head><body>\n<h1>RF self-test summary</h1>\n";
    s += fmt("<p class=\"yield\" data-passed=\"%zu\" data-judged=\"%zu\">Yield: <b>%zu</b> of <b>%zu</b> units judged "
             "passed (<b>%s</b>).</p>\n",
             sum.passed, sum.judged, sum.passed, sum.judged, percent(sum.passed, sum.judged).c_str());
    s += fmt("<table class=\"counts\"><tr><th>results files</th><th>passed</th><th>failed</th><th>not judged</th>"
             "<th>unreadable</th><th>\"FAIL\" flags disagree</th><th>incomplete</th></tr><tr><td>%zu</td><td>%zu</td>"
             "<td>%zu</td><td>%zu</td><td>%zu</td><td>%zu</td><td>%zu</td></tr></table>\n",
             sum.units.size(), sum.passed, failed, notJudged, unreadable, disagree, incomplete);
    s += "<p>A unit passes when every group that counts passes (a no-bail group is judged but does not fail the "
         "unit, as in the self-test) and, for attenuator runs, every step above 700 MHz is within the tolerance. "
         "Units not judged (nothing measured, something that could not be judged) and unreadable files are not in "
         "the yield.</p>\n";
    // Every readable unit is either counted in inDistributions or left out by the bound, so a
    // smaller number means that some were left out.
    if (sum.inDistributions < sum.units.size() - unreadable)
        s += fmt("<p class=\"note\">The distributions hold the levels of the first %zu unit(s) only (a bound on "
                 "memory); every unit is judged.</p>\n",
                 sum.inDistributions);

    // Units needing a look.
    std::string rows;
    std::size_t listed = 0, more = 0;
    for (const UnitSummary &u : sum.units) {
        // Holds finished HTML: each part from a file goes through text() here, and the row below
        // inserts it unescaped. Only the first entry of each list is shown.
        std::string what;
        if (!u.error.empty())
            what = "unreadable: " + text(u.error, 400);
        else {
            if (!u.disagreements.empty())
                what += "<span class=\"disagree\">\"FAIL\" flags disagree: " + text(u.disagreements.front(), 300) +
                        (u.disagreements.size() > 1 ? fmt(" (and %zu more)", u.disagreements.size() - 1) : "") +
                        "</span> ";
            if (u.verdict == Verdict::NotJudged && !u.notJudged.empty())
                what += "not judged: " + text(u.notJudged.front(), 300) + " ";
            if (!u.problems.empty())
                what += "incomplete: " + text(u.problems.front(), 300);
        }
        // A unit that simply failed has nothing to explain here; it appears in the tables of the
        // groups it failed.
        if (what.empty())
            continue;
        // Past the cap the loop goes on only to count, so that the closing note can say how many
        // were dropped.
        if (listed == kMaxListedNotes) {
            ++more;
            continue;
        }
        ++listed;
        rows += "<tr><td>" + text(u.unit) + "</td><td class=\"v " +
                std::string(u.error.empty() ? verdictClass(u.verdict) : "na") + "\">" +
                (u.error.empty() ? verdictText(u.verdict) : "UNREADABLE") + "</td><td>" + what + "</td></tr>\n";
    }
    if (!rows.empty()) {
        s += "<h2>Units needing a look</h2>\n<table class=\"look\"><tr><th>unit</th><th>verdict</th><th>why</th></tr>\n" +
             rows + "</table>\n";
        if (more)
            s += fmt("<p class=\"note\">and %zu more (the CSV lists every unit).</p>\n", more);
    }

    s += "<h2>Groups</h2>\n<table class=\"groups\"><tr><th>group</th><th>units tested</th><th>judged</th>"
         "<th>passed</th><th>yield</th><th>failed</th></tr>\n";
    for (const GroupSummary &gs : sum.groups)
        s += "<tr><td>" + text(gs.key) + (gs.noBail ? " (no bail)" : "") + "</td><td>" + std::to_string(gs.tested) +
             "</td><td>" + std::to_string(gs.judged) + "</td><td>" + std::to_string(gs.passed) + "</td><td>" +
             percent(gs.passed, gs.judged) + "</td><td class=\"" + (gs.failing.empty() ? "ok" : "bad") + "\">" +
             std::to_string(gs.failing.size()) + "</td></tr>\n";
    s += "</table>\n<p>Per group and receive channel: the measured level over the units at each frequency (the band "
         "from minimum to maximum, the middle half between the quartiles, the median) against the limit curves, and "
         "the process capability at each point a limit tests: Cpk = (mean &minus; lower limit) / 3 sd and (upper "
         "limit &minus; mean) / 3 sd, with sd the standard deviation over the units. Below 1.33 the process is "
         "close to breaking the limit there, before units fail.</p>\n";
    // The attenuator entry has no channels or margins to plot, so its failures are listed with the
    // note that addUnit wrote.
    for (const GroupSummary &gs : sum.groups)
        if (!gs.attenuator)
            s += groupSection(sum, gs);
        else {
            s += "<section class=\"group\">\n<h3>Attenuator steps</h3>\n";
            s += fmt("<p>%zu attenuator run(s), %zu judged, %zu passed: yield %s.</p>\n", gs.tested, gs.judged,
                     gs.passed, percent(gs.passed, gs.judged).c_str());
            for (std::size_t i = 0; i < gs.failing.size() && i < kMaxListedUnits; ++i)
                s += "<p class=\"bad\">" + text(sum.units[gs.failing[i].unit].unit) + ": " +
                     text(gs.failing[i].note) + "</p>\n";
            if (gs.failing.size() > kMaxListedUnits)
                s += fmt("<p class=\"note\">and %zu more failed unit(s) (the CSV lists every unit).</p>\n",
                         gs.failing.size() - kMaxListedUnits);
            s += "</section>\n";
        }
    s += "<p class=\"foot\">" + esc(generator) + "</p>\n</body></html>\n";
    return s;
}

namespace {

// A CSV text field: on one line (control characters escaped as on the
// terminal), quoted when it holds a comma, a quote or a blank at either end,
// and kept from being read as a formula by a spreadsheet (a leading =, +, -
// or @ gets a leading apostrophe).
std::string csvText(const std::string &raw)
{
    // Escaping comes first, so a line break in a name can no longer split the record, and below
    // only commas, quotes and outer blanks call for quoting.
    std::string s = terminalText(raw, std::string::npos);
    // Added before the quoting, so the apostrophe ends up inside the quotes: =A1,B becomes
    // "'=A1,B".
    if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@'))
        s.insert(s.begin(), '\'');
    if (s.find_first_of(",\"") == std::string::npos && (s.empty() || (s.front() != ' ' && s.back() != ' ')))
        return s;
    std::string q = "\"";
    for (char ch : s) {
        // A quote inside a quoted field is doubled: a"b,c becomes "a""b,c".
        if (ch == '"')
            q += '"';
        q += ch;
    }
    return q + "\"";
}

// Always yields three fields, so the columns stay aligned. A non-finite margin leaves its own
// field empty but keeps frequency and channel; 17 digits let the frequency be read back exactly.
std::string csvMargin(const std::optional<Margin> &m)
{
    if (!m)
        return ",,";
    return (std::isfinite(m->db) ? fmt("%.3f", m->db) : std::string()) + "," + fmt("%.17g", m->freq) + "," +
           std::to_string(m->channel);
}

} // namespace

// Each record has the twelve columns of the header. A readable unit gets a line of its own with an
// empty group and the overall verdict, followed by one line per row.
std::string summaryCsv(const Summary &sum)
{
    std::string s = "unit,file,group,verdict,no_bail,lower_margin_db,lower_freq_hz,lower_channel,upper_margin_db,"
                    "upper_freq_hz,upper_channel,note\n";
    for (const UnitSummary &u : sum.units) {
        const std::string head = csvText(u.unit) + "," + csvText(u.path) + ",";
        if (!u.error.empty()) {
            // The run of commas leaves no_bail and the six margin columns empty, so the reason
            // lands in the note column; the unit line further down does the same.
            s += head + ",UNREADABLE,,,,,,,," + csvText(u.error) + "\n";
            continue;
        }
        std::string note;
        // Gives only the number of disagreements; the affected groups say so in their own notes
        // below.
        if (!u.disagreements.empty())
            note = std::to_string(u.disagreements.size()) + " \"FAIL\" flag(s) disagree";
        if (u.verdict == Verdict::NotJudged && !u.notJudged.empty())
            note += (note.empty() ? "" : "; ") + u.notJudged.front();
        if (!u.problems.empty())
            note += (note.empty() ? "" : "; ") + std::string("incomplete: ") + u.problems.front();
        s += head + "," + verdictText(u.verdict) + ",,,,,,,," + csvText(note) + "\n";
        for (const UnitRow &r : u.rows) {
            std::string rowNote = r.note;
            // csvMargin leaves a non-finite margin blank, so the note has to say why. The search
            // keeps the words from appearing twice when both limits are affected.
            for (const auto &m : r.worst)
                if (m && !std::isfinite(m->db) && rowNote.find("level not finite") == std::string::npos)
                    rowNote += std::string(rowNote.empty() ? "" : "; ") + "level not finite";
            s += head + csvText(r.group) + "," + verdictText(r.verdict) + "," + (r.noBail ? "1" : "0") + "," +
                 csvMargin(r.worst[0]) + "," + csvMargin(r.worst[1]) + "," + csvText(rowNote) + "\n";
        }
    }
    return s;
}

} // namespace bist_report
