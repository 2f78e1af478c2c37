// The report page. Every plot is an inline <svg class="plot">; its parts
// carry classes ("pt" measured points, "fail" marks on points outside a
// limit, "limit lower"/"limit upper" curve segments, "noise" floors) so that
// the page can be checked from its DOM.

#include "report_html.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <map>

namespace bist_report {

namespace {

std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

std::string esc(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

const char *const kPalette[] = {"#1f77b4", "#2ca02c", "#9467bd", "#8c564b", "#17becf", "#bcbd22", "#7f7f7f",
                                "#e377c2"};
constexpr std::size_t kPaletteSize = sizeof kPalette / sizeof kPalette[0];

const char *seriesColour(std::size_t run, int ch)
{
    return kPalette[(run * 2 + static_cast<std::size_t>(ch)) % kPaletteSize];
}

const char *verdictOf(const GroupData &g)
{
    if (g.fail)
        return "FAIL";
    return g.measured ? "PASS" : "NOT MEASURED";
}

std::string marginText(const std::optional<Margin> &m)
{
    if (!m)
        return "&mdash;";
    return fmt("<span class=\"%s\">%+.2f dB</span> at %.1f MHz (ch %d)", m->db < 0 ? "bad" : "ok", m->db,
               m->freq / 1e6, m->channel);
}

// Plot geometry.
constexpr double kWidth = 760, kHeight = 330;
constexpr double kLeft = 58, kRight = 16, kTop = 14, kBottom = 40;

struct Frame {
    Axis x, y;  // x in MHz, y in dB
    double px(double mhz) const { return kLeft + (mhz - x.lo) / (x.hi - x.lo) * (kWidth - kLeft - kRight); }
    double py(double db) const { return kTop + (y.hi - db) / (y.hi - y.lo) * (kHeight - kTop - kBottom); }
};

std::string axes(const Frame &fr, const char *ylabel)
{
    std::string s;
    for (double v = fr.x.lo; v <= fr.x.hi + fr.x.step * 1e-6; v += fr.x.step) {
        s += fmt("<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", fr.px(v), kTop, fr.px(v),
                 kHeight - kBottom);
        s += fmt("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g</text>", fr.px(v), kHeight - kBottom + 14,
                 std::fabs(v) < fr.x.step * 1e-6 ? 0.0 : v);
    }
    for (double v = fr.y.lo; v <= fr.y.hi + fr.y.step * 1e-6; v += fr.y.step) {
        s += fmt("<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", kLeft, fr.py(v),
                 kWidth - kRight, fr.py(v));
        s += fmt("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%g</text>", kLeft - 4, fr.py(v) + 4,
                 std::fabs(v) < fr.y.step * 1e-6 ? 0.0 : v);
    }
    s += fmt("<rect class=\"frame\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>", kLeft, kTop,
             kWidth - kLeft - kRight, kHeight - kTop - kBottom);
    s += fmt("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">frequency (MHz)</text>",
             (kLeft + kWidth - kRight) / 2, kHeight - 6);
    s += fmt("<text transform=\"translate(14 %.1f) rotate(-90)\" text-anchor=\"middle\">%s</text>",
             (kTop + kHeight - kBottom) / 2, ylabel);
    return s;
}

// A polyline per run of consecutive points that have a value.
std::string polylines(const Frame &fr, const std::vector<double> &freqs, const std::vector<Level> &levels,
                      const char *cls, const char *colour)
{
    std::string s, pts;
    auto flush = [&] {
        if (!pts.empty())
            s += fmt("<polyline class=\"%s\" stroke=\"%s\" points=\"", cls, colour) + pts + "\"/>";
        pts.clear();
    };
    for (std::size_t i = 0; i < freqs.size() && i < levels.size(); ++i) {
        if (!levels[i]) {
            flush();
            continue;
        }
        pts += fmt("%s%.1f,%.1f", pts.empty() ? "" : " ", fr.px(freqs[i] / 1e6), fr.py(*levels[i]));
    }
    flush();
    return s;
}

struct Member {
    std::size_t run;
    const GroupData *group;
};

void widen(double &lo, double &hi, double v)
{
    if (!std::isfinite(v))
        return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
}

std::string groupPlot(const std::string &name, const std::vector<Member> &members,
                      const std::vector<RunResults> &runs)
{
    // The limit curves drawn are those of the first file that has the group:
    // overlaid runs of one configuration share them.
    const GroupData &first = *members.front().group;
    double fmin = std::numeric_limits<double>::infinity(), fmax = -fmin;
    double ymin = fmin, ymax = -fmin;
    for (const Member &m : members)
        for (int ch = 0; ch < 2; ++ch) {
            const ChannelData &c = m.group->channel[ch];
            if (!c.measured)
                continue;
            for (std::size_t i = 0; i < m.group->freqs.size(); ++i) {
                if (i < c.power.size() && c.power[i]) {
                    widen(fmin, fmax, m.group->freqs[i]);
                    widen(ymin, ymax, *c.power[i]);
                }
                if (i < c.noise.size() && c.noise[i]) {
                    widen(fmin, fmax, m.group->freqs[i]);
                    widen(ymin, ymax, *c.noise[i]);
                }
            }
        }
    std::vector<std::pair<const char *, LimitSegment>> segments;
    if (fmin <= fmax) {
        for (bool upper : {false, true}) {
            const LimitData &limit = upper ? first.upper : first.lower;
            if (!limit.usable)
                continue;
            for (const LimitSegment &seg : limit.segments)
                if (auto clipped = clipSegment(seg, fmin, fmax)) {
                    segments.push_back({upper ? "upper" : "lower", *clipped});
                    widen(ymin, ymax, clipped->db0);
                    widen(ymin, ymax, clipped->db1);
                }
        }
    }
    if (fmin > fmax)
        return "<p class=\"note\">Nothing measured in this group.</p>\n";

    Frame fr{niceAxis(fmin / 1e6, fmax / 1e6), niceAxis(ymin, ymax)};
    std::string s = fmt("<svg class=\"plot\" viewBox=\"0 0 %.0f %.0f\" width=\"%.0f\" height=\"%.0f\" "
                        "role=\"img\" aria-label=\"",
                        kWidth, kHeight, kWidth, kHeight) +
                    esc(name) + "\">";
    s += axes(fr, "level (dB)");
    for (const auto &[cls, seg] : segments)
        s += fmt("<line class=\"limit %s\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", cls,
                 fr.px(seg.f0 / 1e6), fr.py(seg.db0), fr.px(seg.f1 / 1e6), fr.py(seg.db1));
    for (const Member &m : members)
        for (int ch = 0; ch < 2; ++ch) {
            const ChannelData &c = m.group->channel[ch];
            if (c.measured)
                s += polylines(fr, m.group->freqs, c.noise, "noise", seriesColour(m.run, ch));
        }
    for (const Member &m : members)
        for (int ch = 0; ch < 2; ++ch) {
            const ChannelData &c = m.group->channel[ch];
            if (!c.measured)
                continue;
            const char *colour = seriesColour(m.run, ch);
            s += polylines(fr, m.group->freqs, c.power, "level", colour);
            for (std::size_t i = 0; i < m.group->freqs.size() && i < c.power.size(); ++i)
                if (c.power[i])
                    s += fmt("<circle class=\"pt\" cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\"><title>%s ch %d: "
                             "%.2f dB at %.1f MHz</title></circle>",
                             fr.px(m.group->freqs[i] / 1e6), fr.py(*c.power[i]), colour,
                             esc(runs[m.run].label).c_str(), ch, *c.power[i], m.group->freqs[i] / 1e6);
            const GroupData &own = *m.group;
            for (bool upper : {false, true}) {
                const LimitData &limit = upper ? first.upper : first.lower;
                if (!limit.usable)
                    continue;
                for (const PointCheck &p : checkPoints(limit.segments, own.freqs, c.power, upper))
                    if (p.fails)
                        s += fmt("<circle class=\"fail\" cx=\"%.1f\" cy=\"%.1f\" r=\"7\"><title>ch %d: %.2f dB "
                                 "%s the %s limit %.2f dB at %.1f MHz</title></circle>",
                                 fr.px(p.freq / 1e6), fr.py(p.level), ch, p.level, upper ? "above" : "below",
                                 upper ? "upper" : "lower", p.limit, p.freq / 1e6);
            }
        }
    s += "</svg>\n";
    return s;
}

std::string legend(const std::vector<Member> &members, const std::vector<RunResults> &runs)
{
    std::string s = "<ul class=\"legend\">";
    for (const Member &m : members)
        for (int ch = 0; ch < 2; ++ch)
            if (m.group->channel[ch].measured)
                s += fmt("<li><span class=\"sw\" style=\"background:%s\"></span>", seriesColour(m.run, ch)) +
                     esc(runs[m.run].label) + fmt(", channel %d</li>", ch);
    s += "<li><span class=\"sw lower\"></span>lower limit</li><li><span class=\"sw upper\"></span>upper "
         "limit</li><li><span class=\"sw noise\"></span>noise floor (dashed)</li><li><span class=\"sw "
         "failsw\"></span>outside a limit</li></ul>\n";
    return s;
}

std::string groupHeader(const std::string &name, const std::vector<Member> &members,
                        const std::vector<RunResults> &runs)
{
    std::string s = "<h3>" + esc(name) + "</h3>\n<table class=\"hdr\">";
    for (const Member &m : members) {
        const GroupData &g = *m.group;
        const char *v = verdictOf(g);
        s += "<tr><td>" + esc(runs[m.run].label) + "</td><td>type: " + esc(g.type.empty() ? "RF sweep" : g.type) +
             (g.grp.empty() ? "" : ", attenuator group " + esc(g.grp)) + "</td><td>TX gains: " +
             esc(g.txGains.empty() ? "none" : g.txGains) + "</td><td>RX gains: " +
             esc(g.rxGains.empty() ? "none" : g.rxGains) + "</td><td class=\"v " + std::string(v[0] == 'F' ? "bad" : v[0] == 'P' ? "ok" : "na") +
             "\">" + v + (g.noBail ? " (no bail)" : "") + "</td></tr>";
    }
    return s + "</table>\n";
}

std::string summary(const std::vector<RunResults> &runs)
{
    std::string s = "<table class=\"sum\"><tr><th>results file</th><th>group</th><th>channels</th>"
                    "<th>points</th><th>worst margin to lower limit</th><th>worst margin to upper limit</th>"
                    "<th>points outside</th><th>verdict</th></tr>\n";
    for (const RunResults &run : runs)
        for (const GroupData &g : run.groups) {
            std::string chans;
            std::size_t points = 0;
            for (int ch = 0; ch < 2; ++ch)
                if (g.channel[ch].measured) {
                    chans += chans.empty() ? std::to_string(ch) : ", " + std::to_string(ch);
                    points += static_cast<std::size_t>(
                        std::count_if(g.channel[ch].power.begin(), g.channel[ch].power.end(),
                                      [](const Level &l) { return l.has_value(); }));
                }
            const char *v = verdictOf(g);
            s += "<tr><td>" + esc(run.label) + "</td><td>" + esc(g.name) + "</td><td>" +
                 (chans.empty() ? "&mdash;" : chans) + "</td><td>" + std::to_string(points) + "</td><td>" +
                 marginText(worstMargin(g, false)) + "</td><td>" + marginText(worstMargin(g, true)) + "</td><td>" +
                 std::to_string(failingPoints(g)) + "</td><td class=\"v " +
                 (v[0] == 'F' ? "bad" : v[0] == 'P' ? "ok" : "na") + "\">" + v + "</td></tr>\n";
        }
    return s + "</table>\n";
}

std::string attnSection(const RunResults &run, const std::optional<double> &tolerance)
{
    const std::vector<AttnBlock> blocks = attnBlocks(run);
    if (blocks.empty())
        return "";
    std::string s = "<h2>Attenuator steps: " + esc(run.label) + "</h2>\n";
    if (tolerance)
        s += fmt("<p>Tolerance (ATTN_THRESH): &plusmn;%.2f dB. A step outside it above 700 MHz fails the unit; "
                 "at or below 700 MHz it is only reported.</p>\n",
                 *tolerance);
    else
        s += "<p class=\"note\">Tolerance (ATTN_THRESH) not given (it is in the test configuration, not in the "
             "results file; pass it with -t): the tolerance band is not drawn and steps are not judged.</p>\n";
    const char *const stepColour[] = {"#d62728", "#ff7f0e", "#1f77b4"};
    for (const AttnBlock &b : blocks) {
        double fmin = std::numeric_limits<double>::infinity(), fmax = -fmin, ymin = 6, ymax = 18;
        std::size_t outside = 0, outsideAbove = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (const AttnStep &st : b.steps[ch])
                for (std::size_t j = 0; j < st.difference.size(); ++j)
                    if (st.difference[j]) {
                        widen(fmin, fmax, b.freqs[j]);
                        widen(ymin, ymax, *st.difference[j]);
                        if (tolerance && attnFails(*st.difference[j], st.expected, *tolerance)) {
                            ++outside;
                            outsideAbove += b.freqs[j] > 7e8;
                        }
                    }
        s += "<h3>" + esc(b.label) + "</h3>\n";
        if (fmin > fmax) {
            s += "<p class=\"note\">Not measured on both channels in every step.</p>\n";
            continue;
        }
        if (tolerance) {
            ymin = std::min(ymin, 6 - *tolerance);
            ymax = std::max(ymax, 18 + *tolerance);
            s += fmt("<p>%zu comparison(s) outside the tolerance, %zu of them above 700 MHz: <span class=\"%s\">%s"
                     "</span></p>\n",
                     outside, outsideAbove, outsideAbove ? "bad" : "ok", outsideAbove ? "FAIL" : "PASS");
        }
        Frame fr{niceAxis(fmin / 1e6, fmax / 1e6), niceAxis(ymin, ymax)};
        s += fmt("<svg class=\"attn\" viewBox=\"0 0 %.0f %.0f\" width=\"%.0f\" height=\"%.0f\">", kWidth, kHeight,
                 kWidth, kHeight);
        s += axes(fr, "reference minus step (dB)");
        const double x0 = fr.px(fr.x.lo), x1 = fr.px(fr.x.hi);
        for (int n = 1; n <= 3; ++n) {
            const double expected = 6.0 * n;
            if (tolerance)
                s += fmt("<rect class=\"band\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>", x0,
                         fr.py(expected + *tolerance), x1 - x0,
                         fr.py(expected - *tolerance) - fr.py(expected + *tolerance));
            s += fmt("<line class=\"expected\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", x0,
                     fr.py(expected), x1, fr.py(expected));
        }
        for (int ch = 0; ch < 2; ++ch)
            for (const AttnStep &st : b.steps[ch]) {
                const char *colour = stepColour[st.step];
                s += polylines(fr, b.freqs, st.difference, ch ? "level ch1" : "level", colour);
                for (std::size_t j = 0; j < st.difference.size(); ++j) {
                    if (!st.difference[j])
                        continue;
                    const double d = *st.difference[j];
                    s += fmt(ch ? "<rect class=\"pt\" x=\"%.1f\" y=\"%.1f\" width=\"6\" height=\"6\" fill=\"%s\">"
                                : "<circle class=\"pt\" cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\">",
                             fr.px(b.freqs[j] / 1e6) - (ch ? 3 : 0), fr.py(d) - (ch ? 3 : 0), colour);
                    s += fmt("<title>channel %d, %.0f dB step: %.2f dB at %.1f MHz</title>%s", ch, -st.expected, d,
                             b.freqs[j] / 1e6, ch ? "</rect>" : "</circle>");
                    if (tolerance && attnFails(d, st.expected, *tolerance))
                        s += fmt("<circle class=\"fail\" cx=\"%.1f\" cy=\"%.1f\" r=\"7\"/>", fr.px(b.freqs[j] / 1e6),
                                 fr.py(d));
                }
            }
        s += "</svg>\n<ul class=\"legend\">";
        for (int st = 0; st < 3; ++st)
            s += fmt("<li><span class=\"sw\" style=\"background:%s\"></span>%d dB step (expected %d dB)</li>",
                     stepColour[st], -6 * (3 - st), 6 * (3 - st));
        s += "<li>&#9679; channel 0, &#9632; channel 1</li></ul>\n";
    }
    return s;
}

const char *kStyle = R"(<style>
body{font-family:sans-serif;margin:16px;color:#222;background:#fff}
table{border-collapse:collapse;margin:6px 0}td,th{border:1px solid #ccc;padding:2px 6px;font-size:13px;text-align:left}
th{background:#eee}.ok{color:#1a7f37}.bad{color:#c62828;font-weight:bold}.na{color:#777}.note{color:#8a5a00}
svg{display:block;margin:4px 0;font-size:11px}svg text{fill:#333}
.grid{stroke:#e4e4e4}.frame{fill:none;stroke:#888}
.level{fill:none;stroke-width:1.5}.ch1{stroke-dasharray:6 2}.noise{fill:none;stroke-width:1;stroke-dasharray:3 3;opacity:.7}
.limit{stroke-width:2.5}.limit.lower{stroke:#e08214}.limit.upper{stroke:#b2182b}
.fail{fill:none;stroke:#d00;stroke-width:2}.expected{stroke:#555;stroke-dasharray:4 3}.band{fill:#7fbf7b;opacity:.25}
.legend{list-style:none;padding:0;margin:0 0 10px;font-size:12px}.legend li{display:inline-block;margin-right:14px}
.sw{display:inline-block;width:14px;height:4px;margin-right:4px;vertical-align:middle;background:#888}
.sw.lower{background:#e08214}.sw.upper{background:#b2182b}.sw.noise{background:repeating-linear-gradient(90deg,#555 0 3px,#fff 3px 6px)}
.sw.failsw{width:8px;height:8px;border:2px solid #d00;border-radius:50%;background:none}
</style>)";

// Comparisons of an attenuator run outside the tolerance above 700 MHz (the
// ones that fail the unit).
std::size_t attnFailuresAbove700(const RunResults &run, double tolerance)
{
    std::size_t n = 0;
    for (const AttnBlock &b : attnBlocks(run))
        for (int ch = 0; ch < 2; ++ch)
            for (const AttnStep &st : b.steps[ch])
                for (std::size_t j = 0; j < st.difference.size(); ++j)
                    n += st.difference[j] && b.freqs[j] > 7e8 && attnFails(*st.difference[j], st.expected, tolerance);
    return n;
}

} // namespace

std::string renderReport(const std::vector<RunResults> &runs, const ReportOptions &options)
{
    std::string s = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<title>RF self-test report</title>\n";
    s += kStyle;
    s += "</head><body>\n<h1>RF self-test report</h1>\n";

    s += "<table class=\"files\"><tr><th>results file</th><th>groups</th><th>verdict</th></tr>\n";
    for (const RunResults &run : runs) {
        bool fail = false, unmeasured = false;
        for (const GroupData &g : run.groups) {
            fail = fail || g.fail;
            unmeasured = unmeasured || !g.measured;
        }
        const bool attnFail = options.attnTolerance && attnFailuresAbove700(run, *options.attnTolerance) > 0;
        fail = fail || attnFail;
        const char *v = attnFail ? "FAIL (attenuator steps)" : fail ? "FAIL" : !run.problems.empty() ? "INCOMPLETE INPUT" : unmeasured ? "PASS (not every group measured)" : "PASS";
        s += "<tr><td>" + esc(run.label) + "</td><td>" + std::to_string(run.groups.size()) + "</td><td class=\"v " +
             (fail ? "bad" : run.problems.empty() ? "ok" : "na") + "\">" + v + "</td></tr>\n";
    }
    s += "</table>\n";
    for (const RunResults &run : runs)
        if (!run.problems.empty()) {
            s += "<p class=\"note\">" + esc(run.label) + " is incomplete; drawn for the points it has:</p><ul class=\"problems\">";
            for (const std::string &p : run.problems)
                s += "<li>" + esc(p) + "</li>";
            s += "</ul>\n";
        }

    s += "<h2>Summary</h2>\n" + summary(runs);
    s += "<p>Margin: how far the measured level lies inside the limit (negative: outside), over the points the "
         "self-test tests (a point in a gap between limit segments is not tested).</p>\n";

    // One plot per group name, the files overlaid in their order.
    std::vector<std::string> order;
    std::map<std::string, std::vector<Member>> byName;
    for (std::size_t r = 0; r < runs.size(); ++r)
        for (const GroupData &g : runs[r].groups) {
            auto &members = byName[g.name];
            if (members.empty())
                order.push_back(g.name);
            if (std::none_of(members.begin(), members.end(), [&](const Member &m) { return m.run == r; }))
                members.push_back({r, &g});
        }
    s += "<h2>Groups</h2>\n";
    for (const std::string &name : order) {
        const auto &members = byName[name];
        s += "<section class=\"group\">\n" + groupHeader(name, members, runs) + groupPlot(name, members, runs) +
             legend(members, runs) + "</section>\n";
    }

    for (const RunResults &run : runs)
        s += attnSection(run, options.attnTolerance);
    s += "<p class=\"foot\">" + esc(options.generator) + "</p>\n</body></html>\n";
    return s;
}

} // namespace bist_report
