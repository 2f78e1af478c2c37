// Tone level, position and noise through the three loopback paths, against the
// level model the README documents for the self-test's limit curves.
#include "radio_harness.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace radiotest;

namespace {

std::vector<std::complex<double>> syntheticTone(double amplitude, double cyclesPerSample)
{
    std::vector<std::complex<double>> x(1024);
    for (size_t n = 0; n < x.size(); ++n)
        x[n] = std::polar(amplitude, 2.0 * M_PI * cyclesPerSample * n);
    return x;
}

}  // namespace

// The harness's measurement must read what the self-test's does, or the
// calibration checks below would prove nothing.
TEST(VelaMeasurementHarness, ReproducesTheReferenceReadings)
{
    Point onBin;
    onBin.txBb = 64 * 10e6 / 1024;  // exactly bin 576
    EXPECT_NEAR(measure(syntheticTone(1.0, 64.0 / 1024), onBin).tone, -1.77, 0.01);
    const Measurement m = measure(syntheticTone(1.0, 1.0 / 7), rfSweep(1e9));
    EXPECT_EQ(m.expected, 658u);
    EXPECT_NEAR(m.tone, -2.22, 0.01);
}

struct LoopCase {
    int mode;
    int ch;
    double freq;
};

class VelaLoopback : public ::testing::TestWithParam<LoopCase> {};

TEST_P(VelaLoopback, ToneAtExpectedBinAndLevelWithLowNoise)
{
    const LoopCase c = GetParam();
    Radio radio = openRadio();
    clearGains(*radio);
    const PathGains g = exampleGains(c.mode);
    const Point p = rfSweep(c.freq);
    setupPoint(*radio, c.mode, c.ch, p, g.tx, g.rx);
    const Measurement m = capture(*radio, c.ch, p);

    const double expected =
        expectedDbfs(c.mode, g.txStages, g.rxStages, c.freq + p.txBb) + kRfSweepReadOffset;
    EXPECT_EQ(m.peakBin, 658u);
    EXPECT_EQ(m.expected, 658u);
    EXPECT_NEAR(m.tone, expected, kLevelTolerance);
    EXPECT_GT(m.tone, -25.0);
    EXPECT_LT(m.tone, -5.0);
    EXPECT_LT(m.noise, -100.0);
    EXPECT_GT(m.noise, -106.0);

    // Nothing arrives on the channel that is not being measured... except the
    // LMS and cable paths send the other channel's tone nowhere near it: the
    // transmitting channel's own receive side hears no tone.
    const int t = transmitter(c.mode, c.ch);
    if (t != c.ch) {
        const Measurement quiet = capture(*radio, t, p);
        EXPECT_LT(quiet.tone, -90.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllPaths, VelaLoopback,
    ::testing::Values(LoopCase{kLms, 0, 100e6}, LoopCase{kLms, 1, 1e9}, LoopCase{kLms, 0, 3.8e9},
                      LoopCase{kInternal, 0, 100e6}, LoopCase{kInternal, 1, 2.4e9}, LoopCase{kInternal, 1, 3.8e9},
                      LoopCase{kExternal, 0, 700e6}, LoopCase{kExternal, 1, 1e9}, LoopCase{kExternal, 0, 3.8e9}),
    [](const ::testing::TestParamInfo<LoopCase> &i) {
        return std::string(modeName(i.param.mode)) + "_rx" + std::to_string(i.param.ch) + "_" +
               std::to_string(static_cast<long>(i.param.freq / 1e6)) + "MHz";
    });

// A stage in a path moves the tone dB for dB; a stage on another path does not.
TEST(VelaLoopbackGains, StagesActOnTheirOwnPathsOnly)
{
    struct Row {
        int mode;
        int dir;
        const char *stage;
        double from, to;
        double expectedChange;
    } rows[] = {
        {kLms, 0, "PAD", 30, 36, 6},        {kLms, 0, "LB_PAD", -4.3, 0, 4.3}, {kLms, 0, "IAMP", 0, -5, -5},
        {kLms, 1, "LB_LNA", 6, 16, 10},     {kLms, 1, "PGA", 0, -6, -6},       {kLms, 0, "PA1", 0, 20, 0},
        {kLms, 0, "ATTN", -18, 0, 0},       {kLms, 1, "LNA", 0, 30, 0},        {kLms, 1, "ATTN1", -18, 0, 0},
        {kInternal, 0, "PA1", 0, 8, 8},     {kInternal, 0, "ATTN", 0, -10, -10}, {kInternal, 1, "LNA1", 0, 5, 5},
        {kInternal, 1, "ATTN2", 0, -7.5, -7.5}, {kInternal, 0, "LB_PAD", -4.3, 0, 0}, {kInternal, 1, "LB_LNA", 0, 20, 0},
        {kExternal, 0, "PAD", 20, 25, 5},   {kExternal, 1, "LNA2", 0, 9, 9},   {kExternal, 1, "TIA", 3, 0, -3},
        {kExternal, 0, "LB_PAD", -4.3, 0, 0}, {kExternal, 0, "PA2", 0, 20, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(modeName(r.mode)) + " " + r.stage);
        Radio radio = openRadio();
        clearGains(*radio);
        PathGains g = exampleGains(r.mode);
        GainMap &map = r.dir == 0 ? g.tx : g.rx;
        const Point p = rfSweep(1.5e9);
        map[r.stage] = r.from;
        setupPoint(*radio, r.mode, 0, p, g.tx, g.rx);
        const double before = capture(*radio, 0, p).tone;
        map[r.stage] = r.to;
        setupPoint(*radio, r.mode, 0, p, g.tx, g.rx);
        const double after = capture(*radio, 0, p).tone;
        EXPECT_NEAR(after - before, r.expectedChange, 0.1);
    }
}

// The attenuator check expects 18, 12 and 6 dB to the reference step.
TEST(VelaLoopbackGains, AttenuatorStepsMeasureExactly)
{
    const struct {
        int dir;
        const char *stage;
    } attenuators[] = {{0, "ATTN"}, {1, "ATTN1"}, {1, "ATTN2"}};
    for (const auto &a : attenuators)
        for (int ch = 0; ch < 2; ++ch)
            for (double f : {600e6, 2.6e9}) {
                SCOPED_TRACE(std::string(a.stage) + " ch" + std::to_string(ch) + " " + std::to_string(f));
                Radio radio = openRadio();
                clearGains(*radio);
                PathGains g = exampleGains(kInternal);
                const Point p = rfSweep(f);
                double level[4];
                for (int step = 0; step < 4; ++step) {
                    (a.dir == 0 ? g.tx : g.rx)[a.stage] = -18.0 + 6.0 * step;
                    setupPoint(*radio, kInternal, ch, p, g.tx, g.rx);
                    level[step] = capture(*radio, ch, p).tone;
                }
                EXPECT_NEAR(level[3] - level[0], 18.0, 0.1);
                EXPECT_NEAR(level[3] - level[1], 12.0, 0.1);
                EXPECT_NEAR(level[3] - level[2], 6.0, 0.1);
            }
}

// Baseband sweep: the tone moves with the RF difference, including the small
// baseband droop, and leaves the spectrum beyond half the rate.
TEST(VelaLoopbackBaseband, ToneFollowsTheFrequencyDifference)
{
    const PathGains g = exampleGains(kInternal);
    const struct {
        double txRf, rxRf;
        unsigned bin;
        bool present;
    } rows[] = {
        {560e6, 560e6, 512, true},   {561e6, 560e6, 614, true},  {559e6, 560e6, 410, true},
        {560e6, 561e6, 410, true},   {564e6, 560e6, 922, true},  {566e6, 560e6, 0, false},
        {554e6, 560e6, 0, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.txRf) + " -> " + std::to_string(r.rxRf));
        Radio radio = openRadio();
        clearGains(*radio);
        Point p;
        p.txBb = 0;
        p.txRf = r.txRf;
        p.rxRf = r.rxRf;
        setupPoint(*radio, kInternal, 0, p, g.tx, g.rx);
        const Measurement m = capture(*radio, 0, p);
        if (!r.present) {
            EXPECT_LT(10 * std::log10(m.power[m.peakBin]) - 55.942, -80.0);
            continue;
        }
        EXPECT_EQ(m.peakBin, r.bin);
        const double x = (r.txRf - r.rxRf) / p.rate;
        const double s = expectedDbfs(kInternal, g.txStages, g.rxStages, r.txRf) - 0.5 * (2 * x) * (2 * x);
        // The same tone without noise, through the same measurement, reads the
        // window's loss at this position (on a bin or 0.4 bin off it).
        const double clean = measure(syntheticTone(std::pow(10.0, s / 20), x), p).tone;
        EXPECT_NEAR(m.tone, clean, kLevelTolerance);
    }
}

TEST(VelaLoopbackBaseband, DcOffsetOnlyWithoutCorrection)
{
    Radio radio = openRadio();
    clearGains(*radio);
    const PathGains g = exampleGains(kInternal);
    const Point p = rfSweep(1e9);
    setupPoint(*radio, kInternal, 0, p, g.tx, g.rx);
    const double corrected = 10 * std::log10(capture(*radio, 0, p).power[512]) - 55.942;
    radio->setDCOffsetMode(1, 0, false);
    const double raw = 10 * std::log10(capture(*radio, 0, p).power[512]) - 55.942;
    EXPECT_LT(corrected, -90.0);
    EXPECT_NEAR(raw, 20 * std::log10(std::abs(std::complex<double>(0.010, -0.006))) - 1.77, 0.3);
}

// Receive gain lifts the noise once the input noise passes the converter's.
TEST(VelaLoopbackNoise, FloorFollowsReceiveGainAboveConverterNoise)
{
    Radio radio = openRadio();
    clearGains(*radio);
    const Point p = rfSweep(1e9);
    setupPoint(*radio, kLms, 0, p, {}, {{"LB_LNA", 0}});
    radio->writeSetting(0, 1, "TSP_TSG_CONST", "0");
    const double low = capture(*radio, 0, p).noise;
    radio->setGain(1, 0, "LB_LNA", 40);
    radio->setGain(1, 0, "TIA", 12);
    radio->setGain(1, 0, "PGA", 19);  // 71 dB: input noise at -47 dBFS
    const double high = capture(*radio, 0, p).noise;
    EXPECT_NEAR(low, -72 - 10 * std::log10(1024.0) - 2.507, 0.5);
    EXPECT_NEAR(high, -47 - 10 * std::log10(1024.0) - 2.507, 0.5);
}
