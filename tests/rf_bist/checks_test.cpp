// Limit-curve validation, attenuator step check and the results file writer,
// exercised directly on JSON groups.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "test_config.h"

extern "C" {
// The verbosity level shared with the checks under test, defined here with C linkage. It stays at
// 2 so that notices and warnings reach stderr, where the tests compare them; a test that changes
// it must put it back.
int zarn_dbg = 2;
}

using nlohmann::json;

namespace {

const std::string kWarn = "\x1b[33m<warn> ";
const std::string kReset = "\n\x1b[0m";

// Builds a whole warning line, colour codes included. Tests compare captured stderr with such
// lines for equality, so an additional or missing message fails them too.
std::string warnLine(const std::string &text)
{
    return kWarn + text + kReset;
}

struct CurveCase {
    // Also used as the suffix of the generated test name, so it must be unique within the suite
    // and hold only letters, digits and underscores.
    const char *name;
    json curve;
    // freqs and levels run in parallel: entry i of levels was measured at entry i of freqs, in Hz.
    json freqs;
    json levels;
    // Zero checks the curve as a lower limit, one as an upper limit.
    int upper;
    int expected;
    std::string expectedErr;
};

// GoogleTest finds this through the namespace of the argument type, so it must stay beside the
// struct. It makes a failure show the case name rather than the raw contents of the parameter.
void PrintTo(const CurveCase &c, std::ostream *os)
{
    *os << c.name;
}

class CurveTest : public ::testing::TestWithParam<CurveCase> {};

TEST_P(CurveTest, FlagsAndWarnings)
{
    const CurveCase &c = GetParam();
    ::testing::internal::CaptureStderr();
    // The levels go before the frequencies here, the reverse of their order in CurveCase. Both are
    // JSON values, so a swap would still compile.
    const int got = checkThresholdCurve(1, c.upper, c.curve, c.levels, c.freqs);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The return value and the text are checked separately, because a limit could be flagged
    // without its warning or the other way round.
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(err, c.expectedErr);
}

// Curve points are taken in pairs, each pair being one segment. This one is flat at -40 dB from 1
// to 2 GHz and flat at -30 dB from 2 to 3 GHz, with both segments touching at 2 GHz.
const json kSteps = {{"FREQS", {1e9, 2e9, 2e9, 3e9}}, {"DB", {-40, -40, -30, -30}}};
// A single sloping segment whose limit is a tenth of the frequency, for example 2.5 dB at 25 Hz
// and 7.5 dB at 75 Hz.
const json kRamp = {{"FREQS", {0, 100}}, {"DB", {0, 10}}};
// Two segments with a hole between 200 and 300 Hz, where no limit applies.
const json kGap = {{"FREQS", {100, 200, 300, 400}}, {"DB", {-10, -10, -20, -20}}};

// The cases pin down how points are matched to segments. At 2 GHz, -35 dB passes the lower limit
// because the first segment's -40 dB applies, not the second's -30 dB. The walk only moves
// forward: after 350 Hz has selected the second segment, 150 Hz is skipped although -100 dB is far
// below -10 dB, and a point above the last segment ends the walk for those after it. Frequencies
// are printed in MHz with one decimal, so points of a few hundred Hz appear as 0.0 MHz.
INSTANTIATE_TEST_SUITE_P(
    Curves, CurveTest,
    ::testing::Values(
        CurveCase{"second_segment_fails_lower", kSteps, {2.5e9}, {-35.0}, 0, 1,
                  warnLine("Measured power -35.00 dB for channel 1 at 2500.0 MHz is below threshold -30.00 dB")},
        CurveCase{"joint_uses_first_segment", kSteps, {2e9}, {-35.0}, 0, 0, ""},
        CurveCase{"equal_level_passes_lower", kSteps, {1.5e9}, {-40.0}, 0, 0, ""},
        CurveCase{"equal_level_passes_upper", kSteps, {1.5e9}, {-40.0}, 1, 0, ""},
        CurveCase{"upper_fails_above", kSteps, {1.5e9}, {-39.5}, 1, 1,
                  warnLine("Measured power -39.50 dB for channel 1 at 1500.0 MHz exceeds threshold -40.00 dB")},
        // limit at 25 is 2.5: 2.49 breaks a lower limit, 2.5 does not.
        CurveCase{"interpolated_lower", kRamp, {25, 75}, {2.49, 7.5}, 0, 1,
                  warnLine("Measured power 2.49 dB for channel 1 at 0.0 MHz is below threshold 2.50 dB")},
        CurveCase{"segment_end_value", kRamp, {100}, {9.99}, 0, 1,
                  warnLine("Measured power 9.99 dB for channel 1 at 0.0 MHz is below threshold 10.00 dB")},
        CurveCase{"below_first_segment_untested", kGap, {50}, {-100.0}, 0, 0, ""},
        CurveCase{"gap_untested", kGap, {250}, {-100.0}, 0, 0, ""},
        CurveCase{"above_last_segment_ends_walk", kGap, {500, 150}, {-100.0, -100.0}, 0, 0, ""},
        CurveCase{"unsorted_point_below_current_segment_skipped", kGap, {350, 150}, {-15.0, -100.0}, 0,
                  0, ""},
        CurveCase{"every_failing_point_reported", kGap, {150, 350}, {-9.0, -19.0}, 1, 1,
                  warnLine("Measured power -9.00 dB for channel 1 at 0.0 MHz exceeds threshold -10.00 dB") +
                      warnLine("Measured power -19.00 dB for channel 1 at 0.0 MHz exceeds threshold -20.00 dB")},
        CurveCase{"zero_width_segment_never_fails", {{"FREQS", {100, 100}}, {"DB", {0, 0}}}, {100}, {-99.0},
                  0, 0, ""},
        CurveCase{"empty_curve", {{"FREQS", json::array()}, {"DB", json::array()}}, {100}, {-99.0}, 0, 0,
                  ""},
        CurveCase{"no_points", kSteps, json::array(), json::array(), 0, 0, ""},
        // A measurement that gave no finite level fails the limit it meets,
        // lower and upper alike (NaN compares false both ways, so a plain
        // comparison would pass it); a point no segment tests stays untested.
        CurveCase{"nan_fails_lower", kSteps, {1.5e9, 2.5e9}, {NAN, -30.0}, 0, 1,
                  warnLine("Measured power for channel 1 at 1500.0 MHz is not a finite level (nan): fails the "
                           "lower threshold -40.00 dB")},
        CurveCase{"nan_fails_upper", kSteps, {1.5e9, 2.5e9}, {-45.0, NAN}, 1, 1,
                  warnLine("Measured power for channel 1 at 2500.0 MHz is not a finite level (nan): fails the "
                           "upper threshold -30.00 dB")},
        CurveCase{"minus_infinity_fails_upper", kSteps, {1.5e9}, {-INFINITY}, 1, 1,
                  warnLine("Measured power for channel 1 at 1500.0 MHz is not a finite level (-inf): fails the "
                           "upper threshold -40.00 dB")},
        CurveCase{"infinity_fails_lower", kSteps, {1.5e9}, {INFINITY}, 0, 1,
                  warnLine("Measured power for channel 1 at 1500.0 MHz is not a finite level (inf): fails the "
                           "lower threshold -40.00 dB")},
        CurveCase{"nan_in_gap_untested", kGap, {250}, {NAN}, 0, 0, ""},
        CurveCase{"nan_at_zero_width_segment_untested", {{"FREQS", {100, 100}}, {"DB", {0, 0}}}, {100}, {NAN}, 1,
                  0, ""}),
    [](const ::testing::TestParamInfo<CurveCase> &info) { return std::string(info.param.name); });

// A curve or measurement that must be refused with an exception, in contrast to CurveCase, where a
// failed limit is an ordinary return value.
struct MalformedCase {
    const char *name;
    json curve;
    json freqs;
    json levels;
    const char *message;  // substring of the error's text
};

void PrintTo(const MalformedCase &c, std::ostream *os)
{
    *os << c.name;
}

class MalformedCurveTest : public ::testing::TestWithParam<MalformedCase> {};

// A limit that cannot be checked must stop the run rather than pass a board;
// and no case may read beyond an array (the sanitizer build catches that).
TEST_P(MalformedCurveTest, Refused)
{
    const MalformedCase &c = GetParam();
    try {
        // Channel 0 against a lower limit in every case, which is why an expected message can name
        // THRESH_MIN.
        checkThresholdCurve(0, 0, c.curve, c.levels, c.freqs);
        // Reached only if the call returned normally. FAIL records the failure and leaves the
        // function, so it does not end up in the handler below.
        FAIL() << "accepted a malformed curve";
    } catch (const std::exception &e) {
        // Matching part of the text ensures the curve was refused for the intended reason, not
        // through some unrelated exception; the full text is printed on a mismatch.
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

// In odd_count the only point, 4.0, lies outside the curve, so the shape has to be rejected even
// when no segment would test anything. In non_numeric_limit the point 1.5 lies between 1 and 2, so
// the segment with the text limit is really needed.
INSTANTIATE_TEST_SUITE_P(
    Curves, MalformedCurveTest,
    ::testing::Values(
        MalformedCase{"null_curve", nullptr, {1.0}, {1.0}, "[json.exception.type_error.305]"},
        MalformedCase{"array_curve", json::array({1, 2}), {1.0}, {1.0}, "[json.exception.type_error.305]"},
        MalformedCase{"no_db", {{"FREQS", {1, 2}}}, {1.0}, {1.0}, "THRESH_MIN limit curve: no \"DB\""},
        MalformedCase{"no_freqs", {{"DB", {1, 2}}}, {1.0}, {1.0}, "no \"FREQS\""},
        MalformedCase{"db_not_array", {{"FREQS", {1, 2}}, {"DB", 3}}, {1.0}, {1.0}, "\"DB\" is not an array"},
        MalformedCase{"short_db", {{"FREQS", {1, 2, 3, 4}}, {"DB", {1, 2, 3}}}, {1.0}, {1.0},
                      "\"FREQS\" has 4 entries and \"DB\" 3"},
        MalformedCase{"odd_count", {{"FREQS", {1, 2, 3}}, {"DB", {1, 2, 3}}}, {4.0}, {1.0},
                      "odd number of entries (3)"},
        MalformedCase{"short_power_array", kSteps, {1e9, 1.5e9}, {1.0}, "has 1 entries for 2 frequencies"},
        MalformedCase{"non_numeric_limit", {{"FREQS", {1, 2}}, {"DB", {"x", 2}}}, {1.5}, {1.0},
                      "type must be number, but is string"}),
    [](const ::testing::TestParamInfo<MalformedCase> &info) { return std::string(info.param.name); });

// Two channels at 100 and 200 MHz with flat limits of -40 and -20 dB. Channel 0 lies between them
// at -30 dB; channel 1 breaks the upper limit at the first point (-10 dB) and the lower one at the
// second (-50 dB). Each call returns a fresh group that a test may alter freely.
json measuredGroup()
{
    return json{{"FREQS", {1e8, 2e8}},
                {"power 0", {-30.0, -30.0}},
                {"power 1", {-10.0, -50.0}},
                {"THRESH_MIN", {{"FREQS", {0, 1e9}}, {"DB", {-40, -40}}}},
                {"THRESH_MAX", {{"FREQS", {0, 1e9}}, {"DB", {-20, -20}}}}};
}

// Notices that precede each curve check. Their presence in the captured text shows which checks
// ran, even when a check found nothing wrong.
const std::string kLowerLine = "\x1b[32m[ZARN] Validating lower threshold\n\x1b[0m";
const std::string kUpperLine = "\x1b[32m[ZARN] Validating upper threshold\n\x1b[0m";

TEST(ValidateResult, EveryCheckRunsAndFlagsCombine)
{
    json g = measuredGroup();
    ::testing::internal::CaptureStderr();
    // The result 3 combines the flags of a lower and an upper failure. The expected text also
    // fixes the order: channel 0 before channel 1, and lower before upper within a channel.
    EXPECT_EQ(validateResult(g), 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              kLowerLine + kUpperLine + kLowerLine +
                  warnLine("Measured power -50.00 dB for channel 1 at 200.0 MHz is below threshold -40.00 dB") +
                  kUpperLine +
                  warnLine("Measured power -10.00 dB for channel 1 at 100.0 MHz exceeds threshold -20.00 dB"));
}

TEST(ValidateResult, UnmeasuredChannelIsNotChecked)
{
    json g = measuredGroup();
    // Without its power array the channel is skipped entirely: not even the notices for its two
    // checks appear, and the failures it would have caused are gone.
    g.erase("power 1");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(validateResult(g), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kLowerLine + kUpperLine);
}

TEST(ValidateResult, NoLimitsIsSilentPass)
{
    json g = measuredGroup();
    // With both curves removed, the levels of channel 1 that failed before have nothing to be
    // compared with.
    g.erase("THRESH_MIN");
    g.erase("THRESH_MAX");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(validateResult(g), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ValidateResult, QuietBelowLevelZeroButFlagsStillSet)
{
    json g = measuredGroup();
    // The level is global to the test program, so it is restored right after the call, before the
    // expectations. The flags must still be 3, because silencing messages must not change the
    // verdict.
    zarn_dbg = -1;
    ::testing::internal::CaptureStderr();
    const int flags = validateResult(g);
    const std::string err = ::testing::internal::GetCapturedStderr();
    zarn_dbg = 2;
    EXPECT_EQ(flags, 3);
    EXPECT_EQ(err, "");
}

// The sweep stores its levels as JSON numbers, NaN included; the group then
// fails both limits, so the driver bails as for any broken upper limit.
TEST(ValidateResult, NonFiniteLevelFailsBothLimits)
{
    json g = measuredGroup();
    g["power 0"] = {NAN, -30.0};
    // Channel 1 would set both flags by itself; removing it leaves the NaN at 100 MHz as the only
    // possible cause of the 3.
    g.erase("power 1");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(validateResult(g), 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              kLowerLine +
                  warnLine("Measured power for channel 0 at 100.0 MHz is not a finite level (nan): fails the lower "
                           "threshold -40.00 dB") +
                  kUpperLine +
                  warnLine("Measured power for channel 0 at 100.0 MHz is not a finite level (nan): fails the upper "
                           "threshold -20.00 dB"));
}

TEST(ValidateResult, FrequencyListMustBeNumbers)
{
    json g = measuredGroup();
    g.erase("FREQS");
    // A group with levels and limits but no frequency list must raise an error, not count as
    // passed.
    EXPECT_THROW(validateResult(g), json::type_error);
    g["FREQS"] = 5e8;  // a single number swept as one point is still no list
    EXPECT_THROW(validateResult(g), json::type_error);
}

// ---------------------------------------------------------------------------
// Attenuator steps

// Twelve groups of a healthy unit: each block falls 6 dB per step towards its
// reference, which sits at -20 dB.
json attnSection(const json &freqs)
{
    json section = json::array();
    const std::size_t points = freqs.size();
    for (int i = 0; i < 12; ++i) {
        // The remainder i % 4 is the step within a block. Steps 0 to 3 give -38, -32, -26 and -20
        // dB, so the reference at step 3 lies 18, 12 and 6 dB above the other three.
        const double level = -20.0 - 6.0 * (3 - i % 4);
        json g = {{"power 0", std::vector<double>(points, level)},
                  {"power 1", std::vector<double>(points, level)}};
        // Only the first group of a block carries the label, here G0, G1 and G2 at indices 0, 4
        // and 8.
        if (i % 4 == 0)
            g["GRP"] = "G" + std::to_string(i / 4);
        // Only group 0 carries the frequency list, which serves all twelve groups.
        if (i == 0)
            g["FREQS"] = freqs;
        section.push_back(g);
    }
    return section;
}

std::size_t countOf(const std::string &hay, const std::string &needle)
{
    std::size_t n = 0;
    for (std::size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
        ++n;
    return n;
}

// Runs the step check and hands back what it wrote to stderr, also when it throws, so that callers
// can examine both the error and the text.
int runAttn(const json &section, double tol, std::string *err)
{
    ::testing::internal::CaptureStderr();
    int r = -1;
    // GoogleTest allows one stderr capture at a time. Leaving this one open after an exception
    // would abort the next test that starts a capture, so it is closed before rethrowing.
    try {
        r = checkAttnSteps(section, tol);
    } catch (...) {
        *err = ::testing::internal::GetCapturedStderr();
        throw;
    }
    *err = ::testing::internal::GetCapturedStderr();
    return r;
}

TEST(AttnSteps, HealthyUnitPassesSilently)
{
    std::string err;
    EXPECT_EQ(runAttn(attnSection({5e8, 9e8}), 1.5, &err), 0);
    EXPECT_EQ(err, "");
}

TEST(AttnSteps, ToleranceBoundsAndFrequencyRule)
{
    // Step 0 should lie 18 dB below its reference at -20 dB. A level of -36.5 gives a difference
    // of 16.5, just inside the 1.5 dB tolerance, while -36 gives 16 and fails. That failure is
    // reported at every frequency but returns 4 only above 700 MHz; at exactly 700 MHz the result
    // is still 0.
    struct Case {
        double step0Level;
        double freq;
        int expected;
        std::string warning;
    } cases[] = {
        {-37.0, 8e8, 0, ""},  // difference 17, within 1.5
        {-36.5, 8e8, 0, ""},  // exactly at the lower bound
        {-36.0, 8e8, 4,
         warnLine("Attenator group G1 failed for -18.0 attentuation for channel 0 at frequency 800.0 MHz. "
                  "Difference was 16.00.")},
        {-36.0, 7e8, 0,
         warnLine("Attenator group G1 failed for -18.0 attentuation for channel 0 at frequency 700.0 MHz. "
                  "Difference was 16.00.")},
        {-36.0, 6e8, 0,
         warnLine("Attenator group G1 failed for -18.0 attentuation for channel 0 at frequency 600.0 MHz. "
                  "Difference was 16.00.")},
    };
    for (const Case &c : cases) {
        json section = attnSection({c.freq});
        // Index 4 is block 1 times four plus step 0; its reference is the group at index 7.
        section[4]["power 0"][0] = c.step0Level;  // block 1, step 0, channel 0
        std::string err;
        EXPECT_EQ(runAttn(section, 1.5, &err), c.expected) << c.step0Level << " at " << c.freq;
        EXPECT_EQ(err, c.warning) << c.step0Level << " at " << c.freq;
    }
}

TEST(AttnSteps, OrderOfWarningsAndAnyFailureAbove700MHz)
{
    json section = attnSection({5e8, 9e8});
    // Point 0 (500 MHz) fails on both channels of step 2, point 1 (900 MHz)
    // on channel 1 of step 1.
    section[2]["power 0"][0] = -30.0;
    section[2]["power 1"][0] = -30.0;
    // Raised to the level of the reference, so the difference is 0 instead of 12 dB.
    section[1]["power 1"][1] = -20.0;
    std::string err;
    // The failures at 500 MHz alone would give 0; the single one at 900 MHz is enough for 4,
    // although it is not the first one found.
    EXPECT_EQ(runAttn(section, 1.0, &err), 4);
    // Warnings go point by point: both channels of step 2 at 500 MHz come before step 1 at 900
    // MHz, so the frequency loop encloses the step loop.
    EXPECT_EQ(err, warnLine("Attenator group G0 failed for -6.0 attentuation for channel 0 at frequency 500.0 MHz. "
                            "Difference was 10.00.") +
                       warnLine("Attenator group G0 failed for -6.0 attentuation for channel 1 at frequency "
                                "500.0 MHz. Difference was 10.00.") +
                       warnLine("Attenator group G0 failed for -12.0 attentuation for channel 1 at frequency "
                                "900.0 MHz. Difference was 0.00."));
}

TEST(AttnSteps, NonFiniteLevelFailsItsSteps)
{
    // A reference that is no number makes all three steps of its point fail.
    json section = attnSection({9e8});
    // Index 7 is the reference of block 1, so the differences of steps 0, 1 and 2 on channel 1 all
    // become NaN.
    section[7]["power 1"][0] = NAN;
    std::string err;
    EXPECT_EQ(runAttn(section, 1.0, &err), 4);
    EXPECT_EQ(countOf(err, "Attenator group G1 failed"), 3u) << err;
    EXPECT_NE(err.find("for -18.0 attentuation for channel 1 at frequency 900.0 MHz. Difference was "),
              std::string::npos)
        << err;
    // Searching for "nan." accepts a NaN printed with a minus sign too.
    EXPECT_EQ(countOf(err, "nan."), 3u) << err;
}

TEST(AttnSteps, GroupsBeyondTwelveTakeNoPart)
{
    json section = attnSection({9e8});
    // The thirteenth group has neither label nor frequencies, and its 99 dB fits no step. It must
    // be ignored, neither compared nor refused.
    section.push_back({{"power 0", {99.0}}, {"power 1", {99.0}}});
    std::string err;
    EXPECT_EQ(runAttn(section, 1.0, &err), 0);
}

TEST(AttnSteps, IncompleteSectionsAreRefusedBeforeAnyWarning)
{
    struct Case {
        const char *what;
        // Applied to a fresh section of twelve groups with two points each, so every case breaks
        // one thing only.
        std::function<void(json &)> damage;
        const char *message;
    } cases[] = {
        {"eleven groups", [](json &s) { s.erase(11); }, "needs 12 measured groups, the test section has 11"},
        {"no section", [](json &s) { s = nullptr; }, "type_error.305"},
        {"object section", [](json &s) { s = json{{"a", s[0]}}; }, "type_error.305"},
        {"channel not measured", [](json &s) { s[9].erase("power 1"); }, "group 9 has no \"power 1\""},
        {"short array", [](json &s) { s[6]["power 0"].erase(1); }, "group 6 has 1 points on channel 0"},
        {"long array", [](json &s) { s[3]["power 1"].push_back(-20.0); }, "group 3 has 3 points on channel 1"},
        {"short FREQS", [](json &s) { s[0]["FREQS"].erase(1); }, "\"FREQS\" has 1 entries for 2 points"},
        {"no FREQS", [](json &s) { s[0].erase("FREQS"); }, "group 0 has no \"FREQS\""},
    };
    for (const Case &c : cases) {
        json section = attnSection({5e8, 9e8});
        section[1]["power 0"][0] = 0.0;  // a failure that must not be reported first
        // Comes after the planted step failure, since some cases replace the whole section.
        c.damage(section);
        std::string err;
        try {
            // runAttn fills err before the exception leaves it, so the check for empty text below
            // really covers what was written before the refusal.
            runAttn(section, 1.0, &err);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::exception &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
            // No text at all, despite the bad step in group 1, shows that the whole section is
            // checked for shape before any step is compared.
            EXPECT_EQ(err, "") << c.what;
        }
    }
}

TEST(AttnSteps, FailingBlockNeedsItsLabel)
{
    json section = attnSection({9e8});
    // Group 8 opens block 2 and holds its label. Group 9 is step 1 of the same block; at 0 dB its
    // difference is -20 instead of 12, so a warning needs the label.
    section[8].erase("GRP");
    section[9]["power 0"][0] = 0.0;
    std::string err;
    EXPECT_THROW(runAttn(section, 1.0, &err), json::type_error);
    // A label of the wrong type is refused just like a missing one.
    section[8]["GRP"] = 7;
    EXPECT_THROW(runAttn(section, 1.0, &err), json::type_error);
    // Without a failure the label is never read.
    section[9]["power 0"][0] = -32.0;
    EXPECT_EQ(runAttn(section, 1.0, &err), 0);
}

// ---------------------------------------------------------------------------
// Results file

class WriteConf : public ::testing::Test {
protected:
    // Gives each test its own directory. A fatal failure here makes GoogleTest skip the test body.
    void SetUp() override
    {
        char tmpl[] = "/tmp/zarn_write_conf_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
    static std::string slurp(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir;
};

TEST_F(WriteConf, ExactText)
{
    const double inf = std::numeric_limits<double>::infinity();
    // In a raw string the escapes reach the JSON parser unchanged, which turns them into a tab,
    // quotes and a control character. The writer must escape these again but leave the accented
    // letter as UTF-8 bytes.
    json doc = json::parse(R"([{"b": 1, "a": [], "NAME": "tab\there \"q\" \u0001 é", "o": {}}])");
    // Covers the number formats: the shortest digits that read back to the same double, exponents
    // for very small and large values, a trailing .0 on whole numbers, and null for infinity,
    // which JSON cannot express.
    doc[0]["power 0"] = {-2.2199999999999998, 0.1, 1e-5, 1e15, 123456789012345.0, 0.0, -inf};
    // The same value as an integer and as a double; the text must keep them apart as 700000000 and
    // 700000000.0.
    doc[0]["FREQS"] = {700000000, 7e8};
    doc[0]["FAIL"] = true;
    doc[0]["TX"] = nullptr;
    const std::string path = dir + "/out.json";
    write_conf(path, doc);
    // Keys come out in byte order, capitals first, regardless of the order in which they were
    // added. The indent is four spaces, empty containers stay on one line, and the file ends with
    // a newline.
    EXPECT_EQ(slurp(path),
              "[\n"
              "    {\n"
              "        \"FAIL\": true,\n"
              "        \"FREQS\": [\n"
              "            700000000,\n"
              "            700000000.0\n"
              "        ],\n"
              "        \"NAME\": \"tab\\there \\\"q\\\" \\u0001 \xc3\xa9\",\n"
              "        \"TX\": null,\n"
              "        \"a\": [],\n"
              "        \"b\": 1,\n"
              "        \"o\": {},\n"
              "        \"power 0\": [\n"
              "            -2.2199999999999998,\n"
              "            0.1,\n"
              "            1e-05,\n"
              "            1e+15,\n"
              "            123456789012345.0,\n"
              "            0.0,\n"
              "            null\n"
              "        ]\n"
              "    }\n"
              "]\n");
}

TEST_F(WriteConf, NullSectionAndTruncation)
{
    const std::string path = dir + "/out.json";
    {
        // The old content is far longer than the new text, so any part of it that was not
        // truncated would show up in the comparison.
        std::ofstream(path) << std::string(4096, 'x');
    }
    write_conf(path, nullptr);
    EXPECT_EQ(slurp(path), "null\n");
}

TEST_F(WriteConf, UnopenablePathChangesNothing)
{
    const std::string missing = dir + "/no/such/dir/out.json";
    // A path that cannot be opened must not raise an exception.
    EXPECT_NO_THROW(write_conf(missing, json{{"a", 1}}));
    struct stat st;
    // Even the first missing directory is absent afterwards, so no part of the path was created.
    EXPECT_NE(stat((dir + "/no").c_str(), &st), 0);

    // A directory in the way is not replaced either.
    const std::string asDir = dir + "/taken";
    ASSERT_EQ(mkdir(asDir.c_str(), 0755), 0);
    EXPECT_NO_THROW(write_conf(asDir, json{{"a", 1}}));
    // Fatal on failure, because the mode tested next is meaningful only if this stat filled the
    // structure.
    ASSERT_EQ(stat(asDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

} // namespace
