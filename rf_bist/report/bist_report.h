// The self-test report: reading results files (what zarn_rf_bist -o and
// zarn_bb_check -o write) and judging them (which points break a limit, worst
// margins, attenuator steps, each group's verdict and the file's), kept apart
// from the HTML so tests can reach them.
//
// What a results file may be:
// - unusable, refused with ResultsError (no report is written): not JSON
//   (including a number too large for a double), larger than kMaxInputBytes,
//   nested deeper than kMaxDepth, more than kMaxGroups groups, a root that is
//   null (the configuration had no section for the loopback mode) or neither
//   an array nor an object of groups;
// - partial, drawn for what it has, every defect listed in `problems`: a
//   group that is no object, a measured group without a usable "FREQS", a
//   level array that is not an array or whose length differs from "FREQS",
//   non-numeric levels, a limit curve that cannot be read, a "FAIL" that is
//   not a boolean;
// - complete otherwise. Groups the run never reached (it bailed before them)
//   and a channel left out with -c are normal and are shown as not measured.
//   A null level is what the self-test writes for a level that was not a
//   finite number: it is no defect of the file, and it fails every limit it
//   meets, as it did on the unit.
//
// The verdicts are computed here from the levels and the limit curves with
// the self-test's own rules (limit_curve, attn_rule); the file's "FAIL" flags
// are only compared with them.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "limit_curve.h"

namespace bist_report {

// Bounds on what one results file may hold. A results file of the shipped
// configurations is a few tens of kB.
constexpr std::size_t kMaxInputBytes = 8u << 20;  // 8 MiB
constexpr int kMaxDepth = 64;                      // results files nest 4 deep
constexpr std::size_t kMaxGroups = 1000;

// A level in dB. NaN: the file holds null (a level that was not a finite
// number on the unit). Nothing: no value at all (missing, or not a number).
using Level = std::optional<double>;

class ResultsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ChannelData {
    bool measured = false;
    std::vector<Level> power;  // one per frequency
    std::vector<Level> noise;  // empty when the file has no noise array
};

struct LimitData {
    bool present = false;
    bool usable = false;  // false when the curve could not be read
    std::vector<LimitSegment> segments;
};

enum class FailFlag { None, Fail, Malformed };  // "FAIL" absent or false, true, anything else

struct GroupData {
    std::string name;  // "NAME", or "(unnamed)"
    std::string key;   // what groups of several files are matched by: the name, and
                       // for the second and later group of one name in a file, its ordinal
    std::string type;  // "TYPE" when the group has one (baseband sweeps)
    std::string grp;   // "GRP" (attenuator blocks)
    std::string txGains, rxGains;  // "PAD 52, IAMP 0"; empty when none
    bool measured = false;
    std::string unreadable;  // why a group of the file cannot be judged at all
    FailFlag flag = FailFlag::None;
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
    Level level;    // dB; NaN not finite; nothing: no value (not judged)
    double limit;   // dB
    double margin;  // dB inside the limit: level - limit (lower), limit - level
                    // (upper); -inf for a level that is not finite, NaN when not judged
    bool judged;
    bool fails;     // the self-test's rule: strictly outside, or not finite
};

// The points of one channel that a limit curve tests. A zero-width segment's
// non-number limit tests nothing.
std::vector<PointCheck> checkPoints(const std::vector<LimitSegment> &segments, const std::vector<double> &freqs,
                                    const std::vector<Level> &levels, bool upper);

struct Margin {
    double db;    // smallest margin (negative: broken; -inf: a level that was not finite)
    double freq;  // Hz
    int channel;
};

// The worst margin of a group to one of its limits over both channels, or
// nothing when no point is judged against it.
std::optional<Margin> worstMargin(const GroupData &group, bool upper);

// How many points of the group break a limit (both channels, both limits).
std::size_t failingPoints(const GroupData &group);

enum class Verdict { Pass, Fail, NotJudged, NotMeasured };
const char *verdictText(Verdict v);  // "PASS", "FAIL", "NOT JUDGED", "NOT MEASURED"

struct GroupJudgement {
    Verdict verdict = Verdict::NotMeasured;
    std::size_t judged = 0;   // point comparisons made (channel x limit)
    std::size_t failing = 0;  // of them outside
    std::size_t unjudged = 0; // tested points without a value
    std::string why;          // why NOT JUDGED / NOT MEASURED
    std::optional<Margin> worst[2];  // to the lower, to the upper limit
    bool flagDisagrees = false;       // the file's "FAIL" says otherwise
};

// A group's verdict from its levels and limits: FAIL when a point breaks a
// limit; NOT MEASURED when nothing was measured; NOT JUDGED when a limit
// could not be read, a tested point has no value, or no point met a limit
// (no limit curve, every point in a gap); PASS otherwise.
GroupJudgement judgeGroup(const GroupData &group);

// The part of a segment inside [fmin, fmax] (Hz), or nothing when it lies
// outside. The ends are interpolated on the segment.
std::optional<LimitSegment> clipSegment(const LimitSegment &seg, double fmin, double fmax);

// A plot axis: rounded ends and a tick step of 1, 2 or 5 times a power of ten.
struct Axis {
    double lo;
    double hi;
    double step;
};
// Equal ends (a single frequency, equal levels, or ends closer than the
// doubles can tell apart in ticks) are widened by one unit on each side;
// non-finite input gives 0 to 1. The span always holds a few ticks at most
// 100 apart that the doubles can tell apart.
Axis niceAxis(double min, double max);
// The values of the ticks of an axis (never more than 101).
std::vector<double> axisTicks(const Axis &axis);

// Attenuator blocks (attn_rule): step 3 is the reference and steps 0, 1, 2
// are expected 18, 12 and 6 dB below it.
struct AttnStep {
    int step;
    double expected;                // dB
    std::vector<Level> difference;  // reference minus step, per point (NaN: a level not finite)
    std::vector<char> outside;      // per point, when a tolerance is given
};
struct AttnBlock {
    std::string label;  // "GRP" of its first group
    std::vector<double> freqs;
    bool compared = false;  // every step measured on both channels, arrays of one length
    std::vector<AttnStep> steps[2];  // per channel; empty when not compared
};

// True when the section is an attenuator run: 12 groups or more and a "GRP"
// on the first group of each block.
bool isAttnRun(const RunResults &run);
// The blocks of an attenuator run, judged against the tolerance when given.
std::vector<AttnBlock> attnBlocks(const RunResults &run, std::optional<double> tolerance = std::nullopt);

struct AttnJudgement {
    Verdict verdict = Verdict::NotJudged;  // PASS, FAIL or NOT JUDGED
    std::size_t outside = 0;               // comparisons outside the tolerance
    std::size_t failing = 0;               // of them above 700 MHz (they fail the unit)
    std::string why;                       // why NOT JUDGED
};
AttnJudgement judgeAttn(const RunResults &run, std::optional<double> tolerance);

struct RunJudgement {
    Verdict verdict = Verdict::NotJudged;  // PASS, FAIL or NOT JUDGED
    std::vector<GroupJudgement> groups;    // one per group of the file
    std::optional<AttnJudgement> attn;     // attenuator runs only
    std::vector<std::string> notJudged;    // why the file is NOT JUDGED
    std::vector<std::string> disagreements;  // groups whose "FAIL" flag says otherwise
};

// The file's verdict, as the self-test decides its result: FAIL when a group
// that is not a no-bail group fails, or (tolerance given) an attenuator step
// fails above 700 MHz; NOT JUDGED when there is nothing to judge or
// something could not be judged (a group of the run not measured, not judged,
// an attenuator run without tolerance); PASS otherwise. No-bail groups are
// judged and shown but do not decide the file's verdict.
RunJudgement judgeRun(const RunResults &run, std::optional<double> attnTolerance);

// Text from a file made safe for a terminal: control characters (C0, DEL,
// C1, and the bidirectional overrides) and backslashes shown escaped, and
// long text cut to max bytes (on a character boundary) with the length said.
std::string terminalText(const std::string &text, std::size_t max = 200);
// Long text cut for display (on a character boundary), with "…" appended.
std::string shortText(const std::string &text, std::size_t max = 200);

} // namespace bist_report
