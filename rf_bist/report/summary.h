// A production run at a glance: many results files (one per unit) judged
// one by one and summed up: the run's yield, per group the units tested,
// passed and failed with their worst margins, and per group and channel the
// distribution of the measured level over the units at each frequency with
// its process capability (Cpk) against the limits.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bist_report.h"

namespace bist_report {

// Bounds on what the distributions hold, whatever the files: frequencies per
// group and channel, and levels kept over all units (4 bytes each). Units
// beyond the second bound are judged but left out of the distributions, and
// the page says so.
constexpr std::size_t kMaxGridPoints = 10000;
constexpr std::size_t kMaxStoredLevels = std::size_t(32) << 20;
// Failing units listed per group on the page (the CSV has them all).
constexpr std::size_t kMaxListedUnits = 50;

// Quantile p (0..1) of sorted values, interpolated linearly between the
// order statistics at (n - 1) p (the common default of statistics packages).
double quantile(const std::vector<double> &sorted, double p);

// One side of the process capability: (mean - lower limit) / 3 sd, or
// (upper limit - mean) / 3 sd. With sd 0 it is +inf inside the limit, -inf
// outside, 0 on it; nothing for fewer than two values.
std::optional<double> cpk(std::size_t n, double mean, double sd, double limit, bool upper);

// The capability every point should reach.
constexpr double kCpkTarget = 1.33;

struct FreqStats {
    double freq = 0;            // Hz
    std::size_t n = 0;          // finite levels
    std::size_t nonFinite = 0;  // levels the files hold as null (left out of the numbers below)
    double min = 0, q1 = 0, median = 0, q3 = 0, max = 0;
    double mean = 0, sd = 0;  // sample standard deviation (n - 1); 0 for one value
    std::optional<double> lowerLimit, upperLimit;  // the limit the self-test tests the point against
    std::optional<double> cpkLower, cpkUpper;
};

struct ChannelDistribution {
    int channel = 0;
    std::vector<FreqStats> points;  // in the first unit's frequency order
    std::size_t offGrid = 0;        // levels at frequencies the first unit did not measure (not included)
};

struct FailingUnit {
    std::size_t unit;              // index into Summary::units
    std::optional<Margin> worst;   // worst margin over both limits
    bool upper = false;            // the worst margin is to the upper limit
    std::string note;              // attenuator steps: what failed
};

struct GroupSummary {
    std::string key;
    bool attenuator = false;  // the attenuator steps of attenuator runs, not a test group
    bool noBail = false;
    std::size_t tested = 0;  // units that measured it
    std::size_t judged = 0;  // of them PASS or FAIL
    std::size_t passed = 0;
    std::vector<FailingUnit> failing;  // worst first
    LimitData lower, upper;            // of the first unit that has the group
    bool limitsDiffer = false;
    std::vector<ChannelDistribution> channels;
};

struct UnitRow {
    std::string group;
    Verdict verdict = Verdict::NotMeasured;
    bool noBail = false;
    bool disagrees = false;
    std::optional<Margin> worst[2];
    std::string note;
};

struct UnitSummary {
    std::string unit;   // the file's name without ".json"
    std::string path;
    std::string error;  // unreadable: why (no verdict)
    Verdict verdict = Verdict::NotJudged;
    std::vector<std::string> problems;       // defects of a partial file
    std::vector<std::string> notJudged;      // why NOT JUDGED
    std::vector<std::string> disagreements;  // "FAIL" flags that say otherwise
    std::vector<UnitRow> rows;               // one per group, then the attenuator steps
};

struct Summary {
    std::vector<UnitSummary> units;
    std::vector<GroupSummary> groups;  // in the order they first appear
    std::size_t judged = 0, passed = 0;
    std::size_t inDistributions = 0;  // units whose levels are in the distributions
};

class SummaryBuilder {
public:
    explicit SummaryBuilder(std::optional<double> attnTolerance) : tolerance_(attnTolerance) {}
    void addUnit(const std::string &unit, const std::string &path, const RunResults &run);
    void addUnreadable(const std::string &unit, const std::string &path, const std::string &why);
    Summary finish();

private:
    struct Grid {
        std::vector<double> freqs;
        std::unordered_map<double, std::size_t> index;
        std::vector<std::vector<float>> values;
        std::vector<std::size_t> nonFinite;
        std::size_t offGrid = 0;
    };
    GroupSummary &group(const std::string &key, bool attenuator, bool *fresh);

    std::optional<double> tolerance_;
    Summary summary_;
    std::map<std::string, std::size_t> groupIndex_;
    std::map<std::pair<std::size_t, int>, Grid> grids_;  // (group, channel)
    std::size_t stored_ = 0;
    bool full_ = false;
};

// The summary page (self-contained HTML) and the CSV: a header line, then one
// line per unit and group (an unreadable file: one line without a group).
std::string renderSummary(const Summary &summary, const std::string &generator);
std::string summaryCsv(const Summary &summary);

} // namespace bist_report
