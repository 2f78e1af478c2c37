// Reading results files and the computing parts of the report.

#include "bist_report.h"

#include <algorithm>
#include <cmath>

using nlohmann::json;

namespace bist_report {

namespace {

std::string gainsText(const json &group, const char *key)
{
    auto it = group.find(key);
    if (it == group.end() || !it->is_object())
        return "";
    std::string text;
    for (auto g = it->begin(); g != it->end(); ++g) {
        if (!text.empty())
            text += ", ";
        text += g.key() + " " + (g->is_number() ? json(g->get<double>()).dump() : g->dump());
    }
    return text;
}

std::string textMember(const json &group, const char *key)
{
    auto it = group.find(key);
    if (it == group.end())
        return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// A level array of a measured channel: one entry per frequency.
std::vector<Level> readLevels(const json &array, std::size_t points, const std::string &where,
                              std::vector<std::string> &problems)
{
    std::vector<Level> levels(points);
    if (!array.is_array()) {
        problems.push_back(where + " is not an array");
        return levels;
    }
    if (array.size() != points)
        problems.push_back(where + " has " + std::to_string(array.size()) + " entries for " +
                           std::to_string(points) + " frequencies");
    std::size_t nulls = 0, others = 0;
    for (std::size_t i = 0; i < array.size() && i < points; ++i) {
        if (array[i].is_number())
            levels[i] = array[i].get<double>();
        else if (array[i].is_null())
            ++nulls;
        else
            ++others;
    }
    if (nulls)
        problems.push_back(where + " has " + std::to_string(nulls) + " null level(s)");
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
    limit.present = true;
    try {
        limit.segments = limitSegments(*it, upper);
        limit.usable = true;
    } catch (const std::exception &e) {
        problems.push_back(where + ": " + e.what());
    }
}

GroupData readGroup(const json &g, const std::string &where, std::vector<std::string> &problems)
{
    GroupData group;
    group.name = "(unnamed)";
    if (!g.is_object()) {
        problems.push_back(where + " is not an object");
        return group;
    }
    auto name = g.find("NAME");
    if (name != g.end())
        group.name = name->is_string() ? name->get<std::string>() : name->dump();
    const std::string at = where + " \"" + group.name + "\"";
    group.type = textMember(g, "TYPE");
    group.grp = textMember(g, "GRP");
    group.txGains = gainsText(g, "TX");
    group.rxGains = gainsText(g, "RX");
    auto fail = g.find("FAIL");
    group.fail = fail != g.end() && fail->is_boolean() && fail->get<bool>();
    auto noBail = g.find("NO_BAIL");
    group.noBail = noBail != g.end() && noBail->is_boolean() && noBail->get<bool>();

    for (int ch = 0; ch < 2; ++ch)
        if (g.contains("power " + std::to_string(ch)) || g.contains("noise power " + std::to_string(ch)))
            group.measured = group.channel[ch].measured = true;

    readLimit(g, "THRESH_MIN", 0, group.lower, at, problems);
    readLimit(g, "THRESH_MAX", 1, group.upper, at, problems);
    if (!group.measured)
        return group;

    auto freqs = g.find("FREQS");
    bool freqsOk = freqs != g.end() && freqs->is_array() &&
                   std::all_of(freqs->begin(), freqs->end(), [](const json &f) { return f.is_number(); });
    if (!freqsOk) {
        problems.push_back(at + (freqs == g.end() ? " is measured but has no \"FREQS\""
                                                  : " has a \"FREQS\" that is not an array of numbers"));
        for (auto &c : group.channel)
            c.measured = false;
        group.measured = false;
        return group;
    }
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
            c.power.assign(group.freqs.size(), Level());
        }
        if (g.contains(noise))
            c.noise = readLevels(g[noise], group.freqs.size(), at + " \"" + noise + "\"", problems);
    }
    return group;
}

} // namespace

RunResults parseResults(const std::string &text, const std::string &label)
{
    RunResults run;
    run.label = label;
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error &e) {
        throw ResultsError(label + ": not a JSON document (" + e.what() + ")");
    }
    if (doc.is_null())
        throw ResultsError(label + ": the results file holds null: the test configuration had no section for "
                                   "the loopback mode, nothing was measured");
    if (!doc.is_array() && !doc.is_object())
        throw ResultsError(label + ": not a test section (an array or object of test groups), but " +
                           std::string(doc.type_name()));
    std::size_t index = 0;
    for (auto it = doc.begin(); it != doc.end(); ++it, ++index) {
        const std::string where = doc.is_array() ? "group " + std::to_string(index) : "group \"" + it.key() + "\"";
        run.groups.push_back(readGroup(*it, where, run.problems));
    }
    return run;
}

std::vector<PointCheck> checkPoints(const std::vector<LimitSegment> &segments, const std::vector<double> &freqs,
                                    const std::vector<Level> &levels, bool upper)
{
    std::vector<PointCheck> checks;
    LimitWalk walk(segments);
    for (std::size_t i = 0; i < freqs.size() && i < levels.size() && !walk.ended(); ++i) {
        const LimitSegment *seg = walk.next(freqs[i]);
        if (!seg || !levels[i])
            continue;
        const double limit = segmentLimit(*seg, freqs[i]);
        if (std::isnan(limit))
            continue;  // a zero-width segment: nothing to compare with
        const double level = *levels[i];
        const double margin = upper ? limit - level : level - limit;
        checks.push_back({i, freqs[i], level, limit, margin, margin < 0});
    }
    return checks;
}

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
            if (!worst || p.margin < worst->db)
                worst = Margin{p.margin, p.freq, ch};
    }
    return worst;
}

std::size_t failingPoints(const GroupData &group)
{
    std::size_t n = 0;
    for (int ch = 0; ch < 2; ++ch) {
        if (!group.channel[ch].measured)
            continue;
        for (bool upper : {false, true}) {
            const LimitData &limit = upper ? group.upper : group.lower;
            if (!limit.usable)
                continue;
            for (const PointCheck &p : checkPoints(limit.segments, group.freqs, group.channel[ch].power, upper))
                n += p.fails;
        }
    }
    return n;
}

std::optional<LimitSegment> clipSegment(const LimitSegment &seg, double fmin, double fmax)
{
    if (seg.f1 < fmin || seg.f0 > fmax || seg.f1 < seg.f0)
        return std::nullopt;
    if (seg.f0 == seg.f1)
        return seg;
    LimitSegment out = seg;
    if (seg.f0 < fmin) {
        out.f0 = fmin;
        out.db0 = segmentLimit(seg, fmin);
    }
    if (seg.f1 > fmax) {
        out.f1 = fmax;
        out.db1 = segmentLimit(seg, fmax);
    }
    return out;
}

Axis niceAxis(double min, double max)
{
    if (!std::isfinite(min) || !std::isfinite(max) || min > max)
        return {0, 1, 0.2};
    if (min == max) {
        min -= 1;
        max += 1;
    }
    const double raw = (max - min) / 5;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * magnitude;
        if (step >= raw * (1 - 1e-9))
            break;
    }
    // Ends that already lie on a tick stay there (within rounding).
    const double lo = std::floor(min / step + 1e-9) * step;
    const double hi = std::ceil(max / step - 1e-9) * step;
    return {lo, hi, step};
}

bool isAttnRun(const RunResults &run)
{
    if (run.groups.size() < 12)
        return false;
    for (std::size_t base = 0; base < 12; base += 4)
        if (run.groups[base].grp.empty())
            return false;
    return true;
}

std::vector<AttnBlock> attnBlocks(const RunResults &run)
{
    std::vector<AttnBlock> blocks;
    if (!isAttnRun(run))
        return blocks;
    for (std::size_t base = 0; base < 12; base += 4) {
        AttnBlock block;
        block.label = run.groups[base].grp;
        // The self-test takes every block's frequencies from group 0.
        block.freqs = run.groups[0].freqs;
        for (int ch = 0; ch < 2; ++ch) {
            const ChannelData &ref = run.groups[base + 3].channel[ch];
            bool measured = ref.measured;
            for (std::size_t s = 0; s < 3; ++s)
                measured = measured && run.groups[base + s].channel[ch].measured;
            if (!measured)
                continue;
            for (int s = 0; s < 3; ++s) {
                const ChannelData &step = run.groups[base + s].channel[ch];
                AttnStep st{s, 6.0 * (3 - s), {}};
                const std::size_t n = std::min({ref.power.size(), step.power.size(), block.freqs.size()});
                for (std::size_t j = 0; j < n; ++j)
                    st.difference.push_back(ref.power[j] && step.power[j] ? Level(*ref.power[j] - *step.power[j])
                                                                        : Level());
                block.steps[ch].push_back(st);
            }
        }
        blocks.push_back(block);
    }
    return blocks;
}

bool attnFails(double difference, double expected, double tolerance)
{
    return difference > expected + tolerance || difference < expected - tolerance;
}

} // namespace bist_report
