// Reading results files and judging them.

#include "bist_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "attn_rule.h"

using nlohmann::json;

namespace bist_report {

namespace {

// Text of a member that should be a string; anything else as its JSON text
// (the depth bound keeps that short of any stack limit).
std::string textOf(const json &value)
{
    // The replace handler substitutes invalid UTF-8; the default handler would throw and lose the
    // whole report over one bad byte.
    return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Joins the members of an object into one line: {"A": 20, "B": 5} gives "A 20.0, B 5.0". Numbers
// pass through double first, so 20 and 20.0 in the file read the same. A missing or non-object
// member gives an empty text.
std::string gainsText(const json &group, const char *key)
{
    auto it = group.find(key);
    if (it == group.end() || !it->is_object())
        return "";
    std::string text;
    for (auto g = it->begin(); g != it->end(); ++g) {
        if (!text.empty())
            text += ", ";
        text += g.key() + " " + (g->is_number() ? json(g->get<double>()).dump() : textOf(*g));
        // Checked after each member, so an object with a huge number of members stops early
        // instead of building a text that is then thrown away.
        if (text.size() > 1000)
            return shortText(text, 1000);
    }
    return text;
}

// A missing member and an empty string give the same result. isAttnLabelled relies on this when it
// takes an empty grp as no label.
std::string textMember(const json &group, const char *key)
{
    auto it = group.find(key);
    return it == group.end() ? "" : textOf(*it);
}

// A level array of a measured channel: one entry per frequency. null is a
// level that was not finite (NaN here); other non-numbers have no value.
std::vector<Level> readLevels(const json &array, std::size_t points, const std::string &where,
                              std::vector<std::string> &problems)
{
    // The result has one entry per frequency whatever the array holds, so callers can index it by
    // point. With 5 frequencies and 3 entries the last two stay without a value; entries beyond
    // the frequencies are ignored.
    std::vector<Level> levels(points);
    if (!array.is_array()) {
        problems.push_back(where + " is not an array");
        return levels;
    }
    if (array.size() != points)
        problems.push_back(where + " has " + std::to_string(array.size()) + " entries for " +
                           std::to_string(points) + " frequencies");
    std::size_t others = 0;
    for (std::size_t i = 0; i < array.size() && i < points; ++i) {
        if (array[i].is_number())
            levels[i] = array[i].get<double>();
        else if (array[i].is_null())
            levels[i] = std::numeric_limits<double>::quiet_NaN();
        else
            ++others;
    }
    // Bad entries are counted and reported once per array, so a long broken array does not flood
    // the problem list.
    if (others)
        problems.push_back(where + " has " + std::to_string(others) + " non-numeric level(s)");
    return levels;
}

void readLimit(const json &group, const char *key, int upper, LimitData &limit, const std::string &where,
               std::vector<std::string> &problems)
{
    auto it = group.find(key);
    if (it == group.end())
        return;
    // Set before the curve is read, so one that throws stays present but not usable. judgeGroup
    // needs that difference: an absent limit is skipped, an unreadable one prevents a pass.
    limit.present = true;
    try {
        limit.segments = limitSegments(*it, upper);
        limit.usable = true;
    } catch (const std::exception &e) {
        problems.push_back(where + ": " + e.what());
    }
}

// Reads as much of a group as its shape allows and appends what is wrong to problems instead of
// giving up the file. A group whose levels cannot be interpreted gets a text in unreadable, which
// judgeGroup looks at first.
GroupData readGroup(const json &g, const std::string &where, std::vector<std::string> &problems)
{
    GroupData group;
    group.name = "(unnamed)";
    if (!g.is_object()) {
        problems.push_back(where + " is not an object");
        group.unreadable = "not a test group (no JSON object)";
        return group;
    }
    auto name = g.find("NAME");
    if (name != g.end())
        group.name = textOf(*name);
    const std::string at = where + " \"" + shortText(group.name, 80) + "\"";
    group.type = textMember(g, "TYPE");
    group.grp = textMember(g, "GRP");
    group.txGains = gainsText(g, "TX");
    group.rxGains = gainsText(g, "RX");
    auto fail = g.find("FAIL");
    if (fail != g.end()) {
        if (!fail->is_boolean()) {
            group.flag = FailFlag::Malformed;
            problems.push_back(at + " has a \"FAIL\" that is not a boolean (" + std::string(fail->type_name()) + ")");
        } else if (fail->get<bool>()) {
            group.flag = FailFlag::Fail;
        }
    }
    auto noBail = g.find("NO_BAIL");
    // Only a boolean true counts. Any other type leaves the group part of the file's verdict.
    group.noBail = noBail != g.end() && noBail->is_boolean() && noBail->get<bool>();

    // Noise power alone also marks a channel as measured, so that its missing power array is
    // reported further down and not mistaken for a channel left out.
    for (int ch = 0; ch < 2; ++ch)
        if (g.contains("power " + std::to_string(ch)) || g.contains("noise power " + std::to_string(ch)))
            group.measured = group.channel[ch].measured = true;

    // Limits are read before the return for unmeasured groups, so a malformed curve is reported
    // even if nothing was measured against it.
    readLimit(g, "THRESH_MIN", 0, group.lower, at, problems);
    readLimit(g, "THRESH_MAX", 1, group.upper, at, problems);
    if (!group.measured)
        return group;

    auto freqs = g.find("FREQS");
    // An empty array passes this test, giving a measured group without points; judgeGroup then
    // finds nothing to compare.
    bool freqsOk = freqs != g.end() && freqs->is_array() &&
                   std::all_of(freqs->begin(), freqs->end(), [](const json &f) { return f.is_number(); });
    if (!freqsOk) {
        const char *why = freqs == g.end() ? "measured but has no \"FREQS\"" : "has a \"FREQS\" that is not an array of numbers";
        problems.push_back(at + " is " + why);
        group.unreadable = std::string("measured, but ") + (freqs == g.end() ? "has no \"FREQS\"" : "its \"FREQS\" is not an array of numbers");
        // The flags are cleared so that code testing only measured does not go on to use levels
        // that were not read.
        for (auto &c : group.channel)
            c.measured = false;
        group.measured = false;
        return group;
    }
    group.freqs.reserve(freqs->size());
    for (const json &f : *freqs)
        group.freqs.push_back(f.get<double>());

    for (int ch = 0; ch < 2; ++ch) {
        ChannelData &c = group.channel[ch];
        if (!c.measured)
            continue;
        const std::string power = "power " + std::to_string(ch);
        const std::string noise = "noise power " + std::to_string(ch);
        if (g.contains(power))
            c.power = readLevels(g[power], group.freqs.size(), at + " \"" + power + "\"", problems);
        else {
            problems.push_back(at + " has \"" + noise + "\" but no \"" + power + "\"");
            // Filled with empty levels to keep one entry per frequency. Points on a limit segment
            // then count as unjudged instead of vanishing.
            c.power.assign(group.freqs.size(), Level());
        }
        if (g.contains(noise))
            c.noise = readLevels(g[noise], group.freqs.size(), at + " \"" + noise + "\"", problems);
    }
    return group;
}

// Thrown from the parser's callback when the nesting is too deep.
struct TooDeep {};

// A run qualifies with at least 12 groups and a non-empty GRP on groups 0, 4 and 8, the first of
// each block.
bool isAttnLabelled(const RunResults &run)
{
    if (run.groups.size() < attn_rule::kGroups)
        return false;
    for (std::size_t b = 0; b < attn_rule::kBlocks; ++b)
        if (run.groups[attn_rule::blockBase(b)].grp.empty())
            return false;
    return true;
}

// The measured groups of a run as the attenuator rule reads them.
class RunLevels : public attn_rule::Levels {
public:
    RunLevels(const RunResults &run, const std::vector<AttnBlock> &blocks) : run_(run), blocks_(blocks) {}
    std::size_t points(std::size_t block) const override
    {
        // Zero points for a block that is not compared keeps the rule from asking for its levels,
        // whose arrays may be missing or of another length.
        return blocks_[block].compared ? blocks_[block].freqs.size() : 0;
    }
    std::optional<double> level(std::size_t group, int channel, std::size_t point) const override
    {
        // No bounds are checked here: the indices are valid because points() is non-zero only for
        // blocks whose array sizes attnBlocks has checked.
        return run_.groups[group].channel[channel].power[point];
    }
    double freq(std::size_t point) const override { return run_.groups[0].freqs[point]; }

private:
    // Both members are references, so the run and the blocks must outlive this object. attnBlocks
    // uses it as a temporary within a single call.
    const RunResults &run_;
    const std::vector<AttnBlock> &blocks_;
};

// UTF-8 sequence length from its first byte (1 for a stray byte).
std::size_t seqLength(unsigned char c)
{
    return c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
}

// Gives the length of the longest prefix of at most max bytes that does not split a character. A
// one-byte letter followed by a two-byte one, cut at 2, gives 1. Callers pass a max below the
// text's size, so the result stays inside the text.
std::size_t cutPoint(const std::string &text, std::size_t max)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = seqLength(static_cast<unsigned char>(text[i]));
        if (i + n > max)
            break;
        i += n;
    }
    return i;
}

} // namespace

// Damage to the document as a whole throws ResultsError; damage inside one group is noted in
// run.problems and reading goes on.
RunResults parseResults(const std::string &text, const std::string &label)
{
    if (text.size() > kMaxInputBytes)
        throw ResultsError(label + ": larger than " + std::to_string(kMaxInputBytes >> 20) +
                           " MiB, more than any results file holds");
    RunResults run;
    run.label = label;
    json doc;
    try {
        // The callback only bounds the nesting: the values themselves are all kept.
        doc = json::parse(text, [](int depth, json::parse_event_t event, json &) {
            // The outermost container has depth 0, so kMaxDepth nested levels are accepted and the
            // next one is refused as it opens, before the parser goes into it.
            if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                depth >= kMaxDepth)
                throw TooDeep();
            return true;
        });
    } catch (const TooDeep &) {
        throw ResultsError(label + ": nested deeper than " + std::to_string(kMaxDepth) +
                           " levels, which no results file is");
    } catch (const json::out_of_range &e) {
        // out_of_range derives from json::exception, so it has to be caught first to get its own
        // message.
        throw ResultsError(label + ": a number too large for a double (" + e.what() + ")");
    } catch (const json::exception &e) {
        throw ResultsError(label + ": not a JSON document (" + e.what() + ")");
    }
    // Tested ahead of the general type check, which would refuse null too but without saying why
    // such a file exists.
    if (doc.is_null())
        throw ResultsError(label + ": the results file holds null: the test configuration had no section for "
                                   "the loopback mode, nothing was measured");
    if (!doc.is_array() && !doc.is_object())
        throw ResultsError(label + ": not a test section (an array or object of test groups), but " +
                           std::string(doc.type_name()));
    if (doc.size() > kMaxGroups)
        throw ResultsError(label + ": " + std::to_string(doc.size()) + " test groups, more than the " +
                           std::to_string(kMaxGroups) + " a results file may hold");
    std::size_t index = 0;
    std::map<std::string, int> seen;
    for (auto it = doc.begin(); it != doc.end(); ++it, ++index) {
        // key() may be called only when iterating over an object; on an array iterator the library
        // throws, hence the index.
        const std::string where =
            doc.is_array() ? "group " + std::to_string(index) : "group \"" + shortText(it.key(), 80) + "\"";
        GroupData g = readGroup(*it, where, run.problems);
        // Keys tell groups of the same name apart: a second "LOW" becomes "LOW [2]". Groups
        // without a NAME share "(unnamed)" and are numbered likewise.
        const int n = ++seen[g.name];
        g.key = n == 1 ? g.name : g.name + " [" + std::to_string(n) + "]";
        run.groups.push_back(std::move(g));
    }
    return run;
}

// Returns one entry for each point that lies on a segment with a usable limit. A point in a gap
// gets no entry, while one without a level gets an entry with judged false, so the caller can tell
// untested from missing. The index in an entry is the point's position in freqs.
std::vector<PointCheck> checkPoints(const std::vector<LimitSegment> &segments, const std::vector<double> &freqs,
                                    const std::vector<Level> &levels, bool upper)
{
    std::vector<PointCheck> checks;
    LimitWalk walk(segments);
    for (std::size_t i = 0; i < freqs.size() && i < levels.size() && !walk.ended(); ++i) {
        const LimitSegment *seg = walk.next(freqs[i]);
        if (!seg)
            continue;
        const double limit = segmentLimit(*seg, freqs[i]);
        if (std::isnan(limit))
            continue;  // a zero-width segment: nothing to compare with
        PointCheck p{i, freqs[i], levels[i], limit, std::numeric_limits<double>::quiet_NaN(), false, false};
        if (levels[i]) {
            const double level = *levels[i];
            p.judged = true;
            p.fails = levelBreaksLimit(level, limit, upper);
            // The margin is positive inside the limit and negative outside, for both kinds: an
            // upper limit of -10 and a level of -12 give 2, a lower limit of -30 and a level of
            // -33 give -3. A non-finite level gets minus infinity and so ranks as the worst.
            p.margin = !std::isfinite(level) ? -std::numeric_limits<double>::infinity()
                       : upper               ? limit - level
                                             : level - limit;
        }
        checks.push_back(p);
    }
    return checks;
}

// Unjudged points are passed over because their margin is NaN. On equal margins the first one
// found is kept, channel 0 before channel 1. The result is empty if the curve is unusable or no
// point could be judged.
std::optional<Margin> worstMargin(const GroupData &group, bool upper)
{
    const LimitData &limit = upper ? group.upper : group.lower;
    std::optional<Margin> worst;
    if (!limit.usable)
        return worst;
    for (int ch = 0; ch < 2; ++ch) {
        if (!group.channel[ch].measured)
            continue;
        for (const PointCheck &p : checkPoints(limit.segments, group.freqs, group.channel[ch].power, upper))
            if (p.judged && (!worst || p.margin < worst->db))
                worst = Margin{p.margin, p.freq, ch};
    }
    return worst;
}

std::size_t failingPoints(const GroupData &group)
{
    // This counts comparisons, not distinct frequencies: a non-finite level covered by both curves
    // counts twice.
    return judgeGroup(group).failing;
}

const char *verdictText(Verdict v)
{
    switch (v) {
    case Verdict::Pass: return "PASS";
    case Verdict::Fail: return "FAIL";
    case Verdict::NotJudged: return "NOT JUDGED";
    case Verdict::NotMeasured: return "NOT MEASURED";
    }
    return "?";
}

// Every usable curve is checked on each measured channel and the reasons against a clear pass are
// collected in why. A failing comparison decides the verdict even if others could not be made;
// without one, any reason gives NotJudged.
GroupJudgement judgeGroup(const GroupData &group)
{
    GroupJudgement j;
    // Tested before measured, because readGroup clears measured on such a group and it would
    // otherwise be reported as not measured.
    if (!group.unreadable.empty()) {
        j.verdict = Verdict::NotJudged;
        j.why = group.unreadable;
    } else if (!group.measured) {
        j.verdict = Verdict::NotMeasured;
        j.why = "not measured";
    } else {
        std::vector<std::string> why;
        // The bool also indexes worst: 0 for the lower limit, 1 for the upper.
        for (bool upper : {false, true}) {
            const LimitData &limit = upper ? group.upper : group.lower;
            if (!limit.present)
                continue;
            if (!limit.usable) {
                why.push_back(std::string(upper ? "THRESH_MAX" : "THRESH_MIN") + " cannot be read");
                continue;
            }
            for (int ch = 0; ch < 2; ++ch) {
                if (!group.channel[ch].measured)
                    continue;
                for (const PointCheck &p : checkPoints(limit.segments, group.freqs, group.channel[ch].power, upper)) {
                    if (!p.judged) {
                        ++j.unjudged;
                        continue;
                    }
                    ++j.judged;
                    j.failing += p.fails;
                    if (!j.worst[upper] || p.margin < j.worst[upper]->db)
                        j.worst[upper] = Margin{p.margin, p.freq, ch};
                }
            }
        }
        if (!group.lower.present && !group.upper.present)
            why.push_back("no limit curve");
        if (j.unjudged)
            why.push_back(std::to_string(j.unjudged) + " limit comparison(s) of a point without a level");
        // Added only if nothing else explains the empty result. Without it a group whose points
        // all fall in gaps would pass with nothing compared.
        if (why.empty() && j.judged == 0)
            why.push_back("no measured point lies on a limit segment");
        if (j.failing)
            j.verdict = Verdict::Fail;
        else if (!why.empty())
            j.verdict = Verdict::NotJudged;
        else
            j.verdict = Verdict::Pass;
        // The reasons are kept with a Fail as well, so the reader still learns that part of the
        // group was not compared.
        for (const std::string &w : why)
            j.why += (j.why.empty() ? "" : "; ") + w;
    }
    // A FAIL mark conflicts with a pass or with no measurement, but not with NotJudged, which
    // cannot contradict it. An unmarked group conflicts only with a computed Fail.
    if (group.flag == FailFlag::Fail)
        j.flagDisagrees = j.verdict == Verdict::Pass || j.verdict == Verdict::NotMeasured;
    else if (group.flag == FailFlag::None)
        j.flagDisagrees = j.verdict == Verdict::Fail;
    return j;
}

// Cuts a segment to the range fmin to fmax. From 100 Hz at -10 dB to 200 Hz at -20 dB, with fmin
// 150, the result starts at 150 Hz and -15 dB. A segment outside the range or with its ends
// reversed gives nothing.
std::optional<LimitSegment> clipSegment(const LimitSegment &seg, double fmin, double fmax)
{
    if (seg.f1 < fmin || seg.f0 > fmax || seg.f1 < seg.f0)
        return std::nullopt;
    // Returned before any interpolation, which divides by the width and would give NaN here.
    if (seg.f0 == seg.f1)
        return seg;
    LimitSegment out = seg;
    if (seg.f0 < fmin) {
        out.f0 = fmin;
        // Interpolated from seg, not out, so that cutting one end does not alter the line used for
        // the other.
        out.db0 = segmentLimit(seg, fmin);
    }
    if (seg.f1 > fmax) {
        out.f1 = fmax;
        out.db1 = segmentLimit(seg, fmax);
    }
    return out;
}

// Widens a range to round ends with a step of 1, 2, 5 or 10 times a power of ten, aiming at about
// five intervals. For 0 to 37 the raw step is 7.4, the step becomes 10 and the axis runs from 0 to
// 40.
Axis niceAxis(double min, double max)
{
    // The difference is tested as well because two finite ends can be so far apart that it
    // overflows to infinity.
    if (!std::isfinite(min) || !std::isfinite(max) || min > max || !std::isfinite(max - min))
        return {0, 1, 0.2};
    // Ends the ticks could not tell apart count as equal.
    if (max - min <= std::max(std::fabs(min), std::fabs(max)) * 1e-9) {
        // A flat range would give a zero step. Two ends at -20 become -21 and -19, and the step
        // comes out as 0.5.
        min -= 1;
        max += 1;
    }
    const double raw = (max - min) / 5;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * magnitude;
        // The small slack accepts a step that rounding in log10 and pow left just under raw,
        // instead of jumping to the next larger one.
        if (step >= raw * (1 - 1e-9))
            break;
    }
    // Ends that already lie on a tick stay there (within rounding).
    const double lo = std::floor(min / step + 1e-9) * step;
    const double hi = std::ceil(max / step - 1e-9) * step;
    // Ends so large that adding 1 changes nothing, such as 1e300 twice, arrive here with a zero
    // step and no usable bounds.
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo))
        return {0, 1, 0.2};
    return {lo, hi, step};
}

std::vector<double> axisTicks(const Axis &axis)
{
    std::vector<double> ticks;
    if (!(axis.step > 0) || !(axis.hi >= axis.lo))
        return ticks;
    // The slack keeps the last tick when the division gives 4.9999999 in place of 5.
    const double n = std::floor((axis.hi - axis.lo) / axis.step + 1e-6);
    // The cap is applied before the conversion to long, which is undefined for values out of
    // range. At most 101 ticks result.
    const long count = std::isfinite(n) ? static_cast<long>(std::min(n, 100.0)) : 0;
    for (long i = 0; i <= count; ++i) {
        const double v = axis.lo + static_cast<double>(i) * axis.step;
        // Rounding can leave a residue where zero is meant: -0.6 + 3 * 0.2 gives about 1e-16,
        // which would make an ugly label.
        ticks.push_back(std::fabs(v) < axis.step * 1e-6 ? 0.0 : v);
    }
    return ticks;
}

bool isAttnRun(const RunResults &run)
{
    return isAttnLabelled(run);
}

// Builds the difference tables of the three blocks, or nothing if the run is not labelled as an
// attenuator run. Without a tolerance the differences are still filled in, but no point is marked
// outside.
std::vector<AttnBlock> attnBlocks(const RunResults &run, std::optional<double> tolerance)
{
    using namespace attn_rule;
    std::vector<AttnBlock> blocks;
    if (!isAttnRun(run))
        return blocks;
    const GroupData &first = run.groups[0];
    for (std::size_t b = 0; b < kBlocks; ++b) {
        const std::size_t base = blockBase(b);
        AttnBlock block;
        block.label = run.groups[base].grp;
        // The self-test takes every block's frequencies from group 0.
        block.freqs = first.freqs;
        block.compared = true;
        for (std::size_t s = 0; s < kStepsPerBlock; ++s)
            for (int ch = 0; ch < 2; ++ch) {
                const GroupData &g = run.groups[base + s];
                // One unmeasured channel or one array of another length in any of the four groups
                // drops the whole block, since steps are compared point by point against the
                // reference.
                block.compared = block.compared && g.measured && g.channel[ch].measured &&
                                 g.channel[ch].power.size() == block.freqs.size();
            }
        // Steps are added in ascending order so that the visitor below can use the step number as
        // an index.
        if (block.compared)
            for (int ch = 0; ch < 2; ++ch)
                for (std::size_t s = 0; s < kReferenceStep; ++s)
                    block.steps[ch].push_back(AttnStep{static_cast<int>(s), expectedDifference(s),
                                                       std::vector<Level>(block.freqs.size()),
                                                       std::vector<char>(block.freqs.size(), 0)});
        blocks.push_back(std::move(block));
    }
    // The blocks must be complete by now, because RunLevels reads compared and freqs from them.
    // The 0.0 for a missing tolerance has no effect: outside is stored only if a tolerance was
    // given.
    forEachComparison(RunLevels(run, blocks), tolerance.value_or(0.0), [&](const Comparison &c) {
        AttnStep &st = blocks[c.block].steps[c.channel][c.step];
        st.difference[c.point] = c.difference;
        st.outside[c.point] = tolerance && c.outside;
    });
    return blocks;
}

// Goes through the tables of attnBlocks with the same precedence as judgeGroup: a failing step
// outweighs steps that could not be compared, and those outweigh a pass.
AttnJudgement judgeAttn(const RunResults &run, std::optional<double> tolerance)
{
    AttnJudgement j;
    if (!tolerance) {
        j.why = "attenuator steps not judged: no tolerance given (-t, ATTN_THRESH of the test configuration)";
        return j;
    }
    std::vector<std::string> why;
    std::vector<AttnBlock> blocks = attnBlocks(run, tolerance);
    std::size_t unjudged = 0, judged = 0;
    for (const AttnBlock &b : blocks) {
        if (!b.compared) {
            why.push_back("attenuator block " + shortText(b.label, 80) + " not measured on both channels in every step");
            continue;
        }
        for (int ch = 0; ch < 2; ++ch)
            for (const AttnStep &st : b.steps[ch])
                for (std::size_t p = 0; p < st.difference.size(); ++p) {
                    if (!st.difference[p]) {
                        ++unjudged;
                        continue;
                    }
                    ++judged;
                    if (st.outside[p]) {
                        ++j.outside;
                        // A step outside its tolerance at 500 MHz raises outside but not failing,
                        // so by itself it still leaves a Pass.
                        j.failing += attn_rule::failsUnit(b.freqs[p]);
                    }
                }
    }
    if (unjudged)
        why.push_back(std::to_string(unjudged) + " attenuator comparison(s) without levels");
    if (why.empty() && judged == 0)
        why.push_back("no attenuator step compared");
    if (j.failing)
        j.verdict = Verdict::Fail;
    else if (!why.empty())
        j.verdict = Verdict::NotJudged;
    else
        j.verdict = Verdict::Pass;
    for (const std::string &w : why)
        j.why += (j.why.empty() ? "" : "; ") + w;
    return j;
}

// Judges each group, then the attenuator steps if the run has them, and combines the results. Any
// counted failure makes the run fail; otherwise one entry in notJudged is enough to withhold the
// pass.
RunJudgement judgeRun(const RunResults &run, std::optional<double> attnTolerance)
{
    RunJudgement r;
    bool fail = false, counted = false;
    for (const GroupData &g : run.groups) {
        r.groups.push_back(judgeGroup(g));
        // The reference holds only until the next push_back, which may move the elements, so it is
        // not used beyond this round.
        const GroupJudgement &j = r.groups.back();
        if (j.flagDisagrees)
            r.disagreements.push_back("group \"" + shortText(g.key, 80) + "\": the file marks it " +
                                      (g.flag == FailFlag::Fail ? "FAIL" : "passed") + ", its levels give " +
                                      verdictText(j.verdict));
        // This comes after the flag check, so a no-bail group can still appear among the
        // disagreements.
        if (g.noBail)
            continue;  // judged and shown, but not part of the file's verdict
        counted = true;
        if (j.verdict == Verdict::Fail)
            fail = true;
        else if (j.verdict == Verdict::NotMeasured)
            r.notJudged.push_back("group \"" + shortText(g.key, 80) + "\" not measured");
        else if (j.verdict != Verdict::Pass)
            r.notJudged.push_back("group \"" + shortText(g.key, 80) + "\" not judged: " + j.why);
    }
    // Both cases would otherwise leave notJudged empty and pass a file in which nothing counted.
    if (run.groups.empty())
        r.notJudged.push_back("no test group in the file");
    else if (!counted)
        r.notJudged.push_back("every group is a no-bail group");
    // The steps count even if the groups they come from are no-bail groups. Without a tolerance
    // judgeAttn returns NotJudged, so an attenuator run cannot pass then.
    if (isAttnRun(run)) {
        r.attn = judgeAttn(run, attnTolerance);
        if (r.attn->verdict == Verdict::Fail)
            fail = true;
        else if (r.attn->verdict != Verdict::Pass)
            r.notJudged.push_back(r.attn->why);
    }
    r.verdict = fail ? Verdict::Fail : !r.notJudged.empty() ? Verdict::NotJudged : Verdict::Pass;
    return r;
}

// max counts bytes of the original; the ellipsis comes on top, so the result can be three bytes
// longer.
std::string shortText(const std::string &text, std::size_t max)
{
    if (text.size() <= max)
        return text;
    return text.substr(0, cutPoint(text, max)) + "\u2026";
}

// Makes text from a file printable without letting it control the terminal: control bytes, broken
// UTF-8 and certain formatting characters become visible escapes. max limits the bytes read, not
// the output, which grows with each escape.
std::string terminalText(const std::string &text, std::size_t max)
{
    const std::size_t end = text.size() > max ? cutPoint(text, max) : text.size();
    std::string out;
    char buf[16];
    for (std::size_t i = 0; i < end;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
            ++i;
            continue;
        }
        // Doubled so that a backslash sequence written in the file cannot be confused with an
        // escape made here.
        if (c == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        const std::size_t n = seqLength(c);
        unsigned cp = 0;
        // A stray continuation byte has length 1 but is not below 0x80, so it is invalid, as is a
        // sequence that runs past end.
        bool valid = i + n <= end && (n > 1 || c < 0x80);
        if (valid && n > 1) {
            // The shift leaves the payload bits of the first byte: 0x1f, 0x0f and 0x07 for lengths
            // 2, 3 and 4. The bytes c3 a9 give 3, then (3 << 6) | 0x29 = 0xe9.
            cp = c & (0x7f >> n);
            for (std::size_t k = 1; k < n; ++k) {
                const unsigned char cc = static_cast<unsigned char>(text[i + k]);
                valid = valid && (cc & 0xc0) == 0x80;
                cp = (cp << 6) | (cc & 0x3f);
            }
        }
        // Only the first byte is escaped and skipped; the next one is examined afresh, so valid
        // text after a broken start survives.
        if (!valid) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
            ++i;
            continue;
        }
        // C1 controls, line and paragraph separators, bidirectional controls.
        if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x200e && cp <= 0x200f) ||
            (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) {
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
            out += buf;
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    // The size given is that of the whole text, so the reader can tell how much was cut.
    if (end < text.size())
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

} // namespace bist_report
