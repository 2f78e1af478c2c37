// The self-test report: reading results files (what zarn_rf_bist -o and
// zarn_bb_check -o write) and the computing parts of the report (which points
// break a limit, worst margins, attenuator step differences, plot scaling),
// kept apart from the HTML so tests can reach them.
//
// What a results file may be:
// - unusable, refused with ResultsError (no report is written): not JSON, a
//   root that is null (the configuration had no section for the loopback
//   mode) or neither an array nor an object of groups;
// - partial, drawn for what it has, every defect listed in `problems` (the
//   program then ends with its "incomplete" status): a group that is no
//   object, a measured group without a usable "FREQS", a level array that is
//   not an array or whose length differs from "FREQS" (only the points that
//   have both a frequency and a level are drawn), null or non-numeric levels
//   (that point has no value), a limit curve that cannot be read (not drawn);
// - complete otherwise. Groups the run never reached (it bailed before them)
//   and a channel left out with -c are normal and are shown as not measured.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "limit_curve.h"

namespace bist_report {

using Level = std::optional<double>;

class ResultsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ChannelData {
    bool measured = false;
    std::vector<Level> power;  // one per frequency (missing values empty)
    std::vector<Level> noise;  // empty when the file has no noise array
};

struct LimitData {
    bool present = false;
    bool usable = false;  // false when the curve could not be read
    std::vector<LimitSegment> segments;
};

struct GroupData {
    std::string name;  // "NAME", or "(unnamed)"
    std::string type;  // "TYPE" when the group has one (baseband sweeps)
    std::string grp;   // "GRP" (attenuator blocks)
    std::string txGains, rxGains;  // "PAD 52, IAMP 0"; empty when none
    bool measured = false;
    bool fail = false;  // "FAIL": true
    bool noBail = false;
    std::vector<double> freqs;  // Hz
    ChannelData channel[2];
    LimitData lower, upper;  // "THRESH_MIN", "THRESH_MAX"
};

struct RunResults {
    std::string label;  // legend text (the file's name)
    std::vector<GroupData> groups;
    std::vector<std::string> problems;  // defects of a partial file
};

// Reads one results file's text. Throws ResultsError for an unusable file.
RunResults parseResults(const std::string &text, const std::string &label);

// One point tested against a limit, walked exactly as the self-test walks.
struct PointCheck {
    std::size_t index;
    double freq;    // Hz
    double level;   // dB
    double limit;   // dB
    double margin;  // dB inside the limit: level - limit (lower), limit - level (upper)
    bool fails;     // strictly outside; a level equal to the limit passes
};

// The points of one channel that a limit curve tests (points without a value
// are passed over but still move the walk on).
std::vector<PointCheck> checkPoints(const std::vector<LimitSegment> &segments, const std::vector<double> &freqs,
                                    const std::vector<Level> &levels, bool upper);

struct Margin {
    double db;    // smallest margin (negative: broken)
    double freq;  // Hz
    int channel;
};

// The worst margin of a group to one of its limits over both channels, or
// nothing when no point is tested against it. A zero-width segment's
// non-number limit tests nothing and gives no margin.
std::optional<Margin> worstMargin(const GroupData &group, bool upper);

// How many points of the group break a limit (both channels, both limits).
std::size_t failingPoints(const GroupData &group);

// The part of a segment inside [fmin, fmax] (Hz), or nothing when it lies
// outside. The ends are interpolated on the segment.
std::optional<LimitSegment> clipSegment(const LimitSegment &seg, double fmin, double fmax);

// A plot axis: rounded ends and a tick step of 1, 2 or 5 times a power of ten.
struct Axis {
    double lo;
    double hi;
    double step;
};
// Equal ends (a single frequency, equal levels) are widened by one unit on
// each side; non-finite input gives 0 to 1.
Axis niceAxis(double min, double max);

// Attenuator blocks: groups 0-3, 4-7, 8-11; step 3 is the reference and
// steps 0, 1, 2 are expected 18, 12 and 6 dB below it.
struct AttnStep {
    int step;
    double expected;               // dB
    std::vector<Level> difference;  // reference minus step, per point
};
struct AttnBlock {
    std::string label;  // "GRP" of its first group
    std::vector<double> freqs;
    std::vector<AttnStep> steps[2];  // per channel; empty when not measured
};

// True when the section is an attenuator run: 12 groups or more and a "GRP"
// on the first group of each block.
bool isAttnRun(const RunResults &run);
std::vector<AttnBlock> attnBlocks(const RunResults &run);

// A difference outside expected +- tolerance (a difference on a bound passes).
bool attnFails(double difference, double expected, double tolerance);

} // namespace bist_report
