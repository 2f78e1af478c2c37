// A production run summed up: yield, per-group figures, distributions and
// process capability.

#include "summary.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "attn_rule.h"

namespace bist_report {

// Judges the units of a run one at a time, gathering counts, rows, failures and raw levels, and
// turns the levels into statistics in one final pass. addUnit files one row per group and, while
// the memory bound allows, sorts the levels into a grid per group and channel whose frequencies
// come from the first unit stored there; addUnreadable records only an error. finish orders the
// failures, works out quartiles, spread and capability from the grids and moves the summary out,
// so it must be the last call. Failures and grids refer to units and groups by index, because
// those vectors grow as units arrive.
double quantile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return std::numeric_limits<double>::quiet_NaN();
    // The rank is fractional: for {1, 2, 3, 4} and p = 0.25, h is 0.75, so the result lies three
    // quarters of the way from 1 to 2, at 1.75.
    const double h = (static_cast<double>(sorted.size()) - 1) * std::clamp(p, 0.0, 1.0);
    const std::size_t lo = static_cast<std::size_t>(std::floor(h));
    // At p = 1, lo is already the last element; the cap keeps hi inside the vector.
    const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
    return sorted[lo] + (h - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

// With mean -51, sd 1 and a lower limit of -54 the distance is 3 and the result 3 / (3 * 1) = 1. A
// mean beyond its limit gives a negative value.
std::optional<double> cpk(std::size_t n, double mean, double sd, double limit, bool upper)
{
    if (n < 2 || !std::isfinite(mean) || !std::isfinite(sd) || !std::isfinite(limit))
        return std::nullopt;
    const double distance = upper ? limit - mean : mean - limit;
    // Handled apart because the division below would give NaN for a mean exactly on the limit.
    if (sd == 0)
        return distance > 0 ? std::numeric_limits<double>::infinity()
               : distance < 0 ? -std::numeric_limits<double>::infinity()
                              : 0.0;
    return distance / (3 * sd);
}

// Finds or creates the group's entry. The returned reference points into a vector, so it holds
// only until a later call adds another group.
GroupSummary &SummaryBuilder::group(const std::string &key, bool attenuator, bool *fresh)
{
    const std::string k = (attenuator ? "\x01" : "") + key;  // the attenuator row never meets a group's name
    // The current size is the index the new entry gets, so the emplace_back below must follow
    // whenever the key was added.
    auto [it, added] = groupIndex_.try_emplace(k, summary_.groups.size());
    if (added) {
        summary_.groups.emplace_back();
        summary_.groups.back().key = key;
        summary_.groups.back().attenuator = attenuator;
    }
    if (fresh)
        *fresh = added;
    return summary_.groups[it->second];
}

// The unit joins the list but no yield count and no group. A non-empty error is what the page and
// the CSV recognise it by, so the reason must not be empty.
void SummaryBuilder::addUnreadable(const std::string &unit, const std::string &path, const std::string &why)
{
    UnitSummary u;
    u.unit = unit;
    u.path = path;
    u.error = why;
    u.verdict = Verdict::NotJudged;
    summary_.units.push_back(std::move(u));
}

namespace {

// Compares exactly and in order: the same curve cut into different segments counts as different.
bool sameLimits(const LimitData &a, const LimitData &b)
{
    if (a.present != b.present || a.usable != b.usable || a.segments.size() != b.segments.size())
        return false;
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
        const LimitSegment &x = a.segments[i], &y = b.segments[i];
        if (x.f0 != y.f0 || x.f1 != y.f1 || x.db0 != y.db0 || x.db1 != y.db1)
            return false;
    }
    return true;
}

// Picks the smaller margin of lower [0] and upper [1] and reports the side through upper. A tie
// goes to the lower limit; with neither present the result is empty.
std::optional<Margin> worstOf(const std::optional<Margin> m[2], bool *upper)
{
    if (m[0] && (!m[1] || m[0]->db <= m[1]->db)) {
        *upper = false;
        return m[0];
    }
    *upper = true;
    return m[1];
}

} // namespace

void SummaryBuilder::addUnit(const std::string &unit, const std::string &path, const RunResults &run)
{
    // The index this unit will have once it is pushed at the end; the failing entries store it
    // before then.
    const std::size_t unitIndex = summary_.units.size();
    const RunJudgement j = judgeRun(run, tolerance_);
    UnitSummary u;
    u.unit = unit;
    u.path = path;
    u.verdict = j.verdict;
    u.problems = run.problems;
    u.notJudged = j.notJudged;
    u.disagreements = j.disagreements;

    // Whether this unit's levels go into the distributions: all of them or
    // none, so that every frequency counts the same units.
    std::size_t levels = 0;
    for (const GroupData &g : run.groups)
        for (const ChannelData &cd : g.channel)
            if (cd.measured)
                levels += cd.power.size();
    // The bound is 32 * 2^20 = 33554432 levels, 128 MiB as floats. Once one unit does not fit,
    // full_ shuts out all later ones, even smaller ones, so the stored units are the first ones of
    // the run.
    const bool distribute = !full_ && stored_ + levels <= kMaxStoredLevels;
    if (distribute)
        ++summary_.inDistributions;
    else
        full_ = true;

    for (std::size_t gi = 0; gi < run.groups.size(); ++gi) {
        const GroupData &g = run.groups[gi];
        const GroupJudgement &gj = j.groups[gi];
        UnitRow row;
        row.group = g.key;
        row.verdict = gj.verdict;
        row.noBail = g.noBail;
        row.disagrees = gj.flagDisagrees;
        row.worst[0] = gj.worst[0];
        row.worst[1] = gj.worst[1];
        if (gj.verdict == Verdict::NotJudged || gj.verdict == Verdict::NotMeasured)
            row.note = gj.why;
        if (gj.flagDisagrees)
            row.note += std::string(row.note.empty() ? "" : "; ") + "the file marks it " +
                        (g.flag == FailFlag::Fail ? "FAIL" : "passed");
        u.rows.push_back(row);

        bool fresh = false;
        GroupSummary &gs = group(g.key, false, &fresh);
        // Grids are keyed by position, since a pointer to the group would not survive the vector's
        // growth.
        const std::size_t gIndex = static_cast<std::size_t>(&gs - summary_.groups.data());
        if (fresh) {
            gs.lower = g.lower;
            gs.upper = g.upper;
            gs.noBail = g.noBail;
        } else if (!sameLimits(gs.lower, g.lower) || !sameLimits(gs.upper, g.upper)) {
            // Each later unit is compared with the first unit's curves, not with its
            // predecessor's, and the mark is never taken back.
            gs.limitsDiffer = true;
        }
        // The unit keeps its row, but a group it did not measure enters neither the counts nor the
        // distributions.
        if (gj.verdict == Verdict::NotMeasured)
            continue;
        ++gs.tested;
        if (gj.verdict == Verdict::Pass || gj.verdict == Verdict::Fail)
            ++gs.judged;
        if (gj.verdict == Verdict::Pass)
            ++gs.passed;
        if (gj.verdict == Verdict::Fail) {
            FailingUnit f{unitIndex, std::nullopt, false, ""};
            f.worst = worstOf(gj.worst, &f.upper);
            gs.failing.push_back(f);
        }
        if (!distribute || !g.measured)
            continue;
        for (int ch = 0; ch < 2; ++ch) {
            const ChannelData &cd = g.channel[ch];
            if (!cd.measured)
                continue;
            Grid &grid = grids_[{gIndex, ch}];
            if (grid.freqs.empty() && grid.offGrid == 0) {
                // The first unit stored here fixes the frequencies. A repeated frequency gets a
                // single slot, and index maps each frequency to that slot.
                for (double f : g.freqs) {
                    if (grid.freqs.size() >= kMaxGridPoints)
                        break;
                    if (grid.index.try_emplace(f, grid.freqs.size()).second)
                        grid.freqs.push_back(f);
                }
                grid.values.resize(grid.freqs.size());
                grid.nonFinite.resize(grid.freqs.size());
            }
            // Units of one production run usually share the sweep; then position i is the slot and
            // the hash lookup per level is spared. Frequencies match only when exactly equal.
            const bool sameGrid = g.freqs.size() == grid.freqs.size() && g.freqs == grid.freqs;
            for (std::size_t i = 0; i < g.freqs.size() && i < cd.power.size(); ++i) {
                // A point without a level counts neither as a value nor as non-finite.
                if (!cd.power[i])
                    continue;
                std::size_t at = i;
                if (!sameGrid) {
                    auto it = grid.index.find(g.freqs[i]);
                    if (it == grid.index.end()) {
                        ++grid.offGrid;
                        continue;
                    }
                    at = it->second;
                }
                if (std::isfinite(*cd.power[i])) {
                    grid.values[at].push_back(static_cast<float>(*cd.power[i]));
                    ++stored_;
                } else {
                    ++grid.nonFinite[at];
                }
            }
        }
    }

    // Attenuator steps get a row and a group of their own, kept apart from a test group of the
    // same name by the attenuator flag.
    if (j.attn) {
        UnitRow row;
        row.group = "(attenuator steps)";
        row.verdict = j.attn->verdict;
        if (j.attn->verdict == Verdict::NotJudged)
            row.note = j.attn->why;
        else
            row.note = std::to_string(j.attn->outside) + " step comparison(s) outside the tolerance, " +
                       std::to_string(j.attn->failing) + " of them above 700 MHz";
        u.rows.push_back(row);
        GroupSummary &gs = group("(attenuator steps)", true, nullptr);
        ++gs.tested;
        if (j.attn->verdict != Verdict::NotJudged)
            ++gs.judged;
        if (j.attn->verdict == Verdict::Pass)
            ++gs.passed;
        if (j.attn->verdict == Verdict::Fail)
            gs.failing.push_back({unitIndex, std::nullopt, false, row.note});
    }

    if (u.verdict == Verdict::Pass || u.verdict == Verdict::Fail)
        ++summary_.judged;
    if (u.verdict == Verdict::Pass)
        ++summary_.passed;
    summary_.units.push_back(std::move(u));
}

// Leaves the builder's summary moved from, so no unit may be added afterwards.
Summary SummaryBuilder::finish()
{
    for (GroupSummary &gs : summary_.groups)
        std::stable_sort(gs.failing.begin(), gs.failing.end(), [](const FailingUnit &a, const FailingUnit &b) {
            // A failure without a margin sorts last; the stable sort keeps such entries, the
            // attenuator ones among them, in unit order.
            const double ma = a.worst ? a.worst->db : std::numeric_limits<double>::infinity();
            const double mb = b.worst ? b.worst->db : std::numeric_limits<double>::infinity();
            return ma < mb;
        });
    for (auto &[key, grid] : grids_) {
        GroupSummary &gs = summary_.groups[key.first];
        ChannelDistribution dist;
        dist.channel = key.second;
        dist.offGrid = grid.offGrid;
        // The limit each point is tested against, walked as the self-test
        // walks the first unit's frequencies.
        std::vector<std::optional<double>> limits[2];
        for (bool upper : {false, true}) {
            const LimitData &limit = upper ? gs.upper : gs.lower;
            limits[upper].assign(grid.freqs.size(), std::nullopt);
            if (!limit.usable)
                continue;
            LimitWalk walk(limit.segments);
            // The frequencies go to the walk in grid order, one call each. Points after the walk
            // has ended keep no limit and so get no capability.
            for (std::size_t i = 0; i < grid.freqs.size() && !walk.ended(); ++i)
                if (const LimitSegment *seg = walk.next(grid.freqs[i])) {
                    const double l = segmentLimit(*seg, grid.freqs[i]);
                    if (!std::isnan(l))
                        limits[upper][i] = l;
                }
        }
        std::vector<double> sorted;
        for (std::size_t i = 0; i < grid.freqs.size(); ++i) {
            FreqStats st;
            st.freq = grid.freqs[i];
            st.nonFinite = grid.nonFinite[i];
            sorted.assign(grid.values[i].begin(), grid.values[i].end());
            // Swapping with an empty vector releases the floats at once, so memory shrinks as the
            // statistics grow.
            std::vector<float>().swap(grid.values[i]);
            std::sort(sorted.begin(), sorted.end());
            st.n = sorted.size();
            st.lowerLimit = limits[0][i];
            st.upperLimit = limits[1][i];
            if (st.n) {
                st.min = sorted.front();
                st.max = sorted.back();
                st.q1 = quantile(sorted, 0.25);
                st.median = quantile(sorted, 0.5);
                st.q3 = quantile(sorted, 0.75);
                double sum = 0;
                for (double v : sorted)
                    sum += v;
                st.mean = sum / static_cast<double>(st.n);
                double ss = 0;
                for (double v : sorted)
                    ss += (v - st.mean) * (v - st.mean);
                // Divides by n - 1: levels -50, -51 and -52 have mean -51 and squares summing to
                // 2, so sd is 1. A single level gets 0 here, and cpk then returns nothing for it.
                st.sd = st.n > 1 ? std::sqrt(ss / static_cast<double>(st.n - 1)) : 0;
                if (st.lowerLimit)
                    st.cpkLower = cpk(st.n, st.mean, st.sd, *st.lowerLimit, false);
                if (st.upperLimit)
                    st.cpkUpper = cpk(st.n, st.mean, st.sd, *st.upperLimit, true);
            }
            // Points without a finite level are kept too, with n = 0, so readers must check n
            // before using the figures.
            dist.points.push_back(st);
        }
        gs.channels.push_back(std::move(dist));
    }
    grids_.clear();
    for (GroupSummary &gs : summary_.groups)
        std::sort(gs.channels.begin(), gs.channels.end(),
                  [](const ChannelDistribution &a, const ChannelDistribution &b) { return a.channel < b.channel; });
    return std::move(summary_);
}

} // namespace bist_report
