// Gains of a measurement point, string settings, the three loopback setups,
// the capture settings and the set-up of a point on a strict mock radio:
// every call, with its direction, channel and value, must be expected. Order
// is checked only where it matters to the radio: gains in list order, and a
// point's test signal path only once its gains are in place.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>

#include <sys/time.h>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alarm_storm.h"
#include "mock_device.h"
#include "sweeper_options.h"
#include "tone_measure.h"
#include "temp_files.h"
#include "test_config.h"

using nlohmann::json;
using testing::_;
using testing::ExpectationSet;
using testing::InSequence;
using testing::Return;
using testing::StrictMock;

namespace {

// Value the set-ups must write to TSP_TSG_CONST on the channel that carries the test signal; "0"
// turns it off. Settings are strings, so the comparison is textual.
const std::string kSignalOn = "32768";

// A sweeper on a strict mock radio with no gain stages of its own, so that
// after construction every radio call a test makes has to be expected.
class SweeperOnMock : public testing::Test {
protected:
    // Call this before setting a test's own expectations: it clears the ones already on dev_. The
    // loop mode is fixed here for the life of the sweeper.
    void build(LoopMode loopMode, bool noFilter = false)
    {
        conf_ = files_.write("conf.json", R"({"FREQS": [600000000]})");
        EXPECT_CALL(dev_, listGains(_, _)).WillRepeatedly(Return(std::vector<std::string>{}));
        // Construction must make exactly this many gain writes with this configuration; a change
        // to the constructor's gain writes has to be matched here.
        EXPECT_CALL(dev_, setGain(_, _, _, _)).Times(28);
        SweeperOptions options = sweeperOptions(conf_, loopMode);
        options.noFilter = noFilter;
        sweeper_ = std::make_unique<RfSweeper>(borrowRadio(dev_), options);
        // Checks the construction calls at once and removes their expectations. Without this the
        // open-ended listGains expectation would go on accepting calls during the test.
        testing::Mock::VerifyAndClearExpectations(&dev_);
        // Set after the clearing above, which would otherwise remove it. It is met when the
        // sweeper is destroyed.
        EXPECT_CALL(dev_, released()).Times(1);
    }
    // Destroys the sweeper while the fixture is still whole, so its release of the radio counts
    // towards the expectation made in build().
    void TearDown() override { sweeper_.reset(); }

    // writeCaptureSettings finds the radio already at s on both channels.
    void expectRadioAlreadyAt(const CaptureSettings &s)
    {
        // Six reads on each of the two channels, one per value. No setter is expected, so on the
        // strict mock a needless write fails the test.
        for (size_t c = 0; c < 2; c++) {
            EXPECT_CALL(dev_, getSampleRate(0, c)).WillOnce(Return(s.rate));
            EXPECT_CALL(dev_, getSampleRate(1, c)).WillOnce(Return(s.rate));
            EXPECT_CALL(dev_, getFrequency(0, c, std::string("BB"))).WillOnce(Return(s.txBbFreq));
            EXPECT_CALL(dev_, getFrequency(1, c, std::string("BB"))).WillOnce(Return(s.rxBbFreq));
            EXPECT_CALL(dev_, getFrequency(0, c, std::string("RF"))).WillOnce(Return(s.txRfFreq));
            EXPECT_CALL(dev_, getFrequency(1, c, std::string("RF"))).WillOnce(Return(s.rxRfFreq));
        }
    }

    TempFiles files_;
    std::string conf_;
    // Declared before sweeper_, so the mock outlives the sweeper that borrows it even if TearDown
    // did not reset it first.
    StrictMock<MockDevice> dev_;
    std::unique_ptr<RfSweeper> sweeper_;
};

// The calls of each loopback path on receive channel ch, in any order, each
// only after the calls in `after`.
void expectLmsSetup(MockDevice &dev, size_t ch, const ExpectationSet &after)
{
    // There are two channels, so this is the opposite one: 1 for ch 0 and 0 for ch 1. ch must be 0
    // or 1, as the unsigned subtraction would wrap.
    const size_t other = 1 - ch;
    EXPECT_CALL(dev, setAntenna(1, ch, std::string("LB2"))).After(after);
    EXPECT_CALL(dev, writeSetting(1, ch, std::string("RBB_SET_PATH"), std::string("BYP"))).After(after);
    // The signal leaves on the opposite transmit channel: receiving on 0 means transmitting on 1,
    // and the transmitter with the receiver's number is set to "0" below.
    EXPECT_CALL(dev, writeSetting(0, other, std::string("TSP_TSG_CONST"), kSignalOn)).After(after);
    EXPECT_CALL(dev, writeSetting(0, ch, std::string("TSP_TSG_CONST"), std::string("0"))).After(after);
    EXPECT_CALL(dev, writeSetting(0, other, std::string("TX_ENB_OVERRIDE"), std::string("false")))
        .After(after);
    EXPECT_CALL(dev, writeSetting(0, ch, std::string("TX_ENB_OVERRIDE"), std::string("false")))
        .After(after);
    EXPECT_CALL(dev, setDCOffsetMode(1, ch, true)).After(after);
}

void expectInternalSetup(MockDevice &dev, size_t ch, const ExpectationSet &after)
{
    EXPECT_CALL(dev, setAntenna(1, ch, std::string("TRX"))).After(after);
    // The two-argument writeSetting is a setting of the whole device, with no direction or
    // channel.
    EXPECT_CALL(dev, writeSetting(std::string("FE_ENABLE_CAL_PATH"), std::string("true"))).After(after);
    // Unlike the other two paths, this one transmits on the same channel number as it receives on.
    EXPECT_CALL(dev, writeSetting(0, ch, std::string("TSP_TSG_CONST"), kSignalOn)).After(after);
    EXPECT_CALL(dev, setDCOffsetMode(1, ch, true)).After(after);
}

void expectExternalSetup(MockDevice &dev, size_t ch, const ExpectationSet &after)
{
    const size_t other = 1 - ch;
    EXPECT_CALL(dev, setAntenna(1, ch, std::string("TRX"))).After(after);
    EXPECT_CALL(dev, writeSetting(0, other, std::string("TSP_TSG_CONST"), kSignalOn)).After(after);
    EXPECT_CALL(dev, setDCOffsetMode(1, ch, true)).After(after);
    // The transmit enable override is "true" on the sending channel and "false" on the other one,
    // whereas the LMS path writes "false" to both.
    EXPECT_CALL(dev, writeSetting(0, other, std::string("TX_ENB_OVERRIDE"), std::string("true")))
        .After(after);
    EXPECT_CALL(dev, writeSetting(0, ch, std::string("TX_ENB_OVERRIDE"), std::string("false")))
        .After(after);
}

struct LoopCase {
    LoopMode mode;
    int ch;
    // The calls expected of the method in `setup`. The two must belong to the same mode, as must
    // `mode`, because setupSweep picks the path from the sweeper's own mode.
    void (*expectSetup)(MockDevice &, size_t, const ExpectationSet &);
    void (RfSweeper::*setup)(int);
};

// GoogleTest uses this to print the parameter of a failing case, which would otherwise appear as
// raw bytes.
std::ostream &operator<<(std::ostream &os, const LoopCase &c)
{
    return os << "mode " << static_cast<int>(c.mode) << " ch " << c.ch;
}

const LoopCase kLoopCases[] = {
    {LoopMode::Lms, 0, expectLmsSetup, &RfSweeper::setupLMSLb},
    {LoopMode::Lms, 1, expectLmsSetup, &RfSweeper::setupLMSLb},
    {LoopMode::Internal, 0, expectInternalSetup, &RfSweeper::setupInternalLb},
    {LoopMode::Internal, 1, expectInternalSetup, &RfSweeper::setupInternalLb},
    {LoopMode::External, 0, expectExternalSetup, &RfSweeper::setupExternalLb},
    {LoopMode::External, 1, expectExternalSetup, &RfSweeper::setupExternalLb},
};

class LoopbackSetup : public SweeperOnMock, public testing::WithParamInterface<LoopCase> {};

// Each path sets exactly its antenna, settings and DC offset mode on the
// right channels: a wrong value, channel or a call too many or too few fails.
TEST_P(LoopbackSetup, SetsThePathOfTheMode)
{
    const LoopCase &c = GetParam();
    build(c.mode);
    // An empty set of prerequisites: the calls of the path may come in any order here.
    c.expectSetup(dev_, c.ch, {});
    ((*sweeper_).*c.setup)(c.ch);
}

// A point's set-up: test signal off on both transmit channels, then the
// point's gains in list order, and the loopback path of the sweeper's mode
// (which turns the signal on) only after them; the capture settings (here
// nothing differs) are read in any order.
TEST_P(LoopbackSetup, SetupSweepGainsBeforeThePath)
{
    const LoopCase &c = GetParam();
    build(c.mode);
    CaptureSettings s{10000000.0, 10000000.0 / 7, 0, 600e6, 600e6};
    // Transmit PAD on channel 1, then receive LNA on channel 0. The same list serves all six
    // cases, since the test is about the order and not about which channel a mode uses.
    GainList gains = {{0, 1, "PAD", 20}, {1, 0, "LNA", 10}};
    ExpectationSet signalOff;
    // On the LMS path the "0" for the receive channel's transmitter is written twice, here and
    // again in the path. gMock passes over the later expectation until its prerequisites are met,
    // so the first write counts here and the second one there.
    signalOff += EXPECT_CALL(dev_, writeSetting(0, 0u, std::string("TSP_TSG_CONST"), std::string("0")));
    signalOff += EXPECT_CALL(dev_, writeSetting(0, 1u, std::string("TSP_TSG_CONST"), std::string("0")));
    expectRadioAlreadyAt(s);
    const testing::Expectation pad =
        EXPECT_CALL(dev_, setGain(0, 1u, std::string("PAD"), 20.0)).After(signalOff);
    const testing::Expectation lna = EXPECT_CALL(dev_, setGain(1, 0u, std::string("LNA"), 10.0)).After(pad);
    // The prerequisites form a chain: both signal-off writes, PAD, LNA, then the path. Naming the
    // last gain is enough to place the path after everything before it.
    c.expectSetup(dev_, c.ch, lna);
    sweeper_->setupSweep(c.ch, s, gains);
    ASSERT_EQ(gains.size(), 2u) << "the caller's gain list is left alone";
}

// Runs both parameterised tests above over the six table entries, giving twelve tests.
INSTANTIATE_TEST_SUITE_P(Modes, LoopbackSetup, testing::ValuesIn(kLoopCases));

TEST_F(SweeperOnMock, ExternalNoFilterWarnsOncePerSetup)
{
    build(LoopMode::External, true);
    EXPECT_CALL(dev_, setAntenna(_, _, _)).Times(2);
    // Each external set-up makes three channel settings, one for the signal and two for the
    // transmit enable, so two set-ups make six. The noFilter option must not add a seventh.
    EXPECT_CALL(dev_, writeSetting(_, _, _, _)).Times(6);
    EXPECT_CALL(dev_, setDCOffsetMode(_, _, _)).Times(2);
    const std::string warning =
        "\033[33m<warn> Bypassing filter for external loopback not supported. Ignoring option.\n"
        "\033[0m";
    testing::internal::CaptureStderr();
    sweeper_->setupExternalLb(0);
    sweeper_->setupExternalLb(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + warning);

    // Below verbosity 0 the warning is held back.
    EXPECT_CALL(dev_, setAntenna(_, _, _)).Times(1);
    // gMock tries the newest matching expectation first, so the third set-up is counted against
    // these and not against the used-up ones above.
    EXPECT_CALL(dev_, writeSetting(_, _, _, _)).Times(3);
    EXPECT_CALL(dev_, setDCOffsetMode(_, _, _)).Times(1);
    const int saved = zarn_dbg;
    zarn_dbg = -1;
    testing::internal::CaptureStderr();
    sweeper_->setupExternalLb(0);
    // The verbosity is shared with code outside this test, so it is put back before the
    // comparison, whether or not that fails.
    zarn_dbg = saved;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SweeperOnMock, NoFilterChangesNothingOnOtherPaths)
{
    build(LoopMode::Internal, true);
    // The list is the same as without noFilter, so a filter setting slipped in by the option would
    // be an unexpected call.
    expectInternalSetup(dev_, 0, {});
    testing::internal::CaptureStderr();
    sweeper_->setupInternalLb(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- capture settings ----

struct Differs {
    const char *label;
    CaptureSettings radio; // what the radio reports
    CaptureSettings want;
    // Written out by hand as a check on the table: the test also counts the differences itself and
    // stops if the two numbers disagree.
    int writes; // rate and frequency writes over both channels
};

std::ostream &operator<<(std::ostream &os, const Differs &c)
{
    return os << c.label;
}

class CaptureSettingsWrite : public SweeperOnMock, public testing::WithParamInterface<Differs> {};

TEST_P(CaptureSettingsWrite, WritesOnlyWhatDiffers)
{
    const Differs &c = GetParam();
    build(LoopMode::Lms);
    // What is read and what is written counts, not the order of the reads.
    int writes = 0;
    // Builds the expectations from the table entry: each value is read once per direction and
    // channel, and a setter is expected just where the values differ. Elsewhere the strict mock
    // refuses the write.
    for (size_t ch = 0; ch < 2; ch++) {
        // A differing rate costs two writes per channel, one for each direction.
        writes += c.radio.rate != c.want.rate ? 2 : 0;
        EXPECT_CALL(dev_, getSampleRate(0, ch)).WillOnce(Return(c.radio.rate));
        if (c.radio.rate != c.want.rate)
            EXPECT_CALL(dev_, setSampleRate(0, ch, c.want.rate));
        EXPECT_CALL(dev_, getSampleRate(1, ch)).WillOnce(Return(c.radio.rate));
        if (c.radio.rate != c.want.rate)
            EXPECT_CALL(dev_, setSampleRate(1, ch, c.want.rate));
        const struct {
            int dir;
            const char *name;
            double have, want;
        } freqs[] = {{0, "BB", c.radio.txBbFreq, c.want.txBbFreq},
                     {1, "BB", c.radio.rxBbFreq, c.want.rxBbFreq},
                     {0, "RF", c.radio.txRfFreq, c.want.txRfFreq},
                     {1, "RF", c.radio.rxRfFreq, c.want.rxRfFreq}};
        for (const auto &f : freqs) {
            EXPECT_CALL(dev_, getFrequency(f.dir, ch, std::string(f.name)))
                .WillOnce(Return(f.have));
            // Exact comparison on purpose: the bool adds 0 or 1, and no tolerance hides a small
            // difference.
            writes += f.have != f.want;
            if (f.have != f.want)
                EXPECT_CALL(dev_, setFrequency(f.dir, ch, std::string(f.name), f.want,
                                               SoapySDR::Kwargs()));
        }
    }
    // For "everything" a channel has two rate writes and four frequency writes, so two channels
    // give 12.
    ASSERT_EQ(writes, c.writes) << "case table and radio state disagree";
    CaptureSettings want = c.want;
    sweeper_->writeCaptureSettings(want);
}

// The common measurement point: 10 MHz sample rate, transmit baseband offset of one seventh of it,
// and both RF frequencies at 600 MHz.
const CaptureSettings kPoint{10000000.0, 10000000.0 / 7, 0, 600e6, 600e6};

// Returns a copy of s with one field replaced. s is taken by value, so kPoint stays as it is, and
// calls can be nested to change several fields.
CaptureSettings with(CaptureSettings s, double CaptureSettings::*field, double value)
{
    s.*field = value;
    return s;
}

// Each count is the number of changed values times two channels, with the rate counting twice for
// its two directions: the next RF point moves two frequencies, hence 4, and one changed frequency
// gives 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureSettingsWrite,
    testing::Values(
        Differs{"nothing differs", kPoint, kPoint, 0},
        Differs{"next RF point",
                kPoint,
                with(with(kPoint, &CaptureSettings::txRfFreq, 700e6), &CaptureSettings::rxRfFreq,
                     700e6),
                4},
        Differs{"rate only", kPoint, with(kPoint, &CaptureSettings::rate, 5e6), 4},
        // The radio may round a frequency; the last bit counts as a change.
        Differs{"one ulp is a change",
                with(kPoint, &CaptureSettings::txBbFreq, std::nextafter(10000000.0 / 7, 0.0)),
                kPoint, 2},
        Differs{"everything", CaptureSettings{1, 2, 3, 4, 5}, kPoint, 12}));

// ---- gains of a measurement point ----

struct GainCase {
    LoopMode mode;
    int ch;
    // Expected transmit channel: 1 - ch for the LMS and external modes, ch itself for the internal
    // one.
    uint32_t txChannel;
};

TEST(LbGains, TransmittingChannelAndMemberOrder)
{
    const GainCase cases[] = {
        {LoopMode::Lms, 0, 1},      {LoopMode::Lms, 1, 0},      {LoopMode::Internal, 0, 0},
        {LoopMode::Internal, 1, 1}, {LoopMode::External, 0, 1}, {LoopMode::External, 1, 0},
    };
    TempFiles files;
    const std::string conf = files.write("conf.json", R"({"FREQS": [1]})");
    for (const GainCase &c : cases) {
        // A nice mock, as the radio calls made while constructing and destroying the sweeper do
        // not matter here; the test looks at the returned list.
        testing::NiceMock<MockDevice> dev;
        RfSweeper sweeper(borrowRadio(dev), sweeperOptions(conf, c.mode));
        // PAD is written before ATTN and TIA before LNA, but nlohmann::json keeps object members
        // sorted by name. The expected list therefore has ATTN, PAD, LNA, TIA, with transmit
        // before receive. The group is parsed anew for each case because lbGains can change it.
        json group = json::parse(R"({"TX": {"PAD": 0, "ATTN": -10}, "RX": {"TIA": 3, "LNA": 12.5}})");
        const GainList gains = sweeper.lbGains(c.ch, group);
        ASSERT_EQ(gains.size(), 4u);
        const struct {
            int dir;
            uint32_t ch;
            const char *name;
            double value;
        } want[] = {{0, c.txChannel, "ATTN", -10},
                    {0, c.txChannel, "PAD", 0},
                    {1, static_cast<uint32_t>(c.ch), "LNA", 12.5},
                    {1, static_cast<uint32_t>(c.ch), "TIA", 3}};
        for (size_t i = 0; i < 4; i++) {
            SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(c.mode) << " ch " << c.ch << " entry " << i);
            EXPECT_EQ(gains[i].direction, want[i].dir);
            EXPECT_EQ(gains[i].channel, want[i].ch);
            EXPECT_EQ(gains[i].name, want[i].name);
            EXPECT_EQ(gains[i].value, want[i].value);
        }
    }
}

TEST(LbGains, MissingMembersAreInsertedAsNullAndMalformedOnesRefused)
{
    TempFiles files;
    const std::string conf = files.write("conf.json", R"({"FREQS": [1]})");
    testing::NiceMock<MockDevice> dev;
    RfSweeper sweeper(borrowRadio(dev), sweeperOptions(conf, LoopMode::Internal));

    json onlyTx = json::parse(R"({"NAME": "t", "TX": {"PAD": 5}})");
    const GainList gains = sweeper.lbGains(0, onlyTx);
    ASSERT_EQ(gains.size(), 1u);
    EXPECT_EQ(gains[0].name, "PAD");
    // The caller's object is modified: a missing "RX" comes back as null and yields no gains.
    // "NAME" is left alone.
    EXPECT_EQ(onlyTx, json::parse(R"({"NAME": "t", "TX": {"PAD": 5}, "RX": null})"));

    json bare = json::object();
    EXPECT_TRUE(sweeper.lbGains(1, bare).empty());
    EXPECT_EQ(bare, json::parse(R"({"TX": null, "RX": null})"));

    // An empty array passes because there is no element whose key would be asked for; the
    // malformed cases below fail on their first element.
    json emptyArray = json::parse(R"({"TX": [], "RX": {}})");
    EXPECT_TRUE(sweeper.lbGains(0, emptyArray).empty());

    // A number or a string iterates as a single value without a key, so both fail just as the
    // array with one element does. In the last two texts the absent "TX" counts as null and is
    // passed over.
    const char *malformed[] = {R"({"TX": [1]})", R"({"RX": 3})", R"({"RX": "LNA"})"};
    for (const char *text : malformed) {
        json group = json::parse(text);
        try {
            sweeper.lbGains(0, group);
            ADD_FAILURE() << text << " accepted";
        } catch (const json::invalid_iterator &e) {
            EXPECT_EQ(e.id, 207) << text;
            EXPECT_THAT(e.what(), testing::HasSubstr("cannot use key() for non-object iterators"));
        }
    }
    // The member has a name this time, so the failure comes later, when the text is converted to a
    // number; hence another exception type and id.
    json textValue = json::parse(R"({"TX": {"PAD": "high"}})");
    try {
        sweeper.lbGains(0, textValue);
        ADD_FAILURE() << "a text gain was accepted";
    } catch (const json::type_error &e) {
        EXPECT_EQ(e.id, 302);
    }
}

// ---- string settings ----

TEST_F(SweeperOnMock, StringSettingsInListOrder)
{
    build(LoopMode::Lms);
    {
        // The sequence applies to the expectations created in this block, so the one further down
        // is independent of it.
        InSequence seq;
        EXPECT_CALL(dev_, writeSetting(1, 0u, std::string("RBB_SET_PATH"), std::string("LBF")));
        EXPECT_CALL(dev_, writeSetting(0, 1u, std::string("ANY_KEY"), std::string("x y")));
    }
    // An entry is direction, channel, key and value. The second one uses a made-up key to show
    // that keys are passed on without being checked against a list.
    json list = json::parse(R"([[1, 0, "RBB_SET_PATH", "LBF"], [0, 1, "ANY_KEY", "x y"]])");
    sweeper_->writeStringSettings(list);

    json empty = json::array();
    sweeper_->writeStringSettings(empty);

    // An object's entries go in member-name order.
    {
        InSequence seq;
        EXPECT_CALL(dev_, writeSetting(0, 0u, std::string("A"), std::string("1")));
        EXPECT_CALL(dev_, writeSetting(0, 0u, std::string("B"), std::string("2")));
    }
    // "z" comes first in the text, but the members are sorted, so the entry of "a" is written
    // first.
    json object = json::parse(R"({"z": [0, 0, "B", "2"], "a": [0, 0, "A", "1"]})");
    sweeper_->writeStringSettings(object);
}

TEST_F(SweeperOnMock, MalformedStringSettingIsRefusedNotPadded)
{
    build(LoopMode::Lms);
    // The value at index 3 is absent. Indexing a non-const json array with [] would fill the gap
    // with null and alter the list, which is why it is compared with a copy afterwards.
    json shortEntry = json::parse(R"([[1, 0, "RBB_SET_PATH"]])");
    const json before = shortEntry;
    EXPECT_THROW(sweeper_->writeStringSettings(shortEntry), json::out_of_range);
    EXPECT_EQ(shortEntry, before) << "the configuration must not be changed";
    // A number is not converted to text. No writeSetting is expected in this test, so both entries
    // must be refused before anything reaches the radio.
    json numericValue = json::parse(R"([[1, 0, "RBB_SET_PATH", 3]])");
    EXPECT_THROW(sweeper_->writeStringSettings(numericValue), json::type_error);
}

// ---- capture ----

TEST_F(SweeperOnMock, ShortSnapshotFailsThePointWithoutReadingPastIt)
{
    build(LoopMode::Lms);
    // Returns 24 words fewer than asked for. The content is irrelevant, as the length has to be
    // checked before any sample is used.
    EXPECT_CALL(dev_, readRegisters(std::string("RX_SNOOPER"), 1u, 1024u))
        .WillOnce(Return(std::vector<unsigned>(1000, 0x00004000u)));
    CaptureSettings s = kPoint;
    try {
        sweeper_->takeCapture(1, s);
        FAIL() << "a short snapshot was measured";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "RX snapshot of channel 1 returned 1000 of 1024 samples");
    }
}

TEST_F(SweeperOnMock, CaptureMeasuresTheSnapshotOfTheChannel)
{
    build(LoopMode::Lms);
    // A full-scale tone one seventh of the rate above the centre, as the RF
    // sweep places it.
    std::vector<unsigned> words(1024);
    for (size_t n = 0; n < words.size(); n++) {
        // One turn in seven samples, the same ratio as kPoint's transmit offset to its rate. The
        // 1024 samples hold about 146.3 turns, so the tone does not end on a whole one.
        const double ph = 2 * M_PI * n / 7.0;
        const int i = static_cast<int>(std::lround(32767 * std::cos(ph)));
        const int q = static_cast<int>(std::lround(32767 * std::sin(ph)));
        words[n] = (static_cast<unsigned>(q) & 0xFFFFu) << 16 | (static_cast<unsigned>(i) & 0xFFFFu);
    }
    EXPECT_CALL(dev_, readRegisters(std::string("RX_SNOOPER"), 0u, 1024u)).WillOnce(Return(words));
    CaptureSettings s = kPoint;
    const auto [tone, noise] = sweeper_->takeCapture(0, s);
    EXPECT_NEAR(tone, -2.22, 0.01);
    // The signal is a pure tone apart from rounding to integers, so the noise figure must lie at
    // least 40 below the tone's.
    EXPECT_LT(noise, tone - 40);
}

// The radio's settling wait is served in full even when signals keep cutting
// the sleep short.
TEST_F(SweeperOnMock, SettlingWaitSurvivesSignals)
{
    build(LoopMode::Internal);
    EXPECT_CALL(dev_, writeSetting(_, _, _, _)).Times(testing::AnyNumber());
    EXPECT_CALL(dev_, writeSetting(_, _)).Times(testing::AnyNumber());
    // Equal to kPoint's rate, so no rate write is due. None is expected either, and the strict
    // mock would fail on one.
    EXPECT_CALL(dev_, getSampleRate(_, _)).WillRepeatedly(Return(10000000.0));
    // Zero differs from three of kPoint's four frequencies, so frequency writes follow and are
    // allowed below.
    EXPECT_CALL(dev_, getFrequency(_, _, _)).WillRepeatedly(Return(0.0));
    EXPECT_CALL(dev_, setFrequency(_, _, _, _, _)).Times(testing::AnyNumber());
    EXPECT_CALL(dev_, setAntenna(_, _, _));
    // The loopback set-up's last call; the wait follows it.
    std::chrono::steady_clock::time_point waitStart;
    EXPECT_CALL(dev_, setDCOffsetMode(_, _, _)).WillOnce([&] {
        waitStart = std::chrono::steady_clock::now();
    });

    // Started after build(), so construction is not disturbed. It is local to the test body, so
    // the timer stops and the old handler returns before TearDown runs.
    AlarmStorm storm(100);
    ASSERT_TRUE(storm.ok());
    CaptureSettings s = kPoint;
    GainList gains;
    sweeper_->setupSweep(0, s, gains);
    const auto elapsed = std::chrono::steady_clock::now() - waitStart;
    // Without a signal the elapsed time below would prove nothing about interrupted sleeps.
    EXPECT_GT(storm.signals(), 0) << "no signal arrived during the wait";
    // The storm's period is 0.1 ms, so a wait that ended at the first interruption would normally
    // fall well short of this.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1));
}

TEST(SweeperDeath, UnsupportedLoopbackCodeRestoresRadioAndExits)
{
    TempFiles files;
    const std::string conf = files.write("conf.json", R"({"FREQS": [1]})");
    // The statement runs in a child process that must end through exit(), which does not destroy
    // local objects. The sweeper's destructor therefore cannot be what restores the gain and
    // releases the radio; the exit path has to do it. It is also why the mock is declared as a
    // permitted leak.
    EXPECT_EXIT(
        {
            testing::NiceMock<MockDevice> dev;
            testing::Mock::AllowLeak(&dev);
            ON_CALL(dev, listGains(1, 0u)).WillByDefault(Return(std::vector<std::string>{"LNA"}));
            ON_CALL(dev, getGain(1, 0u, std::string("LNA"))).WillByDefault(Return(17.0));
            // Reports what the child did to stderr, the only channel back.
            ON_CALL(dev, setGain(1, 0u, std::string("LNA"), 17.0)).WillByDefault([] {
                // Printed just for a write of 17.0, the value getGain reported, so other gain
                // writes during construction leave no trace. The expected text also fixes the
                // order: error message, gain restored, radio released.
                fputs("restored LNA\n", stderr);
            });
            ON_CALL(dev, released()).WillByDefault([] { fputs("released\n", stderr); });
            RfSweeper sweeper(borrowRadio(dev), sweeperOptions(conf, static_cast<LoopMode>(3)));
            CaptureSettings s = kPoint;
            GainList gains;
            sweeper.setupSweep(0, s, gains);
        },
        testing::ExitedWithCode(255),
        "\033\\[31m<err> Sweep set to unsupported type 3\n\033\\[0mrestored LNA\nreleased\n");
}

} // namespace
