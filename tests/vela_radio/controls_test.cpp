// The simulator's test controls: injected faults (each changes what it should
// and nothing else), the noise seed and the call trace.
#include "radio_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

using namespace radiotest;

namespace {

// Checks the simulated radio's environment controls by comparing captures and by reading back the
// trace file. runPoint() opens a radio under a fault list, sets up one sweep point, captures 1024
// words and measures them; it returns both the raw words, for exact comparison, and the
// measurement, for levels in dB. Comparing a faulty run with a fault-free one works because the
// same seed gives the same noise in each newly opened radio. The controls must be in place before
// openRadio(), so each EnvVar is declared ahead of the radio it affects and its scope limits which
// radios see it.
struct PointRun {
    std::vector<unsigned> words;
    Measurement m;
};

// One RF-sweep point with the example gains, under the given faults.
PointRun runPoint(const std::string &faults, int mode, int ch, double f, const GainMap &txOverride = {})
{
    // An empty list is passed as nullopt rather than as an empty string, so the baseline run has
    // no fault setting at all.
    EnvVar env("VELA_SIM_FAULTS", faults.empty() ? std::nullopt : std::optional<std::string>(faults));
    Radio radio = openRadio();
    clearGains(*radio);
    PathGains g = exampleGains(mode);
    // Replaces single transmit stages of the example gains, or adds them; stages not named keep
    // their example value.
    for (const auto &kv : txOverride)
        g.tx[kv.first] = kv.second;
    const Point p = rfSweep(f);
    setupPoint(*radio, mode, ch, p, g.tx, g.rx);
    PointRun r;
    r.words = radio->readRegisters("RX_SNOOPER", ch, 1024);
    r.m = measure(toSamples(r.words), p);
    return r;
}

// Returns a path at which no file exists yet, such as /tmp/vela_radio_Ab12Cd.trace. mkstemp()
// fills in the unique part in place, which is why the buffer is a writable array; its file is
// removed again at once. The caller deletes whatever is later written to the returned path.
std::string tempPath(const char *tag)
{
    char buf[] = "/tmp/vela_radio_XXXXXX";
    const int fd = ::mkstemp(buf);
    if (fd < 0)
        throw std::runtime_error("mkstemp");
    ::close(fd);
    ::unlink(buf);
    return std::string(buf) + tag;
}

// A file that cannot be opened gives an empty list, so callers check the line count before they
// index.
std::vector<std::string> readLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace

// Identical means equal word for word, NoTone that the tone is gone but the noise remains, and
// Shift that the tone changes level without changing its bin.
enum class Expect { Identical, NoTone, Shift };

struct FaultCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    const char *faults;
    int mode;
    int ch;
    double freq;
    Expect expect;
    // Signed change in level: negative means the fault makes the tone weaker.
    double shiftDb;  // for Shift
};

class VelaFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(VelaFault, ChangesWhatItShouldAndNothingElse)
{
    const FaultCase c = GetParam();
    const PointRun base = runPoint("", c.mode, c.ch, c.freq);
    const PointRun hit = runPoint(c.faults, c.mode, c.ch, c.freq);
    // Stops on a short capture, whose measurements could not be compared with the baseline.
    ASSERT_EQ(hit.words.size(), 1024u);
    switch (c.expect) {
    case Expect::Identical:
        EXPECT_EQ(hit.words, base.words);
        break;
    case Expect::NoTone:
        // The baseline must have a clear tone, or its absence under the fault would prove nothing.
        EXPECT_GT(base.m.tone, -30.0);
        EXPECT_LT(hit.m.tone, -90.0);
        // The noise is the same draw; only the tone's own bins leave the mean.
        EXPECT_LT(hit.m.noise, base.m.noise);
        EXPECT_GT(hit.m.noise, base.m.noise - 2.0);
        break;
    case Expect::Shift:
        EXPECT_NEAR(hit.m.tone - base.m.tone, c.shiftDb, 0.1);
        EXPECT_EQ(hit.m.peakBin, base.m.peakBin);
        // The noise may move a little with the level, so the tolerance grows with the shift: 0.7
        // dB for a shift of 6, 1.35 dB for -12.5.
        EXPECT_NEAR(hit.m.noise, base.m.noise, 0.1 + std::fabs(c.shiftDb) / 10);
        break;
    }
}

// Many faults appear twice, once where they touch the measured path and once where they must leave
// it alone. The droop applies above its frequency: a 2 GHz corner takes 10 dB off at 3 GHz and
// nothing at 1 GHz. Faults add up, so an excess of 3 with a droop of 5 gives -2. The last two
// cases change nothing because 1024 words is the full request and runPoint() never makes a second
// capture.
INSTANTIATE_TEST_SUITE_P(
    Faults, VelaFault,
    ::testing::Values(
        // LMS and cable paths of receive channel 0 transmit on channel 1.
        FaultCase{"dead_tx_transmitting", "dead_tx=1", kLms, 0, 1e9, Expect::NoTone, 0},
        FaultCase{"dead_tx_idle", "dead_tx=0", kLms, 0, 1e9, Expect::Identical, 0},
        FaultCase{"dead_tx_internal", "dead_tx=1", kInternal, 1, 1e9, Expect::NoTone, 0},
        FaultCase{"dead_tx_external_idle", "dead_tx=1", kExternal, 1, 1e9, Expect::Identical, 0},
        FaultCase{"dead_rx_measured", "dead_rx=1", kExternal, 1, 2e9, Expect::NoTone, 0},
        FaultCase{"dead_rx_other", "dead_rx=0", kExternal, 1, 2e9, Expect::Identical, 0},
        FaultCase{"stuck_in_path", "stuck_attn=ATTN:-6", kInternal, 0, 1e9, Expect::Shift, -6},
        FaultCase{"stuck_rx_in_path", "stuck_attn=ATTN2:-12.5", kExternal, 1, 1e9, Expect::Shift, -12.5},
        FaultCase{"stuck_off_path", "stuck_attn=ATTN1:-6", kLms, 0, 1e9, Expect::Identical, 0},
        FaultCase{"droop_above", "droop=2000000000:10", kInternal, 0, 3e9, Expect::Shift, -10},
        FaultCase{"droop_below", "droop=2000000000:10", kInternal, 0, 1e9, Expect::Identical, 0},
        FaultCase{"excess", "excess=6", kLms, 1, 500e6, Expect::Shift, 6},
        FaultCase{"excess_and_droop", "excess=3,droop=1e9:5", kExternal, 0, 1.5e9, Expect::Shift, -2},
        FaultCase{"short_snapshot_large", "short_snapshot=1024", kLms, 0, 1e9, Expect::Identical, 0},
        FaultCase{"capture_error_later", "capture_error=2", kLms, 0, 1e9, Expect::Identical, 0}),
    [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

TEST(VelaFaultStuck, StageIgnoresEverySetButReadsBackWhatWasSet)
{
    EnvVar env("VELA_SIM_FAULTS", std::string("stuck_attn=ATTN:-6"));
    Radio radio = openRadio();
    clearGains(*radio);
    PathGains g = exampleGains(kInternal);
    const Point p = rfSweep(1e9);
    double level[2];
    for (int i = 0; i < 2; ++i) {
        // The two settings are 18 dB apart, yet the stage stays at -6, so both captures must
        // measure the same level.
        g.tx["ATTN"] = i == 0 ? -18.0 : 0.0;
        setupPoint(*radio, kInternal, 1, p, g.tx, g.rx);
        // The gain read back is the requested one, not the stuck -6, so the fault can be seen only
        // in the measured signal.
        EXPECT_EQ(radio->getGain(0, 1, "ATTN"), g.tx["ATTN"]);
        level[i] = capture(*radio, 1, p).tone;
    }
    EXPECT_NEAR(level[1] - level[0], 0.0, 0.1);  // the attenuator check's steps collapse
}

TEST(VelaFaultExcess, LargeExcessClipsAtFullScale)
{
    const PointRun r = runPoint("excess=30", kLms, 0, 1e9);
    int clipped = 0;
    for (unsigned w : r.words) {
        // Each word holds two signed 16-bit samples, the low half first: 0x80007fff unpacks to i =
        // 32767 and q = -32768.
        const int i = static_cast<int16_t>(w & 0xffff), q = static_cast<int16_t>(w >> 16);
        // Counts words, not samples: a word with both halves at a limit adds one.
        clipped += (i == 32767 || i == -32768 || q == 32767 || q == -32768);
    }
    EXPECT_GT(clipped, 100);
    // Clipping holds the tone near full scale, however much gain is added, so the level is checked
    // against a window and not against a 30 dB shift.
    EXPECT_LT(r.m.tone, 2.0);
    EXPECT_GT(r.m.tone, -6.0);
}

TEST(VelaFaultSnapshot, ShortSnapshotReturnsTheFirstWordsOnly)
{
    const PointRun base = runPoint("", kInternal, 0, 1e9);
    // The limit caps a request rather than setting its length: asking for 10 words gives 0, 1, 10
    // and 10 for these four limits.
    for (unsigned n : {0u, 1u, 100u, 1023u}) {
        EnvVar env("VELA_SIM_FAULTS", "short_snapshot=" + std::to_string(n));
        Radio radio = openRadio();
        clearGains(*radio);
        const PathGains g = exampleGains(kInternal);
        setupPoint(*radio, kInternal, 0, rfSweep(1e9), g.tx, g.rx);
        const auto words = radio->readRegisters("RX_SNOOPER", 0, 1024);
        // The size must be checked first. For n = 0 the comparison below compares nothing and
        // passes by itself.
        ASSERT_EQ(words.size(), n);
        EXPECT_TRUE(std::equal(words.begin(), words.end(), base.words.begin()));
        // A smaller request is not lengthened.
        EXPECT_EQ(radio->readRegisters("RX_SNOOPER", 0, 10).size(), std::min(n, 10u));
    }
}

TEST(VelaFaultCapture, OnlyTheKthCaptureThrows)
{
    EnvVar env("VELA_SIM_FAULTS", std::string("capture_error=3"));
    Radio radio = openRadio();
    // Captures are counted across both channels of the device: one on channel 0, then two on
    // channel 1, and the third fails.
    EXPECT_EQ(radio->readRegisters("RX_SNOOPER", 0, 1024).size(), 1024u);
    EXPECT_EQ(radio->readRegisters("RX_SNOOPER", 1, 1024).size(), 1024u);
    try {
        radio->readRegisters("RX_SNOOPER", 1, 1024);
        // Reached only if nothing was thrown. The try block is used instead of a plain throw check
        // so that the message can be compared too.
        ADD_FAILURE() << "third capture did not throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "vela-arm: RX_SNOOPER capture 3 failed on channel 1 (injected fault)");
    }
    // The fourth capture works again: the fault hits a single capture, not all those after it.
    EXPECT_EQ(radio->readRegisters("RX_SNOOPER", 0, 1024).size(), 1024u);
    // The other register interface does not count as a capture.
    EXPECT_NO_THROW(radio->readRegister("RFEMOD", 4));
}

TEST(VelaFaultMake, MakeErrorThrowsAndIsTraced)
{
    const std::string trace = tempPath(".trace");
    // Set outside the inner block so that tracing covers both attempts to open the radio, while
    // the fault ends with that block.
    EnvVar t("VELA_SIM_TRACE", trace);
    {
        EnvVar env("VELA_SIM_FAULTS", std::string("make_error=1"));
        try {
            openRadio();
            ADD_FAILURE() << "make did not throw";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "vela-arm: cannot open the radio (injected fault make_error)");
        }
    }
    // Read before the second attempt, which would append its own lines. A failed open leaves one
    // line and no "unmake", since no device was ever created.
    const auto lines = readLines(trace);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("make ", 0), 0u);
    EXPECT_NE(lines[0].find("driver=vela-arm"), std::string::npos);
    // The text " -> error" is nine characters long, so this compares the end of the line.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 9), " -> error");
    // Without the fault the same process opens the radio normally.
    EXPECT_NO_THROW(openRadio());
    std::remove(trace.c_str());
}

TEST(VelaFaultMake, MalformedControlsRefuseToOpen)
{
    // The last column is text the error must contain, so that a refusal for some other reason does
    // not pass. The rows cover unknown names, missing parts, values out of range and trailing
    // text: "12abc" is refused, not read as 12. Captures and opens are counted from 1, so 0 is
    // refused for both.
    const struct {
        const char *var;
        const char *value;
        const char *needle;
    } rows[] = {
        {"VELA_SIM_FAULTS", "dead_tx=2", "dead_tx=2"},
        {"VELA_SIM_FAULTS", "dead_rx", "dead_rx"},
        {"VELA_SIM_FAULTS", "stuck_attn=NOPE:-6", "no gain stage"},
        {"VELA_SIM_FAULTS", "stuck_attn=ATTN", "stuck_attn"},
        {"VELA_SIM_FAULTS", "droop=1e9", "droop"},
        {"VELA_SIM_FAULTS", "excess=lots", "excess"},
        {"VELA_SIM_FAULTS", "short_snapshot=-1", "short_snapshot"},
        {"VELA_SIM_FAULTS", "short_snapshot=2000", "short_snapshot"},
        {"VELA_SIM_FAULTS", "capture_error=0", "capture_error"},
        {"VELA_SIM_FAULTS", "make_error=0", "make_error"},
        {"VELA_SIM_FAULTS", "gremlins=1", "unknown fault"},
        {"VELA_SIM_SEED", "-3", "VELA_SIM_SEED"},
        {"VELA_SIM_SEED", "12abc", "VELA_SIM_SEED"},
        {"VELA_SIM_TRACE", "/nonexistent-dir/trace", "VELA_SIM_TRACE"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.var) + "=" + r.value);
        EnvVar env(r.var, std::string(r.value));
        try {
            openRadio();
            ADD_FAILURE() << "make accepted it";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(r.needle), std::string::npos) << e.what();
        }
    }
}

TEST(VelaSeed, SameSeedSameSamplesOtherSeedOtherNoise)
{
    const PointRun a = runPoint("", kExternal, 0, 900e6);
    const PointRun b = runPoint("", kExternal, 0, 900e6);
    EXPECT_EQ(a.words, b.words);
    PointRun c;
    {
        // The seed applies to this block only, so the radio opened further down runs without it.
        EnvVar seed("VELA_SIM_SEED", std::string("7"));
        c = runPoint("", kExternal, 0, 900e6);
    }
    EXPECT_NE(a.words, c.words);
    // Another seed changes the samples but hardly the levels, so measurements stay comparable
    // between seeds.
    EXPECT_NEAR(a.m.tone, c.m.tone, 0.05);
    EXPECT_NEAR(a.m.noise, c.m.noise, 0.5);

    // Consecutive snapshots are fresh captures, not one buffer read twice.
    Radio radio = openRadio();
    EXPECT_NE(radio->readRegisters("RX_SNOOPER", 0, 1024), radio->readRegisters("RX_SNOOPER", 0, 1024));
}

TEST(VelaTrace, OneLinePerCallInCallOrder)
{
    const std::string trace = tempPath(".trace");
    {
        // Declared before the radio and therefore destroyed after it. Leaving the block closes the
        // device, which writes the final "unmake" line before the file is read.
        EnvVar t("VELA_SIM_TRACE", trace);
        Radio radio = openRadio();
        radio->listGains(0, 1);
        radio->getGain(1, 0, "ATTN1");
        // Below the stage's range: the trace shows both the requested -40 and the -31.5 that was
        // applied.
        radio->setGain(1, 0, "ATTN1", -40);
        radio->setGain(0, 0, "PA2", 0);
        radio->setGain(0, 1, "LB_PAD", -4.3);
        radio->writeSetting(0, 1, "TSP_TSG_CONST", "32768");
        radio->writeSetting("FE_ENABLE_CAL_PATH", "true");
        // Spaces and percent signs are escaped in the trace, so that a space still separates
        // fields.
        radio->writeSetting(1, 0, "MY KEY", "a b%c");
        radio->readSetting(1, 1, "UNSET");
        radio->setAntenna(1, 0, "LB2");
        radio->setDCOffsetMode(1, 0, true);
        radio->getSampleRate(0, 0);
        // Not a round number, to show that the trace writes enough digits (17 here) to recover the
        // exact double.
        radio->setFrequency(0, 0, "BB", 10e6 / 7);
        radio->getFrequency(1, 1, "RF");
        radio->readRegisters("RX_SNOOPER", 0, 1024);
        radio->readRegister("RFEMOD", 4);
        // A call that throws is still traced, with "error" as its result.
        EXPECT_THROW(radio->setAntenna(1, 0, "LB1"), std::invalid_argument);
    }
    const std::vector<std::string> expected = {
        "listGains 0 1 -> ATTN,PA1,PAD,LB_PAD,IAMP",
        "getGain 1 0 ATTN1 -> 0",
        "setGain 1 0 ATTN1 -40 -> -31.5",
        "setGain 0 0 PA2 0 -> none",
        "setGain 0 1 LB_PAD -4.3 -> -4.3",
        "writeSetting 0 1 TSP_TSG_CONST 32768",
        "writeSetting FE_ENABLE_CAL_PATH true",
        "writeSetting 1 0 MY%20KEY a%20b%25c",
        "readSetting 1 1 UNSET -> \"\"",
        "setAntenna 1 0 LB2",
        "setDCOffsetMode 1 0 true",
        "getSampleRate 0 0 -> 10000000",
        "setFrequency 0 0 BB 1428571.4285714286",
        "getFrequency 1 1 RF -> 1000000000",
        "readRegisters RX_SNOOPER 0 1024 -> 1024",
        "readRegister RFEMOD 4 -> 0x56000127",
        "setAntenna 1 0 LB1 -> error",
        "unmake",
    };
    auto lines = readLines(trace);
    // One more than expected for the opening "make" line, which is checked in parts and then
    // removed before the exact comparison.
    ASSERT_EQ(lines.size(), expected.size() + 1);
    EXPECT_EQ(lines[0].rfind("make ", 0), 0u);
    EXPECT_NE(lines[0].find("driver=vela-arm"), std::string::npos);
    EXPECT_NE(lines[0].find("show=1"), std::string::npos);
    lines.erase(lines.begin());
    EXPECT_EQ(lines, expected);

    // A second device appends; it does not truncate.
    {
        EnvVar t("VELA_SIM_TRACE", trace);
        Radio radio = openRadio();
    }
    lines = readLines(trace);
    // The first device's "make" line and its 18 calls, plus the second device's "make" and
    // "unmake", come to 21.
    ASSERT_EQ(lines.size(), expected.size() + 3);
    EXPECT_EQ(lines.back(), "unmake");
    std::remove(trace.c_str());
}
