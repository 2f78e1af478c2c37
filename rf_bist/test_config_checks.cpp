// Judging a measured test section: limit curves, attenuator steps, and the
// results file that records what was measured.

#include "test_config.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "attn_rule.h"
#include "limit_curve.h"

extern "C" int zarn_dbg;

using nlohmann::json;

// Turns the curve into segments and walks them alongside the frequency list. A point for which the
// walk gives no segment is not judged. zarn_dbg affects only the messages, not the result.
int checkThresholdCurve(int channel, int upper, json curve, json measured, json freqs)
{
    const std::vector<LimitSegment> segments = limitSegments(curve, upper);
    // Without a segment there is nothing to judge, so the curve passes before the two arrays are
    // even looked at.
    if (segments.empty())
        return 0;

    const json &points = freqs;
    const json &levels = measured;
    // The conversion is made only for its exception; past these checks both values are arrays and
    // can be indexed.
    if (!points.is_array())
        (void)points.get<std::vector<double>>();  // type error 302
    if (!levels.is_array())
        (void)levels.get<std::vector<double>>();
    if (levels.size() != points.size())
        throw std::runtime_error("power array of channel " + std::to_string(channel) + " has " +
                                 std::to_string(levels.size()) + " entries for " +
                                 std::to_string(points.size()) + " frequencies");

    // The walk keeps its place between calls, so the frequencies are fed to it once each, in list
    // order. Once it has ended, the remaining points are not judged.
    LimitWalk walk(segments);
    int result = 0;
    for (std::size_t i = 0; i < points.size() && !walk.ended(); ++i) {
        const double f = points[i].get<double>();
        const LimitSegment *seg = walk.next(f);
        if (!seg)
            continue;
        // A NaN or infinity is still a number in the document in memory and converts here; read
        // back from a results file it would be null and throw.
        const double m = levels[i].get<double>();
        const double limit = segmentLimit(*seg, f);
        if (!levelBreaksLimit(m, limit, upper))
            continue;
        // Set before the verbosity test so that a quiet run still fails. The loop goes on, so
        // later violations are reported too.
        result = 1;
        if (zarn_dbg < 0)
            continue;
        if (!std::isfinite(m))
            // Written to the results file as null: say here what it was.
            zarn_warn("Measured power for channel %d at %.1f MHz is not a finite level (%s): fails the %s "
                      "threshold %.2f dB",
                      channel, f / 1000000, std::isnan(m) ? "nan" : m > 0 ? "inf" : "-inf",
                      upper ? "upper" : "lower", limit);
        else if (upper)
            zarn_warn("Measured power %.2f dB for channel %d at %.1f MHz exceeds threshold %.2f dB", m, channel,
                      f / 1000000, limit);
        else
            zarn_warn("Measured power %.2f dB for channel %d at %.1f MHz is below threshold %.2f dB", m, channel,
                      f / 1000000, limit);
    }
    return result;
}

// Joins the verdicts of both channels: channel 0 breaking its lower limit and channel 1 its upper
// one gives 1 | 2 = 3. If "FREQS" is missing, the first line inserts it as null and the conversion
// then throws.
int validateResult(json &group)
{
    (void)group["FREQS"].get<std::vector<double>>();
    const json &g = group;
    int flags = 0;
    for (int ch = 0; ch < 2; ++ch) {
        auto power = g.find("power " + std::to_string(ch));
        // A channel without a measurement, as after a single-channel run, is skipped and does not
        // count as failed.
        if (power == g.end())
            continue;
        auto lower = g.find("THRESH_MIN");
        if (lower != g.end()) {
            if (zarn_dbg >= 0)
                zarn_notice("Validating lower threshold");
            if (checkThresholdCurve(ch, 0, *lower, *power, group["FREQS"]))
                flags |= 1;
        }
        auto upper = g.find("THRESH_MAX");
        if (upper != g.end()) {
            if (zarn_dbg >= 0)
                zarn_notice("Validating upper threshold");
            if (checkThresholdCurve(ch, 1, *upper, *power, group["FREQS"]))
                flags |= 2;
        }
    }
    return flags;
}

namespace {

// The returned reference points into section and lives no longer than it. index must be below
// section.size(), since the const operator[] does not check array bounds; checkAttnSteps tests the
// size first.
const json &powerArray(const json &section, std::size_t index, int ch)
{
    const std::string key = "power " + std::to_string(ch);
    const json &group = section[index];
    auto it = group.is_object() ? group.find(key) : group.end();
    if (it == group.end() || !it->is_array())
        throw std::runtime_error("attenuator check: group " + std::to_string(index) + " has no \"" + key +
                                 "\" measurement");
    return *it;
}

// The measured section as the attenuator rule reads it.
class SectionLevels : public attn_rule::Levels {
public:
    // Keeps references only, so section and freqs must outlive this object.
    SectionLevels(const json &section, const json &freqs) : section_(section), freqs_(freqs) {}
    std::size_t points(std::size_t block) const override
    {
        return powerArray(section_, attn_rule::blockBase(block), 0).size();
    }
    // Returns a value whenever it returns: a missing measurement throws in powerArray and does not
    // become an empty optional.
    std::optional<double> level(std::size_t group, int channel, std::size_t point) const override
    {
        return powerArray(section_, group, channel)[point].get<double>();
    }
    double freq(std::size_t point) const override { return freqs_[point].get<double>(); }

private:
    const json &section_;
    const json &freqs_;
};

} // namespace

int checkAttnSteps(const json &section, double tolerance)
{
    using namespace attn_rule;
    if (!section.is_array())
        (void)section[0];  // the library's own type error 305
    if (section.size() < kGroups)
        throw std::runtime_error("attenuator check needs " + std::to_string(kGroups) +
                                 " measured groups, the test section has " + std::to_string(section.size()));

    // Everything a block reads is checked before any comparison is made, so a
    // short or missing measurement stops the check before it reports anything.
    const json &group0 = section[0];
    // Group 0's frequencies stand for those of every group, so this one list has to cover the
    // points of each block.
    auto freqsIt = group0.is_object() ? group0.find("FREQS") : group0.end();
    if (freqsIt == group0.end() || !freqsIt->is_array())
        throw std::runtime_error("attenuator check: group 0 has no \"FREQS\" list");
    const json &freqs = *freqsIt;
    for (std::size_t block = 0; block < kBlocks; ++block) {
        const std::size_t base = blockBase(block);
        // Channel 0 of the block's first group sets the count that its other arrays must match,
        // which is why SectionLevels::points can ask that array alone.
        const std::size_t points = powerArray(section, base, 0).size();
        for (int ch = 0; ch < 2; ++ch)
            for (std::size_t s = 0; s < kStepsPerBlock; ++s)
                if (powerArray(section, base + s, ch).size() != points)
                    throw std::runtime_error("attenuator check: group " + std::to_string(base + s) + " has " +
                                             std::to_string(powerArray(section, base + s, ch).size()) +
                                             " points on channel " + std::to_string(ch) + ", group " +
                                             std::to_string(base) + " has " + std::to_string(points));
        // A longer list is accepted; with a shorter one, SectionLevels::freq could index past the
        // end.
        if (freqs.size() < points)
            throw std::runtime_error("attenuator check: group 0 \"FREQS\" has " + std::to_string(freqs.size()) +
                                     " entries for " + std::to_string(points) + " points");
    }

    int result = 0;
    forEachComparison(SectionLevels(section, freqs), tolerance, [&](const Comparison &c) {
        if (!c.outside)
            return;
        const json &first = section[blockBase(c.block)];
        auto grp = first.is_object() ? first.find("GRP") : first.end();
        // Converting a null value raises the library's error for a missing "GRP". That happens
        // only once a step is outside its tolerance, and even when messages are off.
        const std::string label = grp == first.end() ? json().get<std::string>()  // type error 302
                                                     : grp->get<std::string>();
        if (zarn_dbg >= 0)
            zarn_warn("Attenator group %s failed for %0.1f attentuation for channel %d at frequency "
                      "%0.1f MHz. Difference was %0.2f.",
                      label.c_str(), -c.expected, c.channel, c.freq / 1000000, *c.difference);
        // 4 is a separate bit from validateResult's 1 and 2, so sweepRf can or it into its own
        // result.
        if (c.failsUnit)
            result = 4;
    });
    return result;
}

void write_conf(std::string path, json document)
{
    // A successful open already empties an existing file, before anything is written.
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out)
        return;
    // The library takes the stream width as its indent. Numbers that are not finite come out as
    // null, because JSON has no notation for them.
    out << std::setw(4) << document << std::endl;
}
