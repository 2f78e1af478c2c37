// The device interface the self-test relies on: gain stages, clamping, values
// that read back as set, settings and registers as the README lists them, and
// SoapySDRUtil's probe of the module.
#include "radio_harness.h"

#include <gtest/gtest.h>

#include <SoapySDR/Logger.hpp>

#include <cmath>
#include <cstdio>
#include <stdexcept>

using namespace radiotest;

TEST(VelaDevice, ListsTheSameStagesOnBothChannelsRfSideFirst)
{
    Radio radio = openRadio();
    const std::vector<std::string> rx{"LNA1", "ATTN1", "LNA2", "ATTN2", "LNA", "LB_LNA", "TIA", "PGA"};
    const std::vector<std::string> tx{"ATTN", "PA1", "PAD", "LB_PAD", "IAMP"};
    for (size_t ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(radio->listGains(1, ch), rx);
        EXPECT_EQ(radio->listGains(0, ch), tx);
    }
    EXPECT_EQ(radio->getNumChannels(0), 2u);
    EXPECT_EQ(radio->getNumChannels(1), 2u);
    EXPECT_EQ(radio->getDriverKey(), "vela-arm");
}

// The start-up gains differ from the quiet state, so that a sweeper that
// forgets to restore them is caught.
TEST(VelaDevice, StartsWithOperationalGains)
{
    Radio radio = openRadio();
    const struct {
        int dir;
        const char *name;
        double db;
    } rows[] = {{1, "LNA1", 14}, {1, "ATTN1", 0}, {1, "LNA2", 14}, {1, "ATTN2", -6}, {1, "LNA", 20},
                {1, "LB_LNA", 0}, {1, "TIA", 9}, {1, "PGA", 6},     {0, "ATTN", -10}, {0, "PA1", 20},
                {0, "PAD", 40},  {0, "LB_PAD", 0}, {0, "IAMP", 3}};
    for (size_t ch = 0; ch < 2; ++ch)
        for (const auto &r : rows)
            EXPECT_EQ(radio->getGain(r.dir, ch, r.name), r.db) << r.name;
}

TEST(VelaDevice, GainsClampToTheirRangeAndReadBackAsApplied)
{
    Radio radio = openRadio();
    const struct {
        int dir;
        size_t ch;
        const char *name;
        double set, expect;
    } rows[] = {
        {1, 0, "ATTN1", -40, -31.5}, {1, 1, "ATTN2", 3, 0},     {1, 0, "LNA", 31, 30},  {1, 1, "LB_LNA", -1, 0},
        {1, 0, "PGA", -20, -12},     {1, 0, "PGA", 19, 19},     {1, 1, "TIA", 12.5, 12}, {0, 0, "LB_PAD", -5, -4.3},
        {0, 1, "LB_PAD", -4.3, -4.3}, {0, 0, "PAD", 52.5, 52}, {0, 1, "IAMP", -12, -12}, {0, 0, "ATTN", -18, -18},
        {0, 1, "PA1", 7.25, 7.25},
    };
    // An out-of-range request must not throw but land on the nearest limit: ATTN1 at -40 reads
    // back -31.5, and LB_PAD at -5 reads back -4.3. In-range values such as PA1 at 7.25 come back
    // unrounded. The range check ties each expected value to the limits the device itself reports.
    for (const auto &r : rows) {
        radio->setGain(r.dir, r.ch, r.name, r.set);
        EXPECT_EQ(radio->getGain(r.dir, r.ch, r.name), r.expect) << r.name << " set to " << r.set;
        const SoapySDR::Range range = radio->getGainRange(r.dir, r.ch, r.name);
        EXPECT_GE(r.expect, range.minimum());
        EXPECT_LE(r.expect, range.maximum());
    }
    // NaN compares false against both limits, so it has no nearest one and is refused instead of
    // clamped.
    EXPECT_THROW(radio->setGain(1, 0, "LNA", std::nan("")), std::invalid_argument);

    // The overall gain fills the stages from their minimum, RF side first.
    radio->setGain(1, 1, 10.0);
    EXPECT_EQ(radio->getGain(1, 1), 10.0);
    // The four stages read here add up to 18 + 0 - 14 - 12 = -8 dB, so the other four have to
    // contribute 18 for the total of 10. PGA opened at 6 on this channel, so reading -12 shows
    // that stages the fill does not reach are pulled down to their minimum, not left as they were.
    EXPECT_EQ(radio->getGain(1, 1, "LNA1"), 18.0);
    EXPECT_EQ(radio->getGain(1, 1, "ATTN1"), 0.0);
    EXPECT_EQ(radio->getGain(1, 1, "ATTN2"), -14.0);
    EXPECT_EQ(radio->getGain(1, 1, "PGA"), -12.0);
    radio->setGain(0, 0, 500.0);
    EXPECT_EQ(radio->getGain(0, 0), radio->getGainRange(0, 0).maximum());
}

TEST(VelaDevice, UnknownGainNamesAreAcceptedAndChangeNothing)
{
    // Runs the same set-up on a newly opened radio with or without the extra calls. The two
    // results are compared word for word, so the capture, noise included, has to repeat from one
    // open to the next, and an ignored gain call must not disturb it.
    auto snapshotAfter = [](bool extra) {
        Radio radio = openRadio();
        clearGains(*radio);
        const PathGains g = exampleGains(kInternal);
        const Point p = rfSweep(1e9);
        setupPoint(*radio, kInternal, 0, p, g.tx, g.rx);
        if (extra) {
            // clearGains writes PA2 on both channels although listGains does not have it, so
            // throwing on an unknown name would break each test that clears the gains.
            EXPECT_NO_THROW(radio->setGain(0, 0, "PA2", 20));
            EXPECT_NO_THROW(radio->setGain(1, 0, "NOT_A_STAGE", 10));
            EXPECT_NO_THROW(radio->setGain(0, 1, "LNA", 10));  // a receive name on transmit
            EXPECT_EQ(radio->getGain(0, 0, "PA2"), 0.0);
            EXPECT_EQ(radio->getGain(0, 1, "LNA"), 0.0);
            EXPECT_EQ(radio->listGains(0, 0).size(), 5u);
        }
        return radio->readRegisters("RX_SNOOPER", 0, 1024);
    };
    EXPECT_EQ(snapshotAfter(true), snapshotAfter(false));
}

TEST(VelaDevice, RatesAndFrequenciesReadBackExactly)
{
    Radio radio = openRadio();
    EXPECT_EQ(radio->getSampleRate(1, 1), 10e6);
    EXPECT_EQ(radio->getFrequency(0, 0, "RF"), 1e9);
    EXPECT_EQ(radio->getFrequency(0, 0, "BB"), 0.0);
    // A seventh of 10 MHz has no exact binary form, so comparing for equality shows that the
    // device keeps the full double and does not round to a tuning step.
    const double offset = 10000000.0 / 7;
    radio->setSampleRate(0, 1, 7.68e6);
    radio->setFrequency(0, 1, "BB", offset);
    radio->setFrequency(1, 0, "BB", -offset);
    radio->setFrequency(1, 0, "RF", 2412345678.9);
    EXPECT_EQ(radio->getSampleRate(0, 1), 7.68e6);
    EXPECT_EQ(radio->getSampleRate(0, 0), 10e6);  // per direction and channel
    EXPECT_EQ(radio->getFrequency(0, 1, "BB"), offset);
    EXPECT_EQ(radio->getFrequency(1, 0, "BB"), -offset);
    EXPECT_EQ(radio->getFrequency(1, 0, "RF"), 2412345678.9);
    EXPECT_EQ(radio->getFrequency(1, 0), 2412345678.9 - offset);
    // Tuning without a component name puts the whole frequency into RF and zeroes BB, which still
    // held the negative offset.
    radio->setFrequency(1, 0, 433e6);
    EXPECT_EQ(radio->getFrequency(1, 0, "RF"), 433e6);
    EXPECT_EQ(radio->getFrequency(1, 0, "BB"), 0.0);
    EXPECT_THROW(radio->setSampleRate(1, 0, 0.0), std::invalid_argument);
    EXPECT_THROW(radio->setFrequency(1, 0, "LO", 1e9), std::invalid_argument);
    EXPECT_THROW(radio->getFrequency(1, 0, "IF"), std::invalid_argument);
    EXPECT_THROW(radio->setFrequency(0, 0, "RF", INFINITY), std::invalid_argument);
}

TEST(VelaDevice, SettingsFollowTheKeyTable)
{
    Radio radio = openRadio();
    EXPECT_EQ(radio->readSetting(0, 0, "TSP_TSG_CONST"), "0");
    EXPECT_EQ(radio->readSetting(1, 1, "RBB_SET_PATH"), "LBF");
    EXPECT_EQ(radio->readSetting("FE_ENABLE_CAL_PATH"), "false");

    // The rows run in order on one radio, so a later check sees what earlier ones stored. Known
    // keys are bound to a place and a format: TSP_TSG_CONST takes decimal 0 to 65535 on transmit,
    // RBB_SET_PATH belongs to receive, FE_ENABLE_CAL_PATH to the device as a whole, and flags are
    // the exact words true and false. Other keys take free text, even none.
    const struct {
        int dir;  // -1: device-wide form
        size_t ch;
        const char *key, *value;
        bool ok;
    } rows[] = {
        {0, 1, "TSP_TSG_CONST", "32768", true}, {0, 0, "TSP_TSG_CONST", "0", true},
        {0, 0, "TSP_TSG_CONST", "65535", true}, {0, 0, "TSP_TSG_CONST", "65536", false},
        {0, 0, "TSP_TSG_CONST", "-1", false},   {0, 0, "TSP_TSG_CONST", "0x8000", false},
        {0, 0, "TSP_TSG_CONST", "", false},     {1, 0, "TSP_TSG_CONST", "0", false},
        {-1, 0, "TSP_TSG_CONST", "0", false},   {0, 1, "TX_ENB_OVERRIDE", "true", true},
        {0, 1, "TX_ENB_OVERRIDE", "1", false},  {0, 1, "TX_ENB_OVERRIDE", "TRUE", false},
        {1, 0, "RBB_SET_PATH", "BYP", true},    {1, 0, "RBB_SET_PATH", "bypass", false},
        {0, 0, "RBB_SET_PATH", "BYP", false},   {-1, 0, "FE_ENABLE_CAL_PATH", "true", true},
        {-1, 0, "FE_ENABLE_CAL_PATH", "on", false}, {0, 0, "FE_ENABLE_CAL_PATH", "true", false},
        {1, 1, "SOME_OTHER_KEY", "any text at all", true}, {-1, 0, "DEVICE_NOTE", "", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.key) + "=" + r.value + " dir " + std::to_string(r.dir));
        auto write = [&] {
            if (r.dir < 0)
                radio->writeSetting(r.key, r.value);
            else
                radio->writeSetting(r.dir, r.ch, r.key, r.value);
        };
        if (r.ok) {
            EXPECT_NO_THROW(write());
            EXPECT_EQ(r.dir < 0 ? radio->readSetting(r.key) : radio->readSetting(r.dir, r.ch, r.key), r.value);
        } else {
            EXPECT_THROW(write(), std::invalid_argument);
        }
    }
    // Channel 1 was given 32768 in the first row, so this also shows that the two channels keep
    // separate values.
    EXPECT_EQ(radio->readSetting(0, 0, "TSP_TSG_CONST"), "65535");  // the rejected writes left it alone
    EXPECT_EQ(radio->readSetting(0, 0, "NEVER_WRITTEN"), "");
}

TEST(VelaDevice, AntennasAndDcCorrection)
{
    Radio radio = openRadio();
    EXPECT_EQ(radio->listAntennas(1, 0), (std::vector<std::string>{"TRX", "LB2"}));
    EXPECT_EQ(radio->getAntenna(1, 1), "TRX");
    radio->setAntenna(1, 1, "LB2");
    EXPECT_EQ(radio->getAntenna(1, 1), "LB2");
    EXPECT_EQ(radio->getAntenna(1, 0), "TRX");
    EXPECT_THROW(radio->setAntenna(1, 0, "LB1"), std::invalid_argument);
    EXPECT_THROW(radio->setAntenna(0, 0, "LB2"), std::invalid_argument);
    // Correction starts off, which is why setupPoint switches it on for the channel it measures.
    EXPECT_FALSE(radio->getDCOffsetMode(1, 0));
    radio->setDCOffsetMode(1, 0, true);
    EXPECT_TRUE(radio->getDCOffsetMode(1, 0));
    EXPECT_FALSE(radio->getDCOffsetMode(1, 1));
    EXPECT_THROW(radio->setDCOffsetMode(0, 0, true), std::invalid_argument);
}

TEST(VelaDevice, ChannelsAndDirectionsOutsideTheRadioThrow)
{
    Radio radio = openRadio();
    EXPECT_THROW(radio->setGain(1, 2, "LNA", 0), std::invalid_argument);
    EXPECT_THROW(radio->getGain(2, 0, "LNA"), std::invalid_argument);
    EXPECT_THROW(radio->listGains(-1, 0), std::invalid_argument);
    EXPECT_THROW(radio->writeSetting(0, 2, "TSP_TSG_CONST", "0"), std::invalid_argument);
    EXPECT_THROW(radio->getSampleRate(1, 5), std::invalid_argument);
    EXPECT_THROW(radio->setAntenna(1, 2, "TRX"), std::invalid_argument);
    // RX_SNOOPER takes the channel as its address, so 2 is out of range here too.
    EXPECT_THROW(radio->readRegisters("RX_SNOOPER", 2, 1024), std::invalid_argument);
}

TEST(VelaDevice, RegistersFollowTheKeyTable)
{
    Radio radio = openRadio();
    EXPECT_EQ(radio->listRegisterInterfaces(), (std::vector<std::string>{"RX_SNOOPER", "RFEMOD"}));
    EXPECT_EQ(radio->readRegister("RFEMOD", 0), 0x56454c41u);
    EXPECT_EQ(radio->readRegister("RFEMOD", 4), 0x56000003u);

    radio->writeSetting("FE_ENABLE_CAL_PATH", "true");
    radio->writeSetting(0, 1, "TX_ENB_OVERRIDE", "true");
    radio->setAntenna(1, 1, "LB2");
    // The reads alternate between the channels, 129 on each. The expected count of 2 from bit 8 up
    // is 258 - 256, so the counter is shared by both channels and wraps after eight bits.
    for (int i = 0; i < 258; ++i)
        radio->readRegisters("RX_SNOOPER", i & 1, 1);
    EXPECT_EQ(radio->readRegister("RFEMOD", 4), 0x56000000u | 0x3u | 0x4u | 0x10u | 0x40u | (2u << 8));

    EXPECT_EQ(radio->readRegisters("RX_SNOOPER", 0, 0).size(), 0u);
    EXPECT_EQ(radio->readRegisters("RX_SNOOPER", 1, 17).size(), 17u);
    EXPECT_THROW(radio->readRegisters("RX_SNOOPER", 0, 1025), std::invalid_argument);
    EXPECT_THROW(radio->readRegisters("TX_SNOOPER", 0, 16), std::invalid_argument);
    EXPECT_THROW(radio->readRegisters("RFEMOD", 4, 1), std::invalid_argument);
    EXPECT_THROW(radio->readRegister("RFEMOD", 8), std::invalid_argument);
    EXPECT_THROW(radio->readRegister("RX_SNOOPER", 0), std::invalid_argument);
    EXPECT_THROW(radio->writeRegister("RFEMOD", 4, 1), std::invalid_argument);
    // Streaming fails with runtime_error, not the invalid_argument used for bad parameters, even
    // though these arguments are well formed.
    EXPECT_THROW(radio->setupStream(1, "CS16"), std::runtime_error);
}

TEST(VelaDevice, OtherDriverKeysDoNotReachTheModule)
{
    SoapySDR::Kwargs args;
    args["driver"] = "lime";
    // EXPECT_THROW would accept any runtime_error. The text is checked because it is SoapySDR's
    // own message for an empty search, so the module did not claim the foreign key and fail later.
    try {
        SoapySDR::Device::make(args);
        ADD_FAILURE() << "make found a device";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "SoapySDR::Device::make() no match");
    }
}

TEST(VelaDevice, LeavesTheProcessLogLevelAlone)
{
    // Set before the radio opens, so that if opening, reading or closing changed the level, the
    // INFO message further down would be counted.
    SoapySDR::setLogLevel(SOAPY_SDR_CRITICAL);
    {
        Radio radio = openRadio();
        radio->readRegisters("RX_SNOOPER", 0, 1024);
    }
    // There is no getter for the level; a message below it must stay silent,
    // and one at it must still pass through our handler.
    static int seen = 0;
    // A lambda converts to the plain function pointer wanted here only if it captures nothing,
    // which is why the counter is static.
    SoapySDR::registerLogHandler([](const SoapySDRLogLevel, const char *) { ++seen; });
    SoapySDR::log(SOAPY_SDR_INFO, "below the level");
    SoapySDR::log(SOAPY_SDR_CRITICAL, "at the level");
    // Opening a second radio while the handler is registered checks that doing so does not replace
    // it.
    Radio again = openRadio();
    SoapySDR::log(SOAPY_SDR_CRITICAL, "still ours");
    // Null brings back SoapySDR's default handler, and INFO is its default level, so later tests
    // in this process log as usual.
    SoapySDR::registerLogHandler(nullptr);
    SoapySDR::setLogLevel(SOAPY_SDR_INFO);
    EXPECT_EQ(seen, 2);
}

TEST(VelaProbe, SoapySdrUtilProbesTheModule)
{
    const std::string util = VELA_SOAPYSDRUTIL;
    if (util.empty() || util.find("NOTFOUND") != std::string::npos)
        GTEST_SKIP() << "SoapySDRUtil is not installed";
    std::string cmd = "env";
    const std::string asan = VELA_ASAN_RUNTIME;
    if (!asan.empty())  // a plain host loading a sanitized module
        cmd += " LD_PRELOAD=" + asan + " ASAN_OPTIONS=verify_asan_link_order=0";
    // The macros have to be string literals, as they are joined to their neighbours at compile
    // time. The empty root keeps modules installed on the host out of the probe.
    cmd += " SOAPY_SDR_PLUGIN_PATH=" VELA_RADIO_SIM_DIR " SOAPY_SDR_ROOT=" VELA_RADIO_SIM_EMPTY_ROOT;
    cmd += " VELA_SIM_FAULTS=excess=1 " + util + " --probe=driver=vela-arm 2>&1";
    FILE *p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    // A wait status of 0 means a normal exit with code 0; a crash by signal gives another value.
    const int status = ::pclose(p);
    EXPECT_EQ(status, 0) << out;
    // This is a plain substring search, so the PAD line needs its range to be told apart from
    // LB_PAD, whose range starts at -4.3.
    for (const char *needle : {
             "driver=vela-arm", "hardware=VELA-SIM", "faults=excess=1", "Channels: 2 Rx, 2 Tx",
             "Registers: RX_SNOOPER, RFEMOD", "FE_ENABLE_CAL_PATH", "Antennas: TRX, LB2",
             "Corrections: DC removal", "LB_LNA gain range: [0, 40] dB", "ATTN1 gain range: [-31.5, 0] dB",
             "LB_PAD gain range: [-4.3, 0] dB", "PAD gain range: [0, 52] dB", "RF freq range: [30, 3800] MHz",
             "RBB_SET_PATH", "TSP_TSG_CONST", "TX_ENB_OVERRIDE", "-- TX Channel 1"}) {
        EXPECT_NE(out.find(needle), std::string::npos) << "missing \"" << needle << "\" in:\n" << out;
    }
    EXPECT_EQ(out.find("PA2"), std::string::npos);
}
