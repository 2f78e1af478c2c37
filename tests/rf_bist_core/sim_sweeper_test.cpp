// The sweeper on the simulated unit, reached only through SoapySDR with the
// driver key "vela-arm": a point set up and captured on each loopback path and
// both receive channels, tone and noise measured, and the radio left with the
// gains it had (read back from the simulator's call trace).
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_files.h"
#include "sweeper_options.h"
#include "test_config.h"

extern "C" {
int zarn_dbg = 2;
}

namespace {

// Groups of the simulator's worked example; at 1 GHz a healthy unit reads
// the tone at S - 2.26 dB (S from the path's coupling, response and gains).
const char kConf[] = R"({
    "FREQS": [1000000000],
    "LB_LMS": [{"NAME": "lms", "TX": {"PAD": 30}, "RX": {"LB_LNA": 6, "TIA": 3}}],
    "LB_INT": [{"NAME": "int", "TX": {"ATTN": 0, "PAD": 30},
                "RX": {"ATTN1": 0, "ATTN2": 0, "LNA": 15, "TIA": 3}}],
    "LB_EXT": [{"NAME": "ext", "TX": {"ATTN": 0, "PAD": 20},
                "RX": {"ATTN1": 0, "ATTN2": 0, "LNA": 10, "TIA": 3}}]
})";

struct PathCase {
    LoopMode mode;
    double tone; // dB at 1 GHz
};

std::ostream &operator<<(std::ostream &os, const PathCase &c)
{
    return os << "mode " << static_cast<int>(c.mode);
}

std::vector<std::string> readLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> fields(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string f; in >> f;)
        out.push_back(f);
    return out;
}

using Stage = std::tuple<std::string, std::string, std::string>; // dir, ch, name

// What the trace says about gains: the start-up values the sweeper read, the
// value every stage was last set to, and whether the radio was released last.
struct GainTrace {
    std::map<Stage, std::string> startup;
    std::map<Stage, std::string> last;
    bool released = false;
    size_t setGains = 0;
};

GainTrace readGainTrace(const std::string &path)
{
    GainTrace t;
    const std::vector<std::string> lines = readLines(path);
    for (const std::string &line : lines) {
        const std::vector<std::string> f = fields(line);
        // getGain <dir> <ch> <name> -> <value>
        if (f.size() == 6 && f[0] == "getGain" && f[4] == "->")
            t.startup.emplace(Stage{f[1], f[2], f[3]}, f[5]);
        // setGain <dir> <ch> <name> <value> -> <in effect>
        if (f.size() >= 5 && f[0] == "setGain") {
            t.last[Stage{f[1], f[2], f[3]}] = f[4];
            t.setGains++;
        }
    }
    t.released = !lines.empty() && lines.back() == "unmake";
    return t;
}

// Sets up one point on receive channel ch: the first group's gains, the
// configuration's first frequency. Returns the point's settings.
CaptureSettings setUpPoint(RfSweeper &sweeper, int ch)
{
    nlohmann::json group = sweeper.testSection()[0];
    GainList gains = sweeper.lbGains(ch, group);
    const double f = sweeper.sweepFreqs()[0].get<double>();
    CaptureSettings s{sweeper.sampleRate(), sweeper.txBbOffset(), 0, f, f};
    sweeper.setupSweep(ch, s, gains);
    return s;
}

class SimRadio : public testing::Test {
protected:
    void SetUp() override
    {
        conf_ = files_.write("bist.json", kConf);
        trace_ = files_.write("trace.log", "");
        setenv("VELA_SIM_TRACE", trace_.c_str(), 1);
        setenv("VELA_SIM_SEED", "7", 1);
        unsetenv("VELA_SIM_FAULTS");
    }
    void TearDown() override
    {
        unsetenv("VELA_SIM_TRACE");
        unsetenv("VELA_SIM_SEED");
        unsetenv("VELA_SIM_FAULTS");
    }

    // Every stage the radio listed is back at its start-up value, and the
    // radio was released after that.
    void expectGainsRestored()
    {
        const GainTrace t = readGainTrace(trace_);
        EXPECT_TRUE(t.released) << "the radio was not released last";
        ASSERT_FALSE(t.startup.empty()) << "no start-up gains in the trace";
        for (const auto &[stage, value] : t.startup) {
            auto it = t.last.find(stage);
            ASSERT_NE(it, t.last.end()) << std::get<2>(stage) << " never written";
            EXPECT_EQ(it->second, value) << "dir " << std::get<0>(stage) << " ch "
                                          << std::get<1>(stage) << " " << std::get<2>(stage);
        }
    }

    TempFiles files_;
    std::string conf_;
    std::string trace_;
};

class SimLoopback : public SimRadio, public testing::WithParamInterface<PathCase> {};

TEST_P(SimLoopback, PointOnEachChannelMeasuresTheToneAndGainsComeBack)
{
    const PathCase &c = GetParam();
    {
        RfSweeper sweeper(sweeperOptions(conf_, c.mode));
        ASSERT_TRUE(sweeper.testSection().is_array());
        for (int ch = 0; ch < 2; ch++) {
            SCOPED_TRACE(testing::Message() << "channel " << ch);
            sweeper.clearGains();
            CaptureSettings s = setUpPoint(sweeper, ch);
            const auto [tone, noise] = sweeper.takeCapture(ch, s);
            // The simulator's own tolerance for a tone between -40 and -3 dBFS
            // plus rounding of its worked figures.
            EXPECT_NEAR(tone, c.tone, 0.3);
            // Receiver noise of a healthy unit, well clear of the tone.
            EXPECT_LT(noise, -90.0);
            EXPECT_GT(noise, -115.0);
        }
    }
    expectGainsRestored();
}

INSTANTIATE_TEST_SUITE_P(Paths, SimLoopback,
                         testing::Values(PathCase{LoopMode::Lms, -18.16}, PathCase{LoopMode::Internal, -15.26},
                                         PathCase{LoopMode::External, -15.76}));

// Without the test signal of the transmitting channel only noise arrives: the
// search window then reads the noise level, far below any tone.
TEST_F(SimRadio, DeadTransmitterLeavesOnlyNoise)
{
    setenv("VELA_SIM_FAULTS", "dead_tx=1", 1);
    RfSweeper sweeper(sweeperOptions(conf_));
    CaptureSettings s = setUpPoint(sweeper, 0);
    EXPECT_LT(sweeper.takeCapture(0, s).first, -80.0);
}

TEST_F(SimRadio, ConfigurationFailureLeavesTheRadioAsFound)
{
    EXPECT_THROW(RfSweeper(sweeperOptions(files_.missing("absent.json"), LoopMode::Internal)),
                 std::runtime_error);
    const GainTrace t = readGainTrace(trace_);
    EXPECT_GT(t.setGains, t.startup.size()) << "the gains were never cleared";
    expectGainsRestored();
}

TEST_F(SimRadio, RadioThatCannotBeOpenedChangesNothing)
{
    setenv("VELA_SIM_FAULTS", "make_error=1", 1);
    try {
        RfSweeper sweeper(sweeperOptions(conf_));
        FAIL() << "built a sweeper without a radio";
    } catch (const std::runtime_error &e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("cannot open the radio"));
    }
    EXPECT_EQ(readGainTrace(trace_).setGains, 0u);
}

TEST_F(SimRadio, ShortSnapshotFailsThePointAndTheRadioIsRestored)
{
    setenv("VELA_SIM_FAULTS", "short_snapshot=1000", 1);
    {
        RfSweeper sweeper(sweeperOptions(conf_, LoopMode::Internal));
        CaptureSettings s = setUpPoint(sweeper, 0);
        try {
            sweeper.takeCapture(0, s);
            FAIL() << "a short snapshot was measured";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "RX snapshot of channel 0 returned 1000 of 1024 samples");
        }
    }
    expectGainsRestored();
}

} // namespace
