// The report page. Every plot is an inline <svg class="plot">; its parts
// carry classes ("pt" measured points, "fail" marks on points outside a
// limit, "limit lower"/"limit upper" curve segments, "noise" floors) so that
// the page can be checked from its DOM.

#include "report_html.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "attn_rule.h"
#include "svg_plot.h"

namespace bist_report {

using svg::c;
using svg::esc;
using svg::fmt;
using svg::num;

namespace {

// Indexed by seriesColour alone, which wraps at the array's length, so colours can be added or
// removed here without touching other code.
const char *const kPalette[] = {"#1f77b4", "#2ca02c", "#9467bd", "#8c564b", "#17becf", "#bcbd22", "#7f7f7f",
                                "#e377c2"};
constexpr std::size_t kPaletteSize = sizeof kPalette / sizeof kPalette[0];

// Two neighbouring palette entries go to a run, one per channel, so the colour follows from the
// run's index and plot and legend agree without sharing state. Run 0 takes entries 0 and 1, run 3
// takes 6 and 7, and run 4 channel 0 gives 8 % 8 = 0, so with eight colours a fifth file repeats
// the first one's.
const char *seriesColour(std::size_t run, int ch)
{
    return kPalette[(run * 2 + static_cast<std::size_t>(ch)) % kPaletteSize];
}

// Yields a CSS class that kPageStyle colours. Any verdict other than Fail or Pass falls through to
// "na", the grey one.
const char *verdictClass(Verdict v)
{
    return v == Verdict::Fail ? "bad" : v == Verdict::Pass ? "ok" : "na";
}

// File text for the page: cut when long, escaped.
std::string text(const std::string &s, std::size_t max = 200)
{
    // Cutting comes before escaping: the other way round, the cut could split an entity such as
    // &amp; and leave broken markup, and the escapes would count towards the length.
    return esc(shortText(s, max));
}

std::string marginText(const std::optional<Margin> &m)
{
    if (!m)
        return "&mdash;";
    // A margin that is not finite has no useful number to print, so the cell names the condition
    // and keeps the frequency and channel where it occurred.
    if (!std::isfinite(m->db))
        return fmt("<span class=\"bad\">level not finite</span> at %s MHz (ch %d)", num(m->freq / 1e6, 1).c_str(),
                   m->channel);
    return fmt("<span class=\"%s\">%+.2f dB</span> at %s MHz (ch %d)", m->db < 0 ? "bad" : "ok", m->db,
               num(m->freq / 1e6, 1).c_str(), m->channel);
}

// One file's share of a plotted group. It owns nothing: the pointers lead into the runs and judged
// vectors of renderReport, which must not be resized while members are in use.
struct Member {
    // Index into the runs vector; it finds the file's label and, through seriesColour, its
    // colours.
    std::size_t run;
    const GroupData *group;
    const GroupJudgement *judgement;
};

// Returns markup with a leading space, to be appended straight after the verdict text, or an empty
// string when the file's flag and the computed verdict agree. Once they disagree, any flag other
// than Fail is worded as "passed".
const char *flagNote(const GroupData &g, const GroupJudgement &j)
{
    if (!j.flagDisagrees)
        return "";
    return g.flag == FailFlag::Fail ? " <span class=\"disagree\">(the file says FAIL)</span>"
                                    : " <span class=\"disagree\">(the file says passed)</span>";
}

// Marks of the points of one channel outside one limit, judged on the
// group's own limit. Small series: one per point. Large ones: per pixel
// column the worst, so every column holding a failing point shows one.
std::string failMarks(const svg::Frame &fr, const GroupData &g, int ch, bool upper)
{
    // Takes the limit from the group passed in, not from the curves drawn in the plot, so a mark
    // can sit on the inner side of a drawn curve when the files' limits differ.
    const LimitData &limit = upper ? g.upper : g.lower;
    if (!limit.usable)
        return "";
    const char *side = upper ? "above" : "below";
    const char *which = upper ? "upper" : "lower";
    // Leaves the circle element open on purpose: both callers add a title, for the tooltip, and
    // then the closing tag.
    auto at = [&](const PointCheck &p) {
        // A level that is not finite has no height on the axis, so its mark is pinned to the edge
        // of the frame on the side of the limit it fails: the top for the upper limit, the bottom
        // for the lower.
        const double y = std::isfinite(*p.level) ? fr.py(*p.level) : upper ? fr.top() : fr.bottom();
        return "<circle class=\"fail\" cx=\"" + c(fr.px(p.freq / 1e6)) + "\" cy=\"" + c(y) + "\" r=\"7\">";
    };
    auto describe = [&](const PointCheck &p) {
        if (!std::isfinite(*p.level))
            return fmt("ch %d: level not finite (null in the file) at %s MHz: fails the %s limit %s dB", ch,
                       num(p.freq / 1e6, 1).c_str(), which, num(p.limit).c_str());
        return fmt("ch %d: %s dB %s the %s limit %s dB at %s MHz", ch, num(*p.level).c_str(), side, which,
                   num(p.limit).c_str(), num(p.freq / 1e6, 1).c_str());
    };
    std::string s;
    // Must outlive cols below, which keeps pointers to its elements.
    const std::vector<PointCheck> checks = checkPoints(limit.segments, g.freqs, g.channel[ch].power, upper);
    if (!svg::reduced(g.freqs.size())) {
        for (const PointCheck &p : checks)
            if (p.fails)
                s += at(p) + "<title>" + describe(p) + "</title></circle>";
        return s;
    }
    // One pixel column's failing points: the one with the smallest margin, and how many there are.
    struct Worst {
        const PointCheck *p;
        std::size_t count;
    };
    // Keyed by rounded x pixel, so the marks come out from left to right. Points at x 119.8 and
    // 120.3 both land in column 120 and share a mark.
    std::map<long, Worst> cols;
    for (const PointCheck &p : checks) {
        if (!p.fails)
            continue;
        // The entry starts with a count of 0 because the increment below runs for new and existing
        // columns alike. Margins of -0.5, -2.0 and -1.0 in one column end with a count of 3 and
        // the -2.0 point: the second replaces the first, and the third is not lower.
        auto [it, fresh] = cols.try_emplace(std::lround(fr.px(p.freq / 1e6)), Worst{&p, 0});
        ++it->second.count;
        if (!fresh && p.margin < it->second.p->margin)
            it->second.p = &p;
    }
    for (const auto &[col, w] : cols)
        s += at(*w.p) + "<title>" + fmt("%zu point(s) %s the %s limit here; worst: ", w.count, side, which) +
             describe(*w.p) + "</title></circle>";
    return s;
}

// Works in two passes: the first collects the axis ranges from the measured values and limit
// curves, the second draws into the frame made from them. Anything that should widen an axis has
// to be added before makeFrame. The members vector must not be empty, since its front element
// supplies the limit curves.
std::string groupPlot(const std::string &key, const std::vector<Member> &members, const std::vector<RunResults> &runs)
{
    // The limit curves drawn are those of the first file that has the group:
    // overlaid runs of one configuration share them. Each file's points are
    // judged on its own curves.
    const GroupData &first = *members.front().group;
    svg::Range xr, yr;
    std::size_t withValue = 0;
    for (const Member &m : members)
        for (int ch = 0; ch < 2; ++ch) {
            const ChannelData &cd = m.group->channel[ch];
            if (!cd.measured)
                continue;
            for (std::size_t i = 0; i < m.group->freqs.size(); ++i)
                for (const std::vector<Level> *arr : {&cd.power, &cd.noise})
                    if (i < arr->size() && (*arr)[i]) {
                        ++withValue;
                        xr.add(m.group->freqs[i] / 1e6);
                        yr.add(*(*arr)[i]);
                    }
        }
    // Has to come before the limits are clipped, as the clipping reads the lowest and highest
    // measured frequency from xr.
    if (withValue == 0 || xr.empty())
        return "<p class=\"note\">Nothing measured in this group.</p>\n";

    std::vector<std::pair<const char *, LimitSegment>> segments;
    for (bool upper : {false, true}) {
        const LimitData &limit = upper ? first.upper : first.lower;
        if (!limit.usable)
            continue;
        // Limits are cut to the measured span, so a segment reaching far beyond it does not
        // stretch the frequency axis. Segments are in Hz and the axis is in MHz, hence the factor
        // of 1e6. The clipped ends do widen the level axis, which keeps a limit visible even when
        // the measured curve lies far away from it.
        for (const LimitSegment &seg : limit.segments)
            if (auto clipped = clipSegment(seg, xr.lo * 1e6, xr.hi * 1e6)) {
                segments.push_back({upper ? "upper" : "lower", *clipped});
                yr.add(clipped->db0);
                yr.add(clipped->db1);
            }
    }

    const svg::Frame fr = svg::makeFrame(xr, yr);
    std::string s = svg::svgOpen("plot", shortText(key));
    s += svg::axes(fr, "frequency (MHz)", "level (dB)");
    for (const auto &[cls, seg] : segments)
        s += fmt("<line class=\"limit %s\" x1=\"", cls) + c(fr.px(seg.f0 / 1e6)) + "\" y1=\"" + c(fr.py(seg.db0)) +
             "\" x2=\"" + c(fr.px(seg.f1 / 1e6)) + "\" y2=\"" + c(fr.py(seg.db1)) + "\"/>";
    // SVG paints in document order. The noise of all members is written in a loop of its own,
    // ahead of the levels, so that no file's noise floor covers another file's level curve or
    // points.
    for (const Member &m : members)
        for (int ch = 0; ch < 2; ++ch) {
            const ChannelData &cd = m.group->channel[ch];
            if (cd.measured)
                s += svg::seriesLine(fr, m.group->freqs, cd.noise, "noise", seriesColour(m.run, ch));
        }
    // Collected apart from the drawing, since HTML paragraphs do not belong inside the svg
    // element; they are appended after it is closed.
    std::string notes;
    for (const Member &m : members)
        for (int ch = 0; ch < 2; ++ch) {
            const GroupData &g = *m.group;
            const ChannelData &cd = g.channel[ch];
            if (!cd.measured)
                continue;
            const char *colour = seriesColour(m.run, ch);
            s += svg::seriesLine(fr, g.freqs, cd.power, "level", colour);
            // Uses the same test as failMarks, so the point circles are left out exactly when the
            // marks are merged per pixel column.
            if (svg::reduced(g.freqs.size())) {
                notes += "<p class=\"note\">" + text(runs[m.run].label) +
                         fmt(", channel %d: %zu points, drawn as their minimum and maximum per pixel column; every "
                             "column with a point outside a limit is marked.</p>\n",
                             ch, g.freqs.size());
            } else {
                for (std::size_t i = 0; i < g.freqs.size() && i < cd.power.size(); ++i)
                    if (cd.power[i] && std::isfinite(*cd.power[i]))
                        s += "<circle class=\"pt\" cx=\"" + c(fr.px(g.freqs[i] / 1e6)) + "\" cy=\"" +
                             c(fr.py(*cd.power[i])) + "\" r=\"3\" fill=\"" + colour + "\"><title>" +
                             text(runs[m.run].label) +
                             fmt(" ch %d: %s dB at %s MHz", ch, num(*cd.power[i]).c_str(),
                                 num(g.freqs[i] / 1e6, 1).c_str()) +
                             "</title></circle>";
            }
            // Called after the channel's curve and points, so the rings lie on top of them. A
            // point outside both limits gets a ring from each call.
            for (bool upper : {false, true})
                s += failMarks(fr, g, ch, upper);
        }
    s += "</svg>\n";
    return s + notes;
}

// Lists the same run and channel pairs that groupPlot draws, skipping channels that were not
// measured. The limit, noise and fail entries at the end are fixed and appear whether or not the
// plot has such parts.
std::string legend(const std::vector<Member> &members, const std::vector<RunResults> &runs)
{
    std::string s = "<ul class=\"legend\">";
    for (const Member &m : members)
        for (int ch = 0; ch < 2; ++ch)
            if (m.group->channel[ch].measured)
                s += fmt("<li><span class=\"sw\" style=\"background:%s\"></span>", seriesColour(m.run, ch)) +
                     text(runs[m.run].label) + fmt(", channel %d</li>", ch);
    s += "<li><span class=\"sw lower\"></span>lower limit</li><li><span class=\"sw upper\"></span>upper "
         "limit</li><li><span class=\"sw noise\"></span>noise floor (dashed)</li><li><span class=\"sw "
         "failsw\"></span>outside a limit</li></ul>\n";
    return s;
}

// Writes one table row per file that has the group, in the order of members. Empty fields are
// replaced by a default: a missing type reads "RF sweep" and missing gains read "none".
std::string groupHeader(const std::string &key, const std::vector<Member> &members,
                        const std::vector<RunResults> &runs)
{
    std::string s = "<h3>" + text(key) + "</h3>\n<table class=\"hdr\">";
    for (const Member &m : members) {
        const GroupData &g = *m.group;
        const GroupJudgement &j = *m.judgement;
        s += "<tr><td>" + text(runs[m.run].label) + "</td><td>type: " + (g.type.empty() ? "RF sweep" : text(g.type)) +
             (g.grp.empty() ? "" : ", attenuator group " + text(g.grp)) +
             "</td><td>TX gains: " + (g.txGains.empty() ? "none" : text(g.txGains)) +
             "</td><td>RX gains: " + (g.rxGains.empty() ? "none" : text(g.rxGains)) + "</td><td class=\"v " +
             verdictClass(j.verdict) + "\">" + verdictText(j.verdict) + (g.noBail ? " (no bail)" : "") +
             flagNote(g, j) + "</td></tr>";
    }
    return s + "</table>\n";
}

// Needs judged to run parallel to runs, at both levels: judged[r].groups[gi] must be the judgement
// of runs[r].groups[gi].
std::string summaryTable(const std::vector<RunResults> &runs, const std::vector<RunJudgement> &judged)
{
    std::string s = "<table class=\"sum\"><tr><th>results file</th><th>group</th><th>channels</th>"
                    "<th>points</th><th>worst margin to lower limit</th><th>worst margin to upper limit</th>"
                    "<th>points outside</th><th>verdict</th></tr>\n";
    for (std::size_t r = 0; r < runs.size(); ++r)
        for (std::size_t gi = 0; gi < runs[r].groups.size(); ++gi) {
            const GroupData &g = runs[r].groups[gi];
            const GroupJudgement &j = judged[r].groups[gi];
            std::string chans;
            std::size_t points = 0;
            for (int ch = 0; ch < 2; ++ch)
                if (g.channel[ch].measured) {
                    // Joins the channel numbers as it goes: "0" for the first, then ", 1", giving
                    // "0, 1" when both are measured and "1" when channel 1 is alone.
                    chans += chans.empty() ? std::to_string(ch) : ", " + std::to_string(ch);
                    // Counts levels that are present, including those that are not finite. With 50
                    // values on each of two channels the cell shows 100.
                    points += static_cast<std::size_t>(
                        std::count_if(g.channel[ch].power.begin(), g.channel[ch].power.end(),
                                      [](const Level &l) { return l.has_value(); }));
                }
            std::string why;
            if (j.verdict == Verdict::NotJudged)
                why = "<br><span class=\"why\">" + text(j.why, 400) + "</span>";
            s += "<tr><td>" + text(runs[r].label) + "</td><td>" + text(g.key) + "</td><td>" +
                 (chans.empty() ? "&mdash;" : chans) + "</td><td>" + std::to_string(points) + "</td><td>" +
                 marginText(j.worst[0]) + "</td><td>" + marginText(j.worst[1]) + "</td><td>" +
                 std::to_string(j.failing) + "</td><td class=\"v " + verdictClass(j.verdict) + "\">" +
                 verdictText(j.verdict) + (g.noBail ? " (no bail)" : "") + flagNote(g, j) + why + "</td></tr>\n";
        }
    return s + "</table>\n";
}

// Returns an empty string for a run without attenuator blocks, so such a file gets no heading
// either. Without a tolerance the curves are still drawn, but the bands and the PASS or FAIL line
// are left out.
std::string attnSection(const RunResults &run, const std::optional<double> &tolerance)
{
    using namespace attn_rule;
    const std::vector<AttnBlock> blocks = attnBlocks(run, tolerance);
    if (blocks.empty())
        return "";
    std::string s = "<h2>Attenuator steps: " + text(run.label) + "</h2>\n";
    if (tolerance)
        s += fmt("<p>Tolerance (ATTN_THRESH): &plusmn;%.2f dB. A step outside it above %.0f MHz fails the unit; "
                 "at or below %.0f MHz it is only reported.</p>\n",
                 *tolerance, kFailAboveHz / 1e6, kFailAboveHz / 1e6);
    else
        s += "<p class=\"note\">Tolerance (ATTN_THRESH) not given (it is in the test configuration, not in the "
             "results file; pass it with -t): the tolerance band is not drawn and the steps are NOT JUDGED.</p>\n";
    // Indexed by st.step for the curves and by the loop up to kReferenceStep for the legend, so it
    // needs an entry for every value either of them can take.
    const char *const stepColour[] = {"#d62728", "#ff7f0e", "#1f77b4"};
    for (const AttnBlock &b : blocks) {
        s += "<h3>" + text(b.label) + "</h3>\n";
        svg::Range xr, yr;
        // The expected lines at both ends of the scale are put in the range first, so they stay in
        // view even if the measured differences lie elsewhere. Step 0 is treated as the highest
        // and the step before the reference as the lowest.
        yr.add(expectedDifference(kReferenceStep - 1));
        yr.add(expectedDifference(0));
        std::size_t outside = 0, outsideAbove = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (const AttnStep &st : b.steps[ch])
                for (std::size_t j = 0; j < st.difference.size(); ++j)
                    if (st.difference[j]) {
                        xr.add(b.freqs[j] / 1e6);
                        yr.add(*st.difference[j]);
                        if (st.outside[j]) {
                            ++outside;
                            // The bool adds 0 or 1. This second count alone decides the block's
                            // result: with 3 comparisons outside and none of them where failsUnit
                            // holds, the text reads "3 comparison(s) outside the tolerance, 0 of
                            // them above" the threshold, and PASS.
                            outsideAbove += failsUnit(b.freqs[j]);
                        }
                    }
        // Ends this block before a frame is made from an empty range; its heading and this note
        // remain, and the loop goes on to the next block.
        if (!b.compared || xr.empty()) {
            s += "<p class=\"note\">Not measured on both channels in every step.</p>\n";
            continue;
        }
        if (tolerance) {
            // Widens the axis by the tolerance at both ends so the outermost bands are not cut
            // off. It must precede makeFrame.
            yr.add(expectedDifference(kReferenceStep - 1) - *tolerance);
            yr.add(expectedDifference(0) + *tolerance);
            s += fmt("<p>%zu comparison(s) outside the tolerance, %zu of them above %.0f MHz: <span class=\"%s\">%s"
                     "</span></p>\n",
                     outside, outsideAbove, kFailAboveHz / 1e6, outsideAbove ? "bad" : "ok",
                     outsideAbove ? "FAIL" : "PASS");
        }
        const svg::Frame fr = svg::makeFrame(xr, yr);
        s += svg::svgOpen("attn", shortText(b.label));
        s += svg::axes(fr, "frequency (MHz)", "reference minus step (dB)");
        const double x0 = fr.px(fr.x.lo), x1 = fr.px(fr.x.hi);
        for (std::size_t step = 0; step < kReferenceStep; ++step) {
            const double expected = expectedDifference(step);
            // SVG's y grows downwards, so the rectangle starts at the upper edge, expected plus
            // tolerance, and its height is the lower edge's pixel position minus the upper one's.
            // Swapping the two would give a negative height, which SVG does not draw.
            if (tolerance)
                s += "<rect class=\"band\" x=\"" + c(x0) + "\" y=\"" + c(fr.py(expected + *tolerance)) +
                     "\" width=\"" + c(x1 - x0) + "\" height=\"" +
                     c(fr.py(expected - *tolerance) - fr.py(expected + *tolerance)) + "\"/>";
            s += "<line class=\"expected\" x1=\"" + c(x0) + "\" y1=\"" + c(fr.py(expected)) + "\" x2=\"" + c(x1) +
                 "\" y2=\"" + c(fr.py(expected)) + "\"/>";
        }
        const bool small = !svg::reduced(b.freqs.size());
        for (int ch = 0; ch < 2; ++ch)
            for (const AttnStep &st : b.steps[ch]) {
                const char *colour = stepColour[st.step];
                s += svg::seriesLine(fr, b.freqs, st.difference, ch ? "level ch1" : "level", colour);
                // Remembers the last marked column for this step and channel, starting from a
                // value no real column has. It compares with the previous mark alone, so it relies
                // on points of one column following each other. Unlike failMarks, the mark sits on
                // the column's first outside point, not the worst.
                long lastCol = std::numeric_limits<long>::min();
                for (std::size_t j = 0; j < st.difference.size(); ++j) {
                    if (!st.difference[j])
                        continue;
                    const double d = *st.difference[j];
                    const double x = fr.px(b.freqs[j] / 1e6);
                    // A difference that is not finite gets no point marker, but if it counts as
                    // outside its ring is drawn at the bottom edge of the frame.
                    const double y = std::isfinite(d) ? fr.py(d) : fr.bottom();
                    if (small && std::isfinite(d)) {
                        // Channel 1 uses squares and channel 0 circles, because the colour already
                        // stands for the step. The square is 6 wide and shifted by 3, which
                        // centres it on the point. Both elements stay open for the title that
                        // follows.
                        s += ch ? "<rect class=\"pt\" x=\"" + c(x - 3) + "\" y=\"" + c(y - 3) +
                                      "\" width=\"6\" height=\"6\" fill=\"" + colour + "\">"
                                : "<circle class=\"pt\" cx=\"" + c(x) + "\" cy=\"" + c(y) + "\" r=\"3\" fill=\"" +
                                      colour + "\">";
                        s += fmt("<title>channel %d, %.0f dB step: %s dB at %s MHz</title>%s", ch, -st.expected,
                                 num(d).c_str(), num(b.freqs[j] / 1e6, 1).c_str(), ch ? "</rect>" : "</circle>");
                    }
                    // Large blocks: one mark per pixel column that holds a step outside.
                    const long col = std::lround(x);
                    if (st.outside[j] && (small || col != lastCol)) {
                        s += "<circle class=\"fail\" cx=\"" + c(x) + "\" cy=\"" + c(y) + "\" r=\"7\"/>";
                        lastCol = col;
                    }
                }
            }
        s += "</svg>\n<ul class=\"legend\">";
        for (std::size_t st = 0; st < kReferenceStep; ++st)
            s += fmt("<li><span class=\"sw\" style=\"background:%s\"></span>%.0f dB step (expected %.0f dB)</li>",
                     stepColour[st], -expectedDifference(st), expectedDifference(st));
        s += "<li>&#9679; channel 0, &#9632; channel 1</li></ul>\n";
    }
    return s;
}

// Names the attenuator steps as the cause only when they failed and no group has a Fail verdict;
// otherwise a failed file reads plain "FAIL". Verdicts other than Fail use the common text.
std::string fileVerdict(const RunJudgement &j)
{
    if (j.verdict == Verdict::Fail) {
        const bool limits = std::any_of(j.groups.begin(), j.groups.end(), [](const GroupJudgement &g) {
            return g.verdict == Verdict::Fail;
        });
        // The attenuator judgement may be absent, so it is tested before its verdict is read.
        const bool steps = j.attn && j.attn->verdict == Verdict::Fail;
        // A failing no-bail group alone does not fail the file.
        return steps && !limits ? "FAIL (attenuator steps)" : "FAIL";
    }
    return verdictText(j.verdict);
}

} // namespace

// The class names must match those written by the functions above. Limit lines, expected lines and
// fail rings carry no stroke or fill of their own: without these rules the lines would not show,
// and the rings would be filled black over their points.
const char *const kPageStyle = R"(<style>
body{font-family:sans-serif;margin:16px;color:#222;background:#fff}
table{border-collapse:collapse;margin:6px 0}td,th{border:1px solid #ccc;padding:2px 6px;font-size:13px;text-align:left}
th{background:#eee}.ok{color:#1a7f37}.bad{color:#c62828;font-weight:bold}.na{color:#777}.note{color:#8a5a00}
.disagree{color:#c62828;font-weight:bold}.why{color:#555;font-weight:normal;font-size:12px}
svg{display:block;margin:4px 0;font-size:11px}svg text{fill:#333}
.grid{stroke:#e4e4e4}.frame{fill:none;stroke:#888}
.level{fill:none;stroke-width:1.5}.ch1{stroke-dasharray:6 2}.noise{fill:none;stroke-width:1;stroke-dasharray:3 3;opacity:.7}
.limit{stroke-width:2.5}.limit.lower{stroke:#e08214}.limit.upper{stroke:#b2182b}
.fail{fill:none;stroke:#d00;stroke-width:2}.expected{stroke:#555;stroke-dasharray:4 3}.band{fill:#7fbf7b;opacity:.25}
.range{fill:#9ecae1;opacity:.45}.iqr{fill:#3182bd;opacity:.45}.median{fill:none;stroke:#08306b;stroke-width:1.5}
.cpk{fill:none;stroke-width:1.5}.cpk.lower{stroke:#e08214}.cpk.upper{stroke:#b2182b}.cpkline{stroke:#555;stroke-dasharray:5 3}
.low{fill:#d00}
.legend{list-style:none;padding:0;margin:0 0 10px;font-size:12px}.legend li{display:inline-block;margin-right:14px}
.sw{display:inline-block;width:14px;height:4px;margin-right:4px;vertical-align:middle;background:#888}
.sw.lower{background:#e08214}.sw.upper{background:#b2182b}.sw.noise{background:repeating-linear-gradient(90deg,#555 0 3px,#fff 3px 6px)}
.sw.failsw{width:8px;height:8px;border:2px solid #d00;border-radius:50%;background:none}
.sw.range{background:#9ecae1;height:10px}.sw.iqr{background:#3182bd;height:10px}.sw.median{background:#08306b}
</style>)";

// Judges all runs first, then writes the page from top to bottom: file table, details of
// disagreements and incomplete input, summary, group plots, attenuator sections. With no runs it
// still returns a complete page with empty tables.
std::string renderReport(const std::vector<RunResults> &runs, const ReportOptions &options)
{
    // Filled completely before anything points into it, and indexed like runs from here on. The
    // tolerance used here is also the one handed to attnSection, so the verdicts and the drawn
    // bands rest on the same value.
    std::vector<RunJudgement> judged;
    for (const RunResults &run : runs)
        judged.push_back(judgeRun(run, options.attnTolerance));

    std::string s = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<title>RF self-test report</title>\n";
    s += kPageStyle;
    s += "</head><body>\n<h1>RF self-test report</h1>\n";

    s += "<table class=\"files\"><tr><th>results file</th><th>groups</th><th>notes</th><th>verdict</th></tr>\n";
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const RunJudgement &j = judged[r];
        std::string notes;
        if (!j.disagreements.empty())
            notes += fmt("<span class=\"disagree\">The file's \"FAIL\" flags disagree with its levels in %zu "
                         "group(s).</span> ",
                         j.disagreements.size());
        if (!runs[r].problems.empty())
            notes += "Incomplete input (below). ";
        if (j.verdict == Verdict::NotJudged)
            notes += "Not judged: " + text(j.notJudged.front(), 400) +
                     (j.notJudged.size() > 1 ? fmt(" (and %zu more)", j.notJudged.size() - 1) : "");
        s += "<tr><td>" + text(runs[r].label) + "</td><td>" + std::to_string(runs[r].groups.size()) + "</td><td>" +
             notes + "</td><td class=\"v " + verdictClass(j.verdict) + "\">" + fileVerdict(j) + "</td></tr>\n";
    }
    s += "</table>\n";
    // Gives the details behind the short notes in the table above. A file with neither
    // disagreements nor problems adds nothing here.
    for (std::size_t r = 0; r < runs.size(); ++r) {
        if (!judged[r].disagreements.empty()) {
            s += "<p class=\"disagree\">" + text(runs[r].label) +
                 ": the verdicts above are computed from the levels and limits; the file's own \"FAIL\" flags say "
                 "otherwise:</p><ul class=\"disagreements\">";
            for (const std::string &d : judged[r].disagreements)
                s += "<li>" + text(d, 400) + "</li>";
            s += "</ul>\n";
        }
        if (!runs[r].problems.empty()) {
            s += "<p class=\"note\">" + text(runs[r].label) +
                 " is incomplete; drawn for the points it has:</p><ul class=\"problems\">";
            for (const std::string &p : runs[r].problems)
                s += "<li>" + text(p, 400) + "</li>";
            s += "</ul>\n";
        }
    }

    s += "<h2>Summary</h2>\n" + summaryTable(runs, judged);
    s += "<p>Margin: how far the measured level lies inside the limit (negative: outside), over the points the "
         "self-test tests (a point in a gap between limit segments is not tested). A level the file holds as "
         "null was not a finite number on the unit: it fails every limit it meets. No-bail groups are judged but "
         "do not decide a file's verdict.</p>\n";

    // One plot per group, the files overlaid in their order. Groups are
    // matched by name; a second group of the same name in a file is a group
    // of its own ("name [2]").
    std::vector<std::string> order;
    std::map<std::string, std::vector<Member>> byKey;
    for (std::size_t r = 0; r < runs.size(); ++r)
        for (std::size_t gi = 0; gi < runs[r].groups.size(); ++gi) {
            const GroupData &g = runs[r].groups[gi];
            auto &members = byKey[g.key];
            // The list is empty just when the lookup has created it, so a key enters order once.
            // If file 0 has groups A and B and file 1 has B and C, order becomes A, B, C and B
            // holds two members.
            if (members.empty())
                order.push_back(g.key);
            members.push_back({r, &g, &judged[r].groups[gi]});
        }
    s += "<h2>Groups</h2>\n";
    for (const std::string &key : order) {
        const auto &members = byKey[key];
        s += "<section class=\"group\">\n" + groupHeader(key, members, runs) + groupPlot(key, members, runs) +
             legend(members, runs) + "</section>\n";
    }

    // Attenuator steps are not overlaid: each file with such blocks gets its own section, after
    // the group plots.
    for (const RunResults &run : runs)
        s += attnSection(run, options.attnTolerance);
    s += "<p class=\"foot\">" + esc(options.generator) + "</p>\n</body></html>\n";
    return s;
}

} // namespace bist_report
