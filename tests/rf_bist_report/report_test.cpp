// The report's computing parts against hand-computed values: which points
// break a limit and by how much, curve segments clipped to the plot, axis
// scaling, attenuator differences, and what a results file may be.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bist_report.h"
#include "report_html.h"

using namespace bist_report;
using nlohmann::json;

namespace {

// Lower limit: -40 dB flat from 1 to 2 GHz, a gap, then -30 to -20 dB from 3 to 4 GHz.
const std::vector<LimitSegment> kLower = {{1e9, 2e9, -40, -40}, {3e9, 4e9, -30, -20}};

TEST(CheckPoints, WalkMarginsAndFailures)
{
    // 0.5 GHz below the curve, 1.5 GHz in segment 1, 2.5 GHz in the gap, 3.5
    // GHz in segment 2 (limit -25), a null level at 3.75 GHz, 5 GHz above it.
    const std::vector<double> f = {0.5e9, 1.5e9, 2.5e9, 3.5e9, 3.75e9, 5e9};
    const std::vector<Level> l = {-90.0, -39.0, -90.0, -26.5, Level(), -90.0};
    const auto checks = checkPoints(kLower, f, l, false);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].index, 1u);
    EXPECT_DOUBLE_EQ(checks[0].limit, -40);
    EXPECT_DOUBLE_EQ(checks[0].margin, 1.0);
    EXPECT_FALSE(checks[0].fails);
    EXPECT_EQ(checks[1].index, 3u);
    EXPECT_DOUBLE_EQ(checks[1].limit, -25);
    EXPECT_DOUBLE_EQ(checks[1].margin, -1.5);
    EXPECT_TRUE(checks[1].fails);
}

TEST(CheckPoints, EqualLevelPassesAndUpperMarginIsLimitMinusLevel)
{
    const std::vector<double> f = {1.5e9, 2e9};
    const auto lower = checkPoints(kLower, f, {-40.0, -40.0}, false);
    ASSERT_EQ(lower.size(), 2u);
    EXPECT_FALSE(lower[0].fails);
    EXPECT_DOUBLE_EQ(lower[0].margin, 0);
    // The joint at 2 GHz belongs to the first segment only.
    const auto upper = checkPoints(kLower, f, {-41.0, -39.0}, true);
    ASSERT_EQ(upper.size(), 2u);
    EXPECT_DOUBLE_EQ(upper[0].margin, 1.0);
    EXPECT_DOUBLE_EQ(upper[1].margin, -1.0);
    EXPECT_TRUE(upper[1].fails);
}

TEST(CheckPoints, ZeroWidthSegmentTestsNothing)
{
    EXPECT_TRUE(checkPoints({{1e9, 1e9, 0, 0}}, {1e9}, {-99.0}, false).empty());
}

GroupData measuredGroup()
{
    GroupData g;
    g.measured = true;
    g.freqs = {1.5e9, 3.2e9, 3.8e9};
    g.channel[0].measured = true;
    g.channel[0].power = {-38.0, -29.0, -22.5};  // lower limits -40, -28, -22
    g.channel[1].measured = true;
    g.channel[1].power = {-40.5, -27.0, Level()};
    g.lower = {true, true, kLower};
    g.upper = {true, true, {{1e9, 4e9, -10, -40}}};  // limits -15, -32, -38
    return g;
}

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
    g.upper = LimitData{};
    EXPECT_FALSE(worstMargin(g, true));
}

struct ClipCase {
    const char *name;
    LimitSegment seg;
    double fmin, fmax;
    bool visible;
    LimitSegment expected;
};

void PrintTo(const ClipCase &c, std::ostream *os)
{
    *os << c.name;
}

class ClipTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipTest, Segment)
{
    const ClipCase &c = GetParam();
    auto got = clipSegment(c.seg, c.fmin, c.fmax);
    ASSERT_EQ(got.has_value(), c.visible);
    if (!got)
        return;
    EXPECT_DOUBLE_EQ(got->f0, c.expected.f0);
    EXPECT_DOUBLE_EQ(got->f1, c.expected.f1);
    EXPECT_DOUBLE_EQ(got->db0, c.expected.db0);
    EXPECT_DOUBLE_EQ(got->db1, c.expected.db1);
}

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

TEST_P(AxisTest, NiceEndsAndStep)
{
    const AxisCase &c = GetParam();
    const Axis a = niceAxis(c.min, c.max);
    EXPECT_NEAR(a.lo, c.expected.lo, 1e-9);
    EXPECT_NEAR(a.hi, c.expected.hi, 1e-9);
    EXPECT_NEAR(a.step, c.expected.step, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Plots, AxisTest,
    ::testing::Values(AxisCase{"levels", -43.2, -12.7, {-50, -10, 10}},  // span 30.5: raw 6.1 -> 10
                      AxisCase{"frequencies_mhz", 450, 3800, {0, 4000, 1000}},  // raw 670 -> 1000
                      AxisCase{"single_frequency", 1000, 1000, {999, 1001, 0.5}},  // 999..1001, raw 0.4
                      AxisCase{"equal_levels", -20, -20, {-21, -19, 0.5}},
                      AxisCase{"ends_on_ticks_stay", 0, 10, {0, 10, 2}},
                      AxisCase{"small_span", 0.11, 0.19, {0.1, 0.2, 0.02}},  // raw 0.016 -> 0.02
                      AxisCase{"not_finite", NAN, 3, {0, 1, 0.2}}),
    [](const ::testing::TestParamInfo<AxisCase> &info) { return std::string(info.param.name); });

TEST(Attn, DifferencesAgainstReferenceAndTolerance)
{
    RunResults run;
    for (int i = 0; i < 12; ++i) {
        GroupData g;
        g.grp = i % 4 == 0 ? "G" + std::to_string(i / 4) : "";
        g.freqs = {6e8, 8e8};
        for (int ch = 0; ch < 2; ++ch) {
            g.channel[ch].measured = true;
            // steps at -38, -32, -26, reference -20: differences 18, 12, 6.
            const double level = -20.0 - 6.0 * (3 - i % 4);
            g.channel[ch].power = {level, level + (i == 4 && ch == 1 ? 1.5 : 0.0)};
        }
        run.groups.push_back(g);
    }
    ASSERT_TRUE(isAttnRun(run));
    const auto blocks = attnBlocks(run);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1].label, "G1");
    ASSERT_EQ(blocks[1].steps[1].size(), 3u);
    EXPECT_DOUBLE_EQ(blocks[1].steps[1][0].expected, 18);
    EXPECT_DOUBLE_EQ(*blocks[1].steps[1][0].difference[0], 18);
    EXPECT_DOUBLE_EQ(*blocks[1].steps[1][0].difference[1], 16.5);
    EXPECT_DOUBLE_EQ(*blocks[1].steps[1][2].difference[1], 6);
    // Tolerance 1.5: 16.5 is on the bound and passes, 16.49 fails.
    EXPECT_FALSE(attnFails(16.5, 18, 1.5));
    EXPECT_TRUE(attnFails(16.49, 18, 1.5));
    EXPECT_TRUE(attnFails(19.51, 18, 1.5));

    run.groups[8].grp.clear();
    EXPECT_FALSE(isAttnRun(run));
    EXPECT_TRUE(attnBlocks(run).empty());
}

struct ParseCase {
    const char *name;
    const char *text;
    bool usable;
    std::size_t problems;  // defects listed for a partial file
    const char *message;   // substring of the error or of the first defect
};

void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name;
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, AcceptedRejectedOrPartial)
{
    const ParseCase &c = GetParam();
    try {
        const RunResults run = parseResults(c.text, "r.json");
        ASSERT_TRUE(c.usable) << "accepted an unusable file";
        ASSERT_EQ(run.problems.size(), c.problems);
        if (c.problems) {
            EXPECT_NE(run.problems[0].find(c.message), std::string::npos) << run.problems[0];
        }
    } catch (const ResultsError &e) {
        ASSERT_FALSE(c.usable) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

#define G(body) "[{\"NAME\":\"g\"," body "}]"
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
        ParseCase{"null_level", G("\"FREQS\":[1,2],\"power 0\":[null,-2.0]"), true, 1, "1 null level"},
        ParseCase{"text_level", G("\"FREQS\":[1,2],\"power 0\":[\"x\",-2.0]"), true, 1, "1 non-numeric level"},
        ParseCase{"levels_not_array", G("\"FREQS\":[1],\"power 0\":-1.0"), true, 1, "is not an array"},
        ParseCase{"group_not_object", "[3]", true, 1, "group 0 is not an object"},
        ParseCase{"odd_curve", G("\"THRESH_MIN\":{\"FREQS\":[1,2,3],\"DB\":[1,2,3]}"), true, 1,
                  "odd number of entries"},
        ParseCase{"null_curve", G("\"THRESH_MAX\":null"), true, 1, "type_error.305"}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

TEST(Parse, PartialFileKeepsThePointsItHas)
{
    const RunResults run = parseResults(G("\"FREQS\":[1e9,2e9,3e9],\"power 1\":[-1.0,null],\"FAIL\":true"), "r");
    ASSERT_EQ(run.groups.size(), 1u);
    const GroupData &g = run.groups[0];
    EXPECT_TRUE(g.fail);
    EXPECT_FALSE(g.channel[0].measured);
    ASSERT_TRUE(g.channel[1].measured);
    ASSERT_EQ(g.channel[1].power.size(), 3u);
    EXPECT_DOUBLE_EQ(*g.channel[1].power[0], -1.0);
    EXPECT_FALSE(g.channel[1].power[1]);
    EXPECT_FALSE(g.channel[1].power[2]);
    EXPECT_EQ(run.problems.size(), 2u);  // short array, null level
}

TEST(Render, SelfContainedAndEscaped)
{
    RunResults run = parseResults(
        "[{\"NAME\":\"<b>&\\\"x\",\"FREQS\":[1e9,2e9],\"power 0\":[-10.0,-50.0],"
        "\"THRESH_MIN\":{\"FREQS\":[0,3e9],\"DB\":[-40,-40]}}]",
        "a<b>.json");
    const std::string html = renderReport({run}, {});
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_NE(html.find("&lt;b&gt;&amp;&quot;x"), std::string::npos);
    for (const char *outside : {"<script", "http:", "https:", "@import", "url("})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    EXPECT_NE(html.find("class=\"fail\""), std::string::npos);
    EXPECT_NE(html.find("-10.00 dB"), std::string::npos);  // worst margin -10 at 2000 MHz
    EXPECT_NE(html.find("at 2000.0 MHz (ch 0)"), std::string::npos);
}

} // namespace
