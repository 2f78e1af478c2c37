// The report's computing parts against hand-computed values: which points
// break a limit and by how much, curve segments clipped to the plot, axis
// scaling, attenuator differences, and what a results file may be.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "attn_rule.h"
#include "bist_report.h"
#include "report_html.h"
#include "summary.h"

using namespace bist_report;
using nlohmann::json;

namespace {

// Lower limit: -40 dB flat from 1 to 2 GHz, a gap, then -30 to -20 dB from 3 to 4 GHz.
const std::vector<LimitSegment> kLower = {{1e9, 2e9, -40, -40}, {3e9, 4e9, -30, -20}};

// A check is returned for a frequency that lies on a segment, so six points give three checks.
// index is the position in the input vectors, not in the result, which is why the second check
// says 3. For a lower limit the margin is level minus limit: -39 - (-40) = 1 and -26.5 - (-25) =
// -1.5, where -25 is halfway along the line from -30 to -20.
TEST(CheckPoints, WalkMarginsAndFailures)
{
    // 0.5 GHz below the curve, 1.5 GHz in segment 1, 2.5 GHz in the gap, 3.5
    // GHz in segment 2 (limit -25), a null level at 3.75 GHz, 5 GHz above it.
    const std::vector<double> f = {0.5e9, 1.5e9, 2.5e9, 3.5e9, 3.75e9, 5e9};
    // Level() holds no value at all, unlike the NAN of the next test: the first is left unjudged,
    // the second is judged and fails.
    const std::vector<Level> l = {-90.0, -39.0, -90.0, -26.5, Level(), -90.0};
    const auto checks = checkPoints(kLower, f, l, false);
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[0].index, 1u);
    EXPECT_DOUBLE_EQ(checks[0].limit, -40);
    EXPECT_DOUBLE_EQ(checks[0].margin, 1.0);
    EXPECT_FALSE(checks[0].fails);
    EXPECT_EQ(checks[1].index, 3u);
    EXPECT_DOUBLE_EQ(checks[1].limit, -25);
    EXPECT_DOUBLE_EQ(checks[1].margin, -1.5);
    EXPECT_TRUE(checks[1].fails);
    // A tested point without a value is there, but not judged.
    EXPECT_EQ(checks[2].index, 4u);
    EXPECT_FALSE(checks[2].judged);
    EXPECT_FALSE(checks[2].fails);
}

// null in a results file is a level that was not finite on the unit: it
// fails both limits there, so it must fail both here.
TEST(CheckPoints, NonFiniteLevelFailsBothLimits)
{
    const std::vector<double> f = {1.5e9, 2.5e9};
    const std::vector<Level> l = {NAN, NAN};  // the second lies in the gap: untested
    for (bool upper : {false, true}) {
        const auto checks = checkPoints(kLower, f, l, upper);
        ASSERT_EQ(checks.size(), 1u) << upper;
        EXPECT_TRUE(checks[0].judged);
        EXPECT_TRUE(checks[0].fails) << upper;
        // Minus infinity sorts below any finite margin, so a search for the smallest margin finds
        // such a point. A NaN margin would compare false with everything and could be passed over.
        EXPECT_EQ(checks[0].margin, -INFINITY);
    }
}

TEST(CheckPoints, EqualLevelPassesAndUpperMarginIsLimitMinusLevel)
{
    const std::vector<double> f = {1.5e9, 2e9};
    // The comparison is strict: a level equal to the limit has margin 0 and does not fail. The
    // second frequency, 2 GHz, is the end of the first segment and is still tested.
    const auto lower = checkPoints(kLower, f, {-40.0, -40.0}, false);
    ASSERT_EQ(lower.size(), 2u);
    EXPECT_FALSE(lower[0].fails);
    EXPECT_DOUBLE_EQ(lower[0].margin, 0);
    // The joint at 2 GHz belongs to the first segment only.
    const auto upper = checkPoints(kLower, f, {-41.0, -39.0}, true);
    ASSERT_EQ(upper.size(), 2u);
    // For the upper curve the sign turns round, so that a negative margin means a failure for
    // either limit: -40 - (-41) = 1 passes and -40 - (-39) = -1 fails.
    EXPECT_DOUBLE_EQ(upper[0].margin, 1.0);
    EXPECT_DOUBLE_EQ(upper[1].margin, -1.0);
    EXPECT_TRUE(upper[1].fails);
}

TEST(CheckPoints, ZeroWidthSegmentTestsNothing)
{
    // Both ends of the segment are 1 GHz, so interpolating on it would divide by a width of zero.
    // The point sits exactly there and lies 99 dB below the limit, so it would show up as a
    // failure if the segment were tested.
    EXPECT_TRUE(checkPoints({{1e9, 1e9, 0, 0}}, {1e9}, {-99.0}, false).empty());
}

// Shared by the margin tests, which take a copy and change it. All three frequencies lie on both
// curves. The lower limit climbs 10 dB per GHz from 3 GHz, giving -28 at 3.2 GHz; the upper one
// falls 10 dB per GHz from 1 GHz, giving -32 there. The two curves cross, so one level can break
// both limits.
GroupData measuredGroup()
{
    GroupData g;
    g.measured = true;
    g.freqs = {1.5e9, 3.2e9, 3.8e9};
    g.channel[0].measured = true;
    g.channel[0].power = {-38.0, -29.0, -22.5};  // lower limits -40, -28, -22
    g.channel[1].measured = true;
    // The last level has no value, so channel 1 contributes two margins per limit where channel 0
    // contributes three.
    g.channel[1].power = {-40.5, -27.0, Level()};
    g.lower = {true, true, kLower};
    g.upper = {true, true, {{1e9, 4e9, -10, -40}}};  // limits -15, -32, -38
    return g;
}

// The worst margin is the smallest one over both channels, returned with the frequency and channel
// it came from. failingPoints counts broken limits rather than points: on channel 0 the points at
// 3.2 and 3.8 GHz break both limits and count twice each, which makes four of the six.
TEST(WorstMargin, OverBothChannelsWithFrequencyAndChannel)
{
    const GroupData g = measuredGroup();
    // Lower: ch0 +2, -1, -0.5; ch1 -0.5, +1.
    auto lower = worstMargin(g, false);
    ASSERT_TRUE(lower);
    EXPECT_NEAR(lower->db, -1.0, 1e-9);
    EXPECT_DOUBLE_EQ(lower->freq, 3.2e9);
    EXPECT_EQ(lower->channel, 0);
    // Upper: ch0 -15+38=23, -32+29=-3, -38+22.5=-15.5; ch1 25.5, -5.
    auto upper = worstMargin(g, true);
    ASSERT_TRUE(upper);
    EXPECT_NEAR(upper->db, -15.5, 1e-9);
    EXPECT_DOUBLE_EQ(upper->freq, 3.8e9);
    EXPECT_EQ(upper->channel, 0);
    // ch0: lower 3.2 and 3.8 GHz, upper 3.2 and 3.8 GHz; ch1: lower 1.5 GHz, upper 3.2 GHz.
    EXPECT_EQ(failingPoints(g), 6u);
}

TEST(WorstMargin, NoLimitOrNoTestedPointGivesNothing)
{
    GroupData g = measuredGroup();
    g.freqs = {0.5e9, 2.5e9, 2.6e9};  // below and in the gap of the lower curve
    EXPECT_FALSE(worstMargin(g, false));
    // The points at 2.5 and 2.6 GHz do lie on the upper curve of the fixture, so the missing
    // result below comes from the removed limit, not from the frequencies.
    g.upper = LimitData{};
    EXPECT_FALSE(worstMargin(g, true));
}

struct ClipCase {
    const char *name;
    LimitSegment seg;
    double fmin, fmax;
    bool visible;
    // Left empty for a segment that is not visible; the test returns before reading it.
    LimitSegment expected;
};

// GoogleTest finds this overload through the argument's type, so it has to stay in the namespace
// of ClipCase. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const ClipCase &c, std::ostream *os)
{
    *os << c.name;
}

class ClipTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipTest, Segment)
{
    const ClipCase &c = GetParam();
    // The result is an optional: a segment wholly outside the range gives no value, and the ends
    // are compared after that has been settled.
    auto got = clipSegment(c.seg, c.fmin, c.fmax);
    ASSERT_EQ(got.has_value(), c.visible);
    if (!got)
        return;
    EXPECT_DOUBLE_EQ(got->f0, c.expected.f0);
    EXPECT_DOUBLE_EQ(got->f1, c.expected.f1);
    EXPECT_DOUBLE_EQ(got->db0, c.expected.db0);
    EXPECT_DOUBLE_EQ(got->db1, c.expected.db1);
}

// A cut end gets the level interpolated at the cut. In both_ends_cut the line falls 0.1 dB per
// unit, so 100 gives -10 and 300 gives -30. A segment that merely touches the range stays visible
// as a single point, and so does one cut by a range of one frequency: 150 of 200 along a 20 dB
// fall is -15. The names become part of the test names, so they may hold only letters, digits and
// underscores and must differ.
INSTANTIATE_TEST_SUITE_P(
    Limits, ClipTest,
    ::testing::Values(ClipCase{"inside", {100, 200, -10, -20}, 0, 300, true, {100, 200, -10, -20}},
                      ClipCase{"both_ends_cut", {0, 400, 0, -40}, 100, 300, true, {100, 300, -10, -30}},
                      ClipCase{"left_of_range", {0, 50, 0, 0}, 100, 300, false, {}},
                      ClipCase{"right_of_range", {350, 400, 0, 0}, 100, 300, false, {}},
                      ClipCase{"touches_start", {0, 100, 0, -10}, 100, 300, true, {100, 100, -10, -10}},
                      ClipCase{"single_frequency_range", {0, 200, 0, -20}, 150, 150, true, {150, 150, -15, -15}}),
    [](const ::testing::TestParamInfo<ClipCase> &info) { return std::string(info.param.name); });

struct AxisCase {
    const char *name;
    double min, max;
    Axis expected;
};

void PrintTo(const AxisCase &c, std::ostream *os)
{
    *os << c.name;
}

class AxisTest : public ::testing::TestWithParam<AxisCase> {};

// The tolerances allow for rounding, since steps such as 0.02 have no exact binary form.
TEST_P(AxisTest, NiceEndsAndStep)
{
    const AxisCase &c = GetParam();
    const Axis a = niceAxis(c.min, c.max);
    EXPECT_NEAR(a.lo, c.expected.lo, 1e-9);
    EXPECT_NEAR(a.hi, c.expected.hi, 1e-9);
    EXPECT_NEAR(a.step, c.expected.step, 1e-12);
}

// The raw step is a fifth of the span, rounded up to a round number, and the ends then move
// outwards to multiples of the step: -43.2 goes to -50 and -12.7 to -10 at step 10. Equal ends are
// first moved apart by 1 on each side, so 1000 becomes 999 to 1001, raw 0.4, step 0.5. An end that
// is not finite, or a span that overflows to infinity as 3.4e308 does, gives the fixed axis 0 to
// 1.
INSTANTIATE_TEST_SUITE_P(
    Plots, AxisTest,
    ::testing::Values(AxisCase{"levels", -43.2, -12.7, {-50, -10, 10}},  // span 30.5: raw 6.1 -> 10
                      AxisCase{"frequencies_mhz", 450, 3800, {0, 4000, 1000}},  // raw 670 -> 1000
                      AxisCase{"single_frequency", 1000, 1000, {999, 1001, 0.5}},  // 999..1001, raw 0.4
                      AxisCase{"equal_levels", -20, -20, {-21, -19, 0.5}},
                      AxisCase{"ends_on_ticks_stay", 0, 10, {0, 10, 2}},
                      AxisCase{"small_span", 0.11, 0.19, {0.1, 0.2, 0.02}},  // raw 0.016 -> 0.02
                      AxisCase{"not_finite", NAN, 3, {0, 1, 0.2}},
                      // Ends one rounding step apart: the ticks could not tell them apart
                      // (a tick loop stepping by less than a rounding step never ended).
                      AxisCase{"one_rounding_step", -50.00000000000001, -50.0, {-51, -49, 0.5}},
                      AxisCase{"span_overflows", -1.7e308, 1.7e308, {0, 1, 0.2}}),
    [](const ::testing::TestParamInfo<AxisCase> &info) { return std::string(info.param.name); });

// Twelve groups form three blocks of four, and a non-empty grp marks the first group of a block.
// The fourth group is the reference, and a step's difference is the reference level minus the
// step's level at the same frequency and channel.
TEST(Attn, DifferencesAgainstReferenceAndTolerance)
{
    RunResults run;
    for (int i = 0; i < 12; ++i) {
        GroupData g;
        g.grp = i % 4 == 0 ? "G" + std::to_string(i / 4) : "";
        g.freqs = {6e8, 8e8};
        g.measured = true;
        for (int ch = 0; ch < 2; ++ch) {
            g.channel[ch].measured = true;
            // steps at -38, -32, -26, reference -20: differences 18, 12, 6.
            const double level = -20.0 - 6.0 * (3 - i % 4);
            // A single level is off: the first step of block 1, channel 1, at the second
            // frequency, reads -36.5 instead of -38, so its difference is -20 + 36.5 = 16.5
            // instead of 18.
            g.channel[ch].power = {level, level + (i == 4 && ch == 1 ? 1.5 : 0.0)};
        }
        run.groups.push_back(g);
    }
    ASSERT_TRUE(isAttnRun(run));
    const auto blocks = attnBlocks(run, 1.4);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1].label, "G1");
    // Three steps, because the reference group is not compared with itself. steps is indexed by
    // channel and then by step, and difference by frequency.
    ASSERT_EQ(blocks[1].steps[1].size(), 3u);
    EXPECT_DOUBLE_EQ(blocks[1].steps[1][0].expected, 18);
    EXPECT_DOUBLE_EQ(*blocks[1].steps[1][0].difference[0], 18);
    EXPECT_DOUBLE_EQ(*blocks[1].steps[1][0].difference[1], 16.5);
    EXPECT_DOUBLE_EQ(*blocks[1].steps[1][2].difference[1], 6);
    EXPECT_FALSE(blocks[1].steps[1][0].outside[0]);
    EXPECT_TRUE(blocks[1].steps[1][0].outside[1]);  // 16.5 is 1.5 from 18
    // 16.5 at 800 MHz, out of a 1.4 dB tolerance, fails the unit; with 1.5 it
    // lies on the bound and passes.
    EXPECT_EQ(judgeAttn(run, 1.4).verdict, Verdict::Fail);
    EXPECT_EQ(judgeAttn(run, 1.4).failing, 1u);
    EXPECT_EQ(judgeAttn(run, 1.5).verdict, Verdict::Pass);
    // Without a tolerance there is nothing to hold the differences against, so the result is not
    // judged rather than passed.
    EXPECT_EQ(judgeAttn(run, std::nullopt).verdict, Verdict::NotJudged);
    // The same failure at 600 MHz is only reported.
    for (GroupData &g : run.groups)
        g.freqs[1] = 6e8;
    EXPECT_EQ(judgeAttn(run, 1.4).verdict, Verdict::Pass);
    // The difference still counts as outside but no longer as failing, because failsUnit is false
    // at 600 MHz. The two counters have to be kept apart for the report to show such a point on a
    // passing unit.
    EXPECT_EQ(judgeAttn(run, 1.4).outside, 1u);

    // Group 8 opens the third block. Without its mark the run no longer has the block structure,
    // and attnBlocks then returns nothing at all instead of the two blocks that are still intact.
    run.groups[8].grp.clear();
    EXPECT_FALSE(isAttnRun(run));
    EXPECT_TRUE(attnBlocks(run).empty());
}

// The step rule the self-test and the report share.
TEST(Attn, SharedRule)
{
    using namespace attn_rule;
    // The expected difference is 6 dB for every step between the setting and the reference: 3, 2
    // and 1 steps give 18, 12 and 6.
    EXPECT_EQ(expectedDifference(0), 18);
    EXPECT_EQ(expectedDifference(1), 12);
    EXPECT_EQ(expectedDifference(2), 6);
    // |16.5 - 18| is exactly 1.5 in binary as well, so this checks that the bound itself is
    // allowed, free of rounding.
    EXPECT_FALSE(outsideTolerance(16.5, 18, 1.5));  // on the bound
    EXPECT_TRUE(outsideTolerance(16.49, 18, 1.5));
    EXPECT_TRUE(outsideTolerance(19.51, 18, 1.5));
    // A comparison with NaN is false, so a plain "deviation greater than tolerance" would let a
    // NaN difference through. It has to count as outside.
    EXPECT_TRUE(outsideTolerance(NAN, 18, 1.5));
    EXPECT_TRUE(outsideTolerance(INFINITY, 18, 1e9));
    // The bound is exclusive: 700 MHz itself does not fail a unit, the next frequency above it
    // does.
    EXPECT_FALSE(failsUnit(7e8));
    EXPECT_TRUE(failsUnit(7.000001e8));
}

// The pairs stress the tick positions where doubles run out of resolution: near 1e12 neighbouring
// doubles lie about 0.00012 apart, so a span of 0.001 has room for only about eight of them. The
// ticks must still rise strictly, their number must stay bounded, and the axis must still cover
// the data.
TEST(Axis, TicksAreFewAndDistinct)
{
    for (auto [lo, hi] : {std::pair{-50.00000000000001, -50.0}, std::pair{1e12, 1e12 + 1e-3},
                          std::pair{-1e12, 1e12}, std::pair{0.11, 0.19}, std::pair{1e-300, 2e-300}}) {
        const Axis a = niceAxis(lo, hi);
        const std::vector<double> ticks = axisTicks(a);
        ASSERT_GE(ticks.size(), 2u) << lo << " " << hi;
        ASSERT_LE(ticks.size(), 101u) << lo << " " << hi;
        for (std::size_t i = 1; i < ticks.size(); ++i)
            EXPECT_LT(ticks[i - 1], ticks[i]) << lo << " " << hi;
        EXPECT_LE(a.lo, lo);
        EXPECT_GE(a.hi, hi);
    }
}

struct ParseCase {
    const char *name;
    std::string text;
    bool usable;
    std::size_t problems;  // defects listed for a partial file
    const char *message;   // substring of the error or of the first defect
};

void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name;
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// An unusable text must throw ResultsError; a usable one returns with its defects listed in
// problems. Any other exception is not caught here, so GoogleTest reports it as a failure of the
// case.
TEST_P(ParseTest, AcceptedRejectedOrPartial)
{
    const ParseCase &c = GetParam();
    try {
        const RunResults run = parseResults(c.text, "r.json");
        ASSERT_TRUE(c.usable) << "accepted an unusable file";
        ASSERT_EQ(run.problems.size(), c.problems);
        // A file without defects has no first entry to look at, so the message of such a case is
        // left empty and is not read.
        if (c.problems) {
            EXPECT_NE(run.problems[0].find(c.message), std::string::npos) << run.problems[0];
        }
    } catch (const ResultsError &e) {
        ASSERT_FALSE(c.usable) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

// Builds an array with one group named g. The pieces are joined as adjacent string literals, so
// body has to be a literal, not a std::string.
#define G(body) "[{\"NAME\":\"g\"," body "}]"
// The bounds are tested from both sides where it is cheap: 64 nested arrays are read, though the
// group inside is no object, and 65 are refused. In larger_than_bound the text is two bytes over
// the limit and otherwise valid JSON, so only its size can cause the refusal. Partial cases keep
// the file and list one defect each.
INSTANTIATE_TEST_SUITE_P(
    Files, ParseTest,
    ::testing::Values(
        ParseCase{"not_json", "{\"power 0\": [1,", false, 0, "not a JSON document"},
        ParseCase{"empty", "", false, 0, "not a JSON document"},
        ParseCase{"null_section", "null\n", false, 0, "no section for the loopback mode"},
        ParseCase{"number_root", "3", false, 0, "but number"},
        ParseCase{"complete", G("\"FREQS\":[1e9,2e9],\"power 0\":[-1.0,-2.0],\"noise power 0\":[-90.0,-91.0]"),
                  true, 0, ""},
        ParseCase{"unmeasured_groups_are_normal", "[{\"NAME\":\"a\"},{\"NAME\":\"b\",\"FREQS\":[1]}]", true, 0,
                  ""},
        ParseCase{"object_section", "{\"x\":{\"NAME\":\"g\",\"FREQS\":[1],\"power 1\":[-3.0]}}", true, 0, ""},
        ParseCase{"measured_without_freqs", G("\"power 0\":[-1.0]"), true, 1, "has no \"FREQS\""},
        ParseCase{"freqs_not_numbers", G("\"FREQS\":[\"1e9\"],\"power 0\":[-1.0]"), true, 1,
                  "not an array of numbers"},
        ParseCase{"short_levels", G("\"FREQS\":[1,2,3],\"power 0\":[-1.0]"), true, 1, "has 1 entries for 3"},
        ParseCase{"long_levels", G("\"FREQS\":[1],\"power 0\":[-1.0,-2.0]"), true, 1, "has 2 entries for 1"},
        // null is what the self-test writes for a level that was not finite: no defect.
        ParseCase{"null_level", G("\"FREQS\":[1,2],\"power 0\":[null,-2.0]"), true, 0, ""},
        ParseCase{"fail_flag_not_boolean", G("\"FAIL\":\"true\""), true, 1, "\"FAIL\" that is not a boolean"},
        ParseCase{"text_level", G("\"FREQS\":[1,2],\"power 0\":[\"x\",-2.0]"), true, 1, "1 non-numeric level"},
        ParseCase{"levels_not_array", G("\"FREQS\":[1],\"power 0\":-1.0"), true, 1, "is not an array"},
        ParseCase{"group_not_object", "[3]", true, 1, "group 0 is not an object"},
        ParseCase{"odd_curve", G("\"THRESH_MIN\":{\"FREQS\":[1,2,3],\"DB\":[1,2,3]}"), true, 1,
                  "odd number of entries"},
        ParseCase{"null_curve", G("\"THRESH_MAX\":null"), true, 1, "type_error.305"},
        // Files that broke the program: each must end in a clear refusal.
        ParseCase{"number_beyond_double", G("\"FREQS\":[1e400],\"power 0\":[-1.0]"), false, 0,
                  "a number too large for a double"},
        ParseCase{"integer_beyond_double", "[" + std::string(400, '9') + "]", false, 0,
                  "a number too large for a double"},
        ParseCase{"nested_too_deep", "[{\"NAME\":" + std::string(100000, '[') + std::string(100000, ']') + "}]",
                  false, 0, "nested deeper than 64 levels"},
        ParseCase{"nested_at_the_bound", std::string(64, '[') + std::string(64, ']'), true, 1,
                  "is not an object"},
        ParseCase{"nested_one_beyond", std::string(65, '[') + std::string(65, ']'), false, 0, "nested deeper"},
        ParseCase{"more_groups_than_bound", [] {
                      // One group stands here and the loop adds 1000, which makes 1001, one more
                      // than the bound.
                      std::string t = "[{}";
                      for (int i = 0; i < 1000; ++i)
                          t += ",{}";
                      return t + "]";
                  }(),
                  false, 0, "1001 test groups, more than the 1000"},
        ParseCase{"larger_than_bound", "[" + std::string(kMaxInputBytes, ' ') + "]", false, 0,
                  "larger than 8 MiB"},
        ParseCase{"zeros", std::string(4096, '\0'), false, 0, "not a JSON document"}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

TEST(Parse, PartialFileKeepsThePointsItHas)
{
    const RunResults run = parseResults(G("\"FREQS\":[1e9,2e9,3e9],\"power 1\":[-1.0,null],\"FAIL\":true"), "r");
    ASSERT_EQ(run.groups.size(), 1u);
    const GroupData &g = run.groups[0];
    EXPECT_EQ(g.flag, FailFlag::Fail);
    EXPECT_FALSE(g.channel[0].measured);
    ASSERT_TRUE(g.channel[1].measured);
    // The short array is filled up to the length of FREQS, so one index serves for frequencies and
    // levels alike.
    ASSERT_EQ(g.channel[1].power.size(), 3u);
    EXPECT_DOUBLE_EQ(*g.channel[1].power[0], -1.0);
    ASSERT_TRUE(g.channel[1].power[1]);  // null: a level that was not finite
    EXPECT_TRUE(std::isnan(*g.channel[1].power[1]));
    EXPECT_FALSE(g.channel[1].power[2]);  // missing: no value
    EXPECT_EQ(run.problems.size(), 1u);   // the short array
}

TEST(Render, SelfContainedAndEscaped)
{
    // The group name, once decoded, holds <, >, & and a double quote, and the file name holds a
    // tag as well, so both ways for foreign text to reach the page are covered.
    RunResults run = parseResults(
        "[{\"NAME\":\"<b>&\\\"x\",\"FREQS\":[1e9,2e9],\"power 0\":[-10.0,-50.0],"
        "\"THRESH_MIN\":{\"FREQS\":[0,3e9],\"DB\":[-40,-40]}}]",
        "a<b>.json");
    const std::string html = renderReport({run}, {});
    // This works because the report page itself uses no <b> element. If one were added to its
    // layout, this check would fail although the escaping still worked.
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_NE(html.find("&lt;b&gt;&amp;&quot;x"), std::string::npos);
    // Any of these would make the page load or run something from outside itself.
    for (const char *outside : {"<script", "http:", "https:", "@import", "url("})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    EXPECT_NE(html.find("class=\"fail\""), std::string::npos);
    EXPECT_NE(html.find("-10.00 dB"), std::string::npos);  // worst margin -10 at 2000 MHz
    EXPECT_NE(html.find("at 2000.0 MHz (ch 0)"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Verdicts computed from the levels, never taken from the file's flag.

struct VerdictCase {
    const char *name;
    std::string text;
    // Matters for attenuator runs only: without it they cannot be judged.
    std::optional<double> tolerance;
    Verdict verdict;
    // How many groups carry a flag that contradicts the verdict computed from their levels.
    std::size_t disagreements;
    const char *why;  // substring of the first reason the file is not judged ("" when judged)
};

void PrintTo(const VerdictCase &c, std::ostream *os)
{
    *os << c.name;
}

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTest, FileVerdict)
{
    const VerdictCase &c = GetParam();
    const RunJudgement j = judgeRun(parseResults(c.text, "r.json"), c.tolerance);
    // The wanted text is wrapped in a std::string so that contents are compared, and a failure
    // prints readable words.
    EXPECT_EQ(verdictText(j.verdict), std::string(verdictText(c.verdict)));
    EXPECT_EQ(j.disagreements.size(), c.disagreements);
    if (*c.why) {
        // Has to stop the test here, because front() on an empty vector is undefined.
        ASSERT_FALSE(j.notJudged.empty());
        EXPECT_NE(j.notJudged.front().find(c.why), std::string::npos) << j.notJudged.front();
    }
}

// Limits: lower -40 dB, upper -20 dB from 1 to 3 GHz; points at 1.5 and 2.5 GHz.
#define LIM "\"THRESH_MIN\":{\"FREQS\":[1e9,3e9],\"DB\":[-40,-40]},\"THRESH_MAX\":{\"FREQS\":[1e9,3e9],\"DB\":[-20,-20]}"
// Ends with a comma while LIM does not, so LIM or a power array can follow directly, but whatever
// follows LIM has to bring its own comma.
#define PTS "\"FREQS\":[1.5e9,2.5e9],"
#define GROUP(name, body) "{\"NAME\":\"" name "\"," body "}"

// An attenuator run: 12 groups stepping 6 dB towards each block's reference,
// at 800 MHz; "stuck" holds step 0 of block 0 at the reference's level.
std::string attnRun(bool stuck)
{
    std::string t = "[";
    for (int i = 0; i < 12; ++i) {
        // The levels of a block are -38, -32, -26 and -20. When stuck, group 0 reads -20 as well,
        // so its difference is 0 instead of 18, far outside the 1 dB tolerance used below.
        const double level = (stuck && i == 0) ? -20.0 : -20.0 - 6.0 * (3 - i % 4);
        const std::string lv = std::to_string(level);
        // The lower limit of -60 dB lies under every level of the run, so no group breaks a limit
        // and a failing verdict can come from the step rule alone.
        t += std::string(i ? "," : "") + "{\"NAME\":\"a" + std::to_string(i) + "\",\"FREQS\":[8e8]," +
             "\"power 0\":[" + lv + "],\"power 1\":[" + lv + "]," +
             "\"THRESH_MIN\":{\"FREQS\":[1e8,1e9],\"DB\":[-60,-60]}" +
             (i % 4 == 0 ? ",\"GRP\":\"G" + std::to_string(i / 4) + "\"" : std::string()) + "}";
    }
    return t + "]";
}

// A failure outweighs a gap in the data, and a gap outweighs a pass: bailed_run fails although
// group h was not measured, while one_group_unmeasured is not judged although g passes. A flag
// that is not a boolean cannot disagree, so flag_is_text lists no disagreement. A level that is
// text counts twice as not comparable, once for each limit. A failing group marked NO_BAIL does
// not fail the file.
INSTANTIATE_TEST_SUITE_P(
    Files, VerdictTest,
    ::testing::Values(
        VerdictCase{"healthy", "[" GROUP("g", PTS LIM ",\"power 0\":[-30.0,-30.0]") "]", std::nullopt, Verdict::Pass,
                    0, ""},
        VerdictCase{"flagged_failure", "[" GROUP("g", PTS LIM ",\"power 0\":[-50.0,-30.0],\"FAIL\":true") "]",
                    std::nullopt, Verdict::Fail, 0, ""},
        // What used to show PASS next to the points outside.
        VerdictCase{"flag_removed", "[" GROUP("g", PTS LIM ",\"power 0\":[-50.0,-10.0]") "]", std::nullopt,
                    Verdict::Fail, 1, ""},
        VerdictCase{"flag_is_text", "[" GROUP("g", PTS LIM ",\"power 0\":[-50.0,-30.0],\"FAIL\":\"true\"") "]",
                    std::nullopt, Verdict::Fail, 0, ""},
        VerdictCase{"flag_without_failure", "[" GROUP("g", PTS LIM ",\"power 0\":[-30.0,-30.0],\"FAIL\":true") "]",
                    std::nullopt, Verdict::Pass, 1, ""},
        VerdictCase{"all_levels_null", "[" GROUP("g", PTS LIM ",\"power 0\":[null,null]") "]", std::nullopt,
                    Verdict::Fail, 1, ""},
        VerdictCase{"empty_array", "[]", std::nullopt, Verdict::NotJudged, 0, "no test group"},
        VerdictCase{"empty_object", "{}", std::nullopt, Verdict::NotJudged, 0, "no test group"},
        VerdictCase{"nothing_measured", "[{\"NAME\":\"x\"}]", std::nullopt, Verdict::NotJudged, 0,
                    "group \"x\" not measured"},
        VerdictCase{"one_group_unmeasured",
                    "[" GROUP("g", PTS LIM ",\"power 0\":[-30.0,-30.0]") "," GROUP("h", LIM) "]", std::nullopt,
                    Verdict::NotJudged, 0, "group \"h\" not measured"},
        VerdictCase{"bailed_run", "[" GROUP("g", PTS LIM ",\"power 0\":[-30.0,-10.0],\"FAIL\":true") "," GROUP("h", LIM) "]",
                    std::nullopt, Verdict::Fail, 0, ""},
        VerdictCase{"unreadable_limit",
                    "[" GROUP("g", PTS "\"THRESH_MIN\":{\"FREQS\":[1e9]},\"power 0\":[-30.0,-30.0]") "]",
                    std::nullopt, Verdict::NotJudged, 0, "THRESH_MIN cannot be read"},
        VerdictCase{"no_limit", "[" GROUP("g", PTS "\"power 0\":[-30.0,-30.0]") "]", std::nullopt, Verdict::NotJudged,
                    0, "no limit curve"},
        VerdictCase{"every_point_in_a_gap",
                    "[" GROUP("g", "\"FREQS\":[5e9],\"power 0\":[-30.0]," LIM) "]", std::nullopt,
                    Verdict::NotJudged, 0, "no measured point lies on a limit segment"},
        VerdictCase{"text_level_on_a_limit", "[" GROUP("g", PTS LIM ",\"power 0\":[\"x\",-30.0]") "]",
                    std::nullopt, Verdict::NotJudged, 0, "2 limit comparison(s) of a point without a level"},
        VerdictCase{"no_bail_group_fails_alone",
                    "[" GROUP("g", PTS LIM ",\"power 0\":[-30.0,-30.0]") "," GROUP(
                        "i", PTS LIM ",\"power 0\":[-50.0,-30.0],\"FAIL\":true,\"NO_BAIL\":true") "]",
                    std::nullopt, Verdict::Pass, 0, ""},
        VerdictCase{"attn_without_tolerance", attnRun(true), std::nullopt, Verdict::NotJudged, 0,
                    "no tolerance given"},
        VerdictCase{"attn_healthy", attnRun(false), 1.0, Verdict::Pass, 0, ""},
        VerdictCase{"attn_stuck", attnRun(true), 1.0, Verdict::Fail, 0, ""}),
    [](const ::testing::TestParamInfo<VerdictCase> &info) { return std::string(info.param.name); });

// Two channels, two points and two limits make eight comparisons. worst[0] is for the lower limit
// and worst[1] for the upper one. The finite margins, -1.5 below and -1 above, lose to the minus
// infinity of the null level. The group has no FAIL flag, which counts as passed and so disagrees.
TEST(Verdict, GroupVerdictsAndWorstMargins)
{
    const RunResults run = parseResults("[" GROUP("g", PTS LIM ",\"power 0\":[-41.5,-30.0],\"power 1\":[null,-19.0]") "]", "r");
    const GroupJudgement j = judgeGroup(run.groups[0]);
    EXPECT_EQ(j.verdict, Verdict::Fail);
    EXPECT_EQ(j.judged, 8u);
    EXPECT_EQ(j.failing, 4u);  // -41.5 below; null below and above; -19 above
    ASSERT_TRUE(j.worst[0]);
    EXPECT_EQ(j.worst[0]->db, -INFINITY);  // the null on channel 1
    EXPECT_EQ(j.worst[0]->channel, 1);
    ASSERT_TRUE(j.worst[1]);
    EXPECT_EQ(j.worst[1]->db, -INFINITY);
    EXPECT_TRUE(j.flagDisagrees);
}

// ---------------------------------------------------------------------------
// The page

std::size_t count(const std::string &hay, const std::string &needle)
{
    std::size_t n = 0;
    for (std::size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
        ++n;
    return n;
}

TEST(Render, GroupsOfOneNameAndWithoutNameAreAllDrawn)
{
    // The last two groups have neither a name nor limits. Repeated names get a number, so four
    // groups must give four distinct plots; keyed by name alone, later ones would replace earlier
    // ones.
    const RunResults run = parseResults(
        "[" GROUP("g", PTS LIM ",\"power 0\":[-30.0,-30.0]") "," GROUP("g", PTS LIM ",\"power 0\":[-50.0,-30.0]") ","
        "{\"FREQS\":[1.5e9],\"power 0\":[-30.0]},{\"FREQS\":[1.5e9],\"power 0\":[-31.0]}]",
        "r.json");
    const std::string html = renderReport({run}, {});
    EXPECT_EQ(count(html, "<svg class=\"plot\""), 4u);
    EXPECT_EQ(count(html, "aria-label=\"g [2]\""), 1u);
    EXPECT_EQ(count(html, "aria-label=\"(unnamed) [2]\""), 1u);
    // The failing second "g" is drawn with its failure.
    EXPECT_EQ(count(html, "class=\"fail\""), 1u);
}

TEST(Render, ExtremeLevelsStayInsideTagsAndPicture)
{
    // All four values are finite, but the distance from -1.7e308 to 1.7e308 is not, so scaling by
    // the plain span would turn coordinates into infinity or NaN.
    const RunResults run = parseResults(
        "[" GROUP("g", PTS LIM ",\"power 0\":[1e300,-1e300],\"power 1\":[1.7e308,-1.7e308]") "]", "r.json");
    const std::string html = renderReport({run}, {});
    EXPECT_EQ(count(html, "<title>"), count(html, "</title>"));
    EXPECT_EQ(count(html, "<circle"), count(html, "</circle>"));
    EXPECT_EQ(html.find("nan"), std::string::npos);
    // Looks for inf only right before a closing quote, where an attribute value ends, so the same
    // letters within a longer word do not count.
    EXPECT_EQ(html.find("inf\""), std::string::npos);
    // Every coordinate lies inside the picture.
    for (const char *attr : {" cx=\"", " cy=\""})
        for (std::size_t pos = html.find(attr); pos != std::string::npos; pos = html.find(attr, pos + 1)) {
            // stod stops at the closing quote, so the rest of the page may follow the number.
            const double v = std::stod(html.substr(pos + std::strlen(attr)));
            EXPECT_GE(v, -20);
            EXPECT_LE(v, 800);
        }
}

TEST(Render, LargeSeriesIsReducedAndKeepsEveryFailingColumn)
{
    // 200,000 points in 1 kHz steps from 1 GHz, all inside the limits but
    // two: one below the lower limit and one null, far apart.
    const std::size_t n = 200000;
    std::string freqs, levels;
    for (std::size_t i = 0; i < n; ++i) {
        freqs += (i ? "," : "") + std::to_string(1e9 + 1000.0 * static_cast<double>(i));
        levels += i ? "," : "";
        // The failing points fall at 1.001 and 1.15 GHz, in different pixel columns. The others
        // alternate by 1 dB, so a column has a distinct minimum and maximum to draw.
        levels += i == 1000 ? "-45.0" : i == 150000 ? "null" : (i % 2 ? "-30.0" : "-31.0");
    }
    const RunResults run = parseResults(
        "[{\"NAME\":\"big\",\"FREQS\":[" + freqs + "],\"power 0\":[" + levels +
            "],\"FAIL\":true,\"THRESH_MIN\":{\"FREQS\":[1e9,2e9],\"DB\":[-40,-40]}}]",
        "big.json");
    ASSERT_EQ(judgeRun(run, std::nullopt).verdict, Verdict::Fail);
    const std::string html = renderReport({run}, {});
    // Fewer bytes than half the number of points: the page cannot hold an entry for each of them.
    EXPECT_LT(html.size(), 100000u);
    EXPECT_EQ(count(html, "class=\"pt\""), 0u);
    // The group has a lower limit only, so the null level is marked once here, where it is marked
    // twice in a group with both limits.
    EXPECT_EQ(count(html, "class=\"fail\""), 2u);
    EXPECT_NE(html.find("200000 points, drawn as their minimum and maximum per pixel column"), std::string::npos);
}

TEST(Render, NullLevelIsMarkedAtTheEdgeOfThePlot)
{
    const RunResults run = parseResults("[" GROUP("g", PTS LIM ",\"power 0\":[null,-30.0],\"FAIL\":true") "]", "r");
    const std::string html = renderReport({run}, {});
    EXPECT_EQ(count(html, "class=\"fail\""), 2u);  // lower and upper
    EXPECT_NE(html.find("level not finite (null in the file) at 1500.0 MHz: fails the lower limit"),
              std::string::npos);
}

TEST(Render, DisagreementAndNotJudgedAreShown)
{
    const RunResults run = parseResults("[" GROUP("g", PTS LIM ",\"power 0\":[-50.0,-30.0]") "," GROUP("h", "\"NO_BAIL\":true") "]", "r");
    std::string html = renderReport({run}, {});
    EXPECT_NE(html.find("(the file says passed)"), std::string::npos);
    EXPECT_NE(html.find("class=\"disagreements\""), std::string::npos);
    EXPECT_NE(html.find("\"v bad\">FAIL</td></tr>"), std::string::npos);
    // A file without groups is the second page. It must say that nothing was judged, and no cell
    // may read PASS.
    html = renderReport({parseResults("[]", "e.json")}, {});
    EXPECT_NE(html.find("\"v na\">NOT JUDGED</td></tr>"), std::string::npos);
    EXPECT_EQ(html.find(">PASS<"), std::string::npos);
}

TEST(Text, TerminalTextEscapesControlsAndCuts)
{
    EXPECT_EQ(terminalText("\x1b[2J\x1b[32mAll groups PASS"), "\\x1b[2J\\x1b[32mAll groups PASS");
    // The backslash is doubled so that text which already looks like an escape can be told from
    // one made here.
    EXPECT_EQ(terminalText("a\\b\nc\x7f"), "a\\\\b\\x0ac\\x7f");
    // The literal is split because a hex escape takes in all hex digits that follow it: written in
    // one piece, the 1 would become part of \x9b.
    EXPECT_EQ(terminalText("\xc2\x9b" "1m"), "\\u009b1m");          // C1 CSI
    EXPECT_EQ(terminalText("\xe2\x80\xae" "gpj"), "\\u202egpj");   // right-to-left override
    EXPECT_EQ(terminalText("caf\xc3\xa9 \xce\xbb"), "caf\xc3\xa9 \xce\xbb");
    // A lone 0xff is not valid UTF-8, so it is shown as a byte, while the well-formed characters
    // on the line above pass unchanged.
    EXPECT_EQ(terminalText("\xff"), "\\xff");
    EXPECT_EQ(terminalText(std::string(300, 'x'), 10), std::string(10, 'x') + "... (300 bytes)");
    // Each letter takes two bytes. The limit of 3 falls inside the second one, so the cut moves
    // back to 2 and the ellipsis follows.
    EXPECT_EQ(shortText("\xce\xbb\xce\xbb", 3), "\xce\xbb\u2026");  // cut on a character boundary
}

// ---------------------------------------------------------------------------
// A production run

TEST(Stats, QuantilesInterpolateBetweenOrderStatistics)
{
    const std::vector<double> v = {1, 2, 3, 4};
    EXPECT_DOUBLE_EQ(quantile(v, 0), 1);
    EXPECT_DOUBLE_EQ(quantile(v, 0.25), 1.75);  // (4 - 1) * 0.25 = 0.75 of the way from 1 to 2
    EXPECT_DOUBLE_EQ(quantile(v, 0.5), 2.5);
    // Position (4 - 1) * 0.75 = 2.25 lies a quarter of the way from 3 to 4. The input is in
    // ascending order, as order statistics need.
    EXPECT_DOUBLE_EQ(quantile(v, 0.75), 3.25);
    EXPECT_DOUBLE_EQ(quantile(v, 1), 4);
    EXPECT_DOUBLE_EQ(quantile({7}, 0.25), 7);
    // There is no quantile of nothing; the answer is NaN rather than a read beyond the empty
    // vector.
    EXPECT_TRUE(std::isnan(quantile({}, 0.5)));
}

// The arguments are count, mean, standard deviation, limit and whether it is an upper one. The
// result is the distance from mean to limit, positive on the passing side, over three standard
// deviations.
TEST(Stats, CapabilityAgainstEachLimit)
{
    // mean -30, sd 2: 10 dB above a -40 dB lower limit is 10 / 6.
    EXPECT_DOUBLE_EQ(*cpk(5, -30, 2, -40, false), 10.0 / 6);
    EXPECT_DOUBLE_EQ(*cpk(5, -30, 2, -20, true), 10.0 / 6);
    EXPECT_DOUBLE_EQ(*cpk(5, -30, 2, -25, true), 5.0 / 6);
    EXPECT_DOUBLE_EQ(*cpk(5, -30, 2, -29, false), -1.0 / 6);  // mean outside: negative
    // With no spread the quotient would divide by zero; the side of the limit the mean lies on
    // decides the sign of the infinity.
    EXPECT_EQ(*cpk(5, -30, 0, -40, false), INFINITY);
    EXPECT_EQ(*cpk(5, -30, 0, -20, false), -INFINITY);
    // One unit has no spread to estimate, so there is no value, which differs from the infinity of
    // several equal units.
    EXPECT_FALSE(cpk(1, -30, 0, -40, false));
}

// Five units judged, one unreadable, one with nothing measured.
Summary smallRun()
{
    const char *levels[][2] = {{"-30.0", "-25.0"}, {"-32.0", "-26.0"}, {"-28.0", "-24.0"},
                               {"-35.0", "-22.0"}, {"-41.0", "-21.0"}};
    SummaryBuilder b(std::nullopt);
    for (int u = 0; u < 5; ++u) {
        // Only u4 carries the flag, in line with its -41 dB at 1 GHz. That frequency is the start
        // of both limit segments and is tested there.
        const std::string text = std::string("[{\"NAME\":\"g\",\"FREQS\":[1e9,2e9],\"power 0\":[") + levels[u][0] +
                                 "," + levels[u][1] + "]," + (u == 4 ? "\"FAIL\":true," : "") + LIM + "}]";
        b.addUnit("u" + std::to_string(u), "run/u" + std::to_string(u) + ".json", parseResults(text, "u.json"));
    }
    b.addUnreadable("bad", "run/bad.json", "not a JSON document");
    b.addUnit("empty", "run/empty.json", parseResults("[{\"NAME\":\"g\"}]", "empty.json"));
    return b.finish();
}

TEST(Summary, YieldQuantilesAndCapabilityByHand)
{
    const Summary sum = smallRun();
    ASSERT_EQ(sum.units.size(), 7u);
    EXPECT_EQ(sum.judged, 5u);  // not the unreadable file, not the unit with nothing measured
    EXPECT_EQ(sum.passed, 4u);  // u4 is 1 dB below the lower limit at 1 GHz
    ASSERT_EQ(sum.groups.size(), 1u);
    const GroupSummary &g = sum.groups[0];
    EXPECT_EQ(g.tested, 5u);
    EXPECT_EQ(g.judged, 5u);
    EXPECT_EQ(g.passed, 4u);
    ASSERT_EQ(g.failing.size(), 1u);
    // A failing entry stores an index into sum.units, not a name, so it is meaningful only
    // together with the same summary.
    EXPECT_EQ(sum.units[g.failing[0].unit].unit, "u4");
    ASSERT_TRUE(g.failing[0].worst);
    EXPECT_DOUBLE_EQ(g.failing[0].worst->db, -1.0);
    EXPECT_DOUBLE_EQ(g.failing[0].worst->freq, 1e9);
    EXPECT_FALSE(g.failing[0].upper);

    // Channel 1 was measured on no unit and gets no entry, so positions in channels need not equal
    // channel numbers.
    ASSERT_EQ(g.channels.size(), 1u);
    ASSERT_EQ(g.channels[0].points.size(), 2u);
    // 1 GHz: -41 -35 -32 -30 -28. Quartiles at (5 - 1) / 4 = 1, 2, 3.
    const FreqStats &a = g.channels[0].points[0];
    EXPECT_EQ(a.n, 5u);
    EXPECT_DOUBLE_EQ(a.min, -41);
    EXPECT_DOUBLE_EQ(a.q1, -35);
    EXPECT_DOUBLE_EQ(a.median, -32);
    EXPECT_DOUBLE_EQ(a.q3, -30);
    EXPECT_DOUBLE_EQ(a.max, -28);
    EXPECT_DOUBLE_EQ(a.mean, -33.2);  // -166 / 5
    // Squares of the deviations: 60.84 + 10.24 + 1.44 + 3.24 + 27.04 = 102.8, over 4.
    EXPECT_NEAR(a.sd, std::sqrt(25.7), 1e-12);
    EXPECT_NEAR(*a.cpkLower, 6.8 / (3 * std::sqrt(25.7)), 1e-12);   // -33.2 - (-40)
    EXPECT_NEAR(*a.cpkUpper, 13.2 / (3 * std::sqrt(25.7)), 1e-12);  // -20 - (-33.2)
    // 2 GHz: -26 -25 -24 -22 -21, mean -23.6, squares 5.76 + 1.96 + 0.16 + 2.56 + 6.76 = 17.2.
    const FreqStats &b = g.channels[0].points[1];
    EXPECT_DOUBLE_EQ(b.q1, -25);
    EXPECT_DOUBLE_EQ(b.median, -24);
    EXPECT_DOUBLE_EQ(b.q3, -22);
    EXPECT_NEAR(b.mean, -23.6, 1e-12);
    EXPECT_NEAR(*b.cpkLower, 16.4 / (3 * std::sqrt(4.3)), 1e-12);
    EXPECT_NEAR(*b.cpkUpper, 3.6 / (3 * std::sqrt(4.3)), 1e-12);
}

TEST(Summary, PageAndCsv)
{
    const Summary sum = smallRun();
    const std::string html = renderSummary(sum, "gen");
    EXPECT_NE(html.find("data-passed=\"4\" data-judged=\"5\""), std::string::npos);
    // 4 of 5: the two units without a verdict stay out of the denominator. Over all seven files it
    // would read 57.1 %.
    EXPECT_NE(html.find("(<b>80.0 %</b>)"), std::string::npos);
    EXPECT_EQ(count(html, "<svg class=\"dist\""), 1u);
    EXPECT_EQ(count(html, "<svg class=\"cpkplot\""), 1u);
    EXPECT_EQ(count(html, "class=\"low\""), 3u);  // 0.45 and 0.87 at 1 GHz, 0.58 at 2 GHz
    for (const char *outside : {"<script", "http:", "https:", "url("})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;

    const std::string csv = summaryCsv(sum);
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "unit,file,group,verdict,no_bail,lower_margin_db,lower_freq_hz,lower_channel,upper_margin_db,"
              "upper_freq_hz,upper_channel,note");
    EXPECT_NE(csv.find("\nu4,run/u4.json,,FAIL,,,,,,,,\n"), std::string::npos);
    // A unit has one row with an empty group field and then one for each group. The margins here
    // are -41 - (-40) = -1 at 1 GHz and -20 - (-21) = 1 at 2 GHz.
    EXPECT_NE(csv.find("\nu4,run/u4.json,g,FAIL,0,-1.000,1000000000,0,1.000,2000000000,0,\n"), std::string::npos)
        << csv;
    EXPECT_NE(csv.find("\nbad,run/bad.json,,UNREADABLE,,,,,,,,not a JSON document\n"), std::string::npos);
    EXPECT_NE(csv.find("\nempty,run/empty.json,g,NOT MEASURED,0,,,,,,,not measured\n"), std::string::npos);
    // Header, five judged units with two rows each, one row for the unreadable file, which has no
    // groups, and two for the unit with nothing measured: 14 lines.
    EXPECT_EQ(count(csv, "\n"), 1u + 5 * 2 + 1 + 2);
}

TEST(Summary, CsvFieldsStayOnOneLineAndAreNoFormulas)
{
    SummaryBuilder b(std::nullopt);
    b.addUnit("=cmd|' /C calc'!A0", "x,y.json",
              parseResults("[{\"NAME\":\"a\\nb,\\\"c\\\"\",\"FREQS\":[1.5e9],\"power 0\":[-30.0]," LIM "}]", "u"));
    const std::string csv = summaryCsv(b.finish());
    // The leading apostrophe keeps a spreadsheet from evaluating the unit name as a formula. The
    // line break in the group name becomes a visible escape, since a quoted break would split the
    // record for readers that work by lines; commas and quotes follow the usual CSV quoting.
    EXPECT_NE(csv.find("\n'=cmd|' /C calc'!A0,\"x,y.json\",\"a\\x0ab,\"\"c\"\"\",PASS,"), std::string::npos) << csv;
    // Header, unit row and group row.
    EXPECT_EQ(count(csv, "\n"), 3u);
}

} // namespace
