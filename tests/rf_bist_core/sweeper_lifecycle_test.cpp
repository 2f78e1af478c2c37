// Building and destroying the sweeper on a mock radio: the gains it records,
// the quiet state it sets, what it puts back and when it gives the radio back,
// and loading the test configuration.
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mock_device.h"
#include "sweeper_options.h"
#include "temp_files.h"
#include "test_config.h"

using nlohmann::json;
using testing::_;
using testing::InSequence;
using testing::NiceMock;
using testing::Return;
using testing::StrictMock;
using testing::Throw;

extern "C" {
int zarn_dbg = 2;
}

namespace {

// Holds just enough for the default Lms mode to load: FREQS for the sweep list and one LB_LMS
// group. The tests that use it are about gains, so no loading error may get in the way.
const char kMinimalConf[] = R"({"FREQS": [600000000], "LB_LMS": [{"NAME": "g"}]})";

// One gain write without its channel, since both channels get the same list. dir is 1 for receive
// and 0 for transmit, as in the mock's gain calls.
struct Quiet {
    int dir;
    const char *name;
    double value;
};

// The quiet state, channel 0 then channel 1, in the order the radio must be
// told.
const Quiet kQuiet[] = {
    {1, "LNA1", 0},   {1, "LNA2", 0},  {1, "LNA", 0},       {1, "LB_LNA", 0}, {1, "TIA", 0},
    {1, "PGA", 0},    {1, "ATTN1", -18}, {1, "ATTN2", -18}, {0, "ATTN", -18}, {0, "PAD", 0},
    {0, "LB_PAD", -4.3}, {0, "PA1", 0}, {0, "PA2", 0},     {0, "IAMP", 0},
};

// Inside an InSequence scope: the 28 writes of the quiet state.
void expectQuietGains(MockDevice &dev)
{
    // The channel is the outer loop, so all 14 writes of channel 0 must come before the first of
    // channel 1, which makes 2 x 14 = 28. The order is enforced only because the caller's
    // InSequence object is alive while these expectations are set.
    for (size_t ch = 0; ch < 2; ch++)
        for (const Quiet &q : kQuiet)
            EXPECT_CALL(dev, setGain(q.dir, ch, std::string(q.name), q.value));
}

// A radio with stages on every path, and the values they hold at start-up.
struct StartupGain {
    int dir;
    size_t ch;
    const char *name;
    double value;
};

// Rows must stay grouped by path in the order ch0 rx, ch0 tx, ch1 rx, ch1 tx. expectStartupRead
// picks rows out path by path while expectStartupRestored and the savedGains check walk the table
// straight through, so a row out of its group would make the two orders disagree.
const StartupGain kStartup[] = {
    {1, 0, "LNA", 12},  {1, 0, "TIA", 9},  {1, 0, "PGA", 3}, {0, 0, "PAD", 40},
    {0, 0, "IAMP", 2},  {1, 1, "LNA", 14}, {1, 1, "TIA", 6}, {1, 1, "PGA", 1},
    {0, 1, "PAD", 38},  {0, 1, "IAMP", 4},
};

// Inside an InSequence scope: the radio reports its stages path by path
// (ch0 rx, ch0 tx, ch1 rx, ch1 tx) and their values.
void expectStartupRead(MockDevice &dev)
{
    for (size_t ch = 0; ch < 2; ch++) {
        for (int dir : {1, 0}) {
            std::vector<std::string> names;
            for (const StartupGain &g : kStartup)
                if (g.ch == ch && g.dir == dir)
                    names.push_back(g.name);
            // The list of a path is expected first, then one read for each name in it. For channel
            // 0 receive that is LNA, TIA, PGA, answered with 12, 9 and 3, before the transmit list
            // is asked for.
            EXPECT_CALL(dev, listGains(dir, ch)).WillOnce(Return(names));
            for (const StartupGain &g : kStartup)
                if (g.ch == ch && g.dir == dir)
                    EXPECT_CALL(dev, getGain(dir, ch, std::string(g.name))).WillOnce(Return(g.value));
        }
    }
}

// Inside an InSequence scope: the start-up values written back, in the order
// they were read.
void expectStartupRestored(MockDevice &dev)
{
    // No action is attached, so each write is expected exactly once and does nothing in the mock.
    for (const StartupGain &g : kStartup)
        EXPECT_CALL(dev, setGain(g.dir, g.ch, std::string(g.name), g.value));
}

} // namespace

TEST(SweeperLifecycle, RecordsGainsQuietsThemAndPutsThemBackBeforeRelease)
{
    TempFiles files;
    const std::string conf = files.write("conf.json", kMinimalConf);
    // A strict mock fails the test on any call that is not expected, so an extra gain write or a
    // second release is caught as well as a missing one. It is declared before the sweeper and so
    // outlives it, which the calls made during destruction need.
    StrictMock<MockDevice> dev;
    {
        // The sequence object has to live only while expectations are set. The order it gave them
        // still holds after this block closes, when the sweeper makes the calls.
        InSequence seq;
        expectStartupRead(dev);
        expectQuietGains(dev);
        // What a sweep point might set.
        EXPECT_CALL(dev, setGain(0, 1, std::string("PAD"), 10.0));
        EXPECT_CALL(dev, setGain(1, 0, std::string("LNA"), 30.0));
        // These writes undo the two above: PAD on channel 1 goes from 10 back to 38 and LNA on
        // channel 0 from 30 back to 12.
        expectStartupRestored(dev);
        EXPECT_CALL(dev, released());
    }

    {
        // The inner block ends the sweeper's life before the mock is checked, so the restore and
        // the release happen in time to be counted.
        RfSweeper sweeper(borrowRadio(dev), sweeperOptions(conf));
        // An assertion, not an expectation, because the loop below indexes savedGains by the
        // table's size.
        ASSERT_EQ(sweeper.savedGains().size(), std::size(kStartup));
        for (size_t i = 0; i < std::size(kStartup); i++) {
            EXPECT_EQ(sweeper.savedGains()[i].direction, kStartup[i].dir) << i;
            EXPECT_EQ(sweeper.savedGains()[i].channel, kStartup[i].ch) << i;
            EXPECT_EQ(sweeper.savedGains()[i].name, kStartup[i].name) << i;
            EXPECT_EQ(sweeper.savedGains()[i].value, kStartup[i].value) << i;
        }
        EXPECT_EQ(sweeper.sampleRate(), 10000000.0);
        // One seventh of the default rate: 10000000 / 7 = 1428571.43.
        EXPECT_EQ(sweeper.txBbOffset(), 1428571.4285714286);
        // The entries are direction, channel, name and value, and must reach the radio in the
        // order given here.
        sweeper.setGains({{0, 1, "PAD", 10.0}, {1, 0, "LNA", 30.0}});
    }
}

TEST(SweeperLifecycle, PathsWithoutStagesSaveAndRestoreNothing)
{
    TempFiles files;
    const std::string conf = files.write("conf.json", kMinimalConf);
    StrictMock<MockDevice> dev;
    {
        InSequence seq;
        for (size_t ch = 0; ch < 2; ch++)
            for (int dir : {1, 0})
                EXPECT_CALL(dev, listGains(dir, ch)).WillOnce(Return(std::vector<std::string>{}));
        // With four empty lists no getGain is expected, and after the quiet state the next call
        // must be the release, with no write in between.
        expectQuietGains(dev);
        EXPECT_CALL(dev, released());
    }
    RfSweeper sweeper(borrowRadio(dev), sweeperOptions(conf));
    EXPECT_TRUE(sweeper.savedGains().empty());
}

// The configuration is loaded after the gains were cleared: a sweeper that
// cannot load it must not leave the radio quiet, nor keep it open.
TEST(SweeperLifecycle, ConfigurationFailureRestoresGainsAndReleasesRadio)
{
    TempFiles files;
    const std::string conf = files.missing("absent.json");
    StrictMock<MockDevice> dev;
    {
        InSequence seq;
        expectStartupRead(dev);
        expectQuietGains(dev);
        expectStartupRestored(dev);
        EXPECT_CALL(dev, released());
    }
    try {
        // The object is never fully built, so the restore and release expected above have to
        // happen while the exception leaves the constructor.
        RfSweeper sweeper(borrowRadio(dev), sweeperOptions(conf, LoopMode::Internal));
        FAIL() << "built a sweeper without a configuration";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "bad conf file");
    }
}

TEST(SweeperLifecycle, FailureWhileReadingGainsReleasesRadioWithoutWritingAny)
{
    TempFiles files;
    const std::string conf = files.write("conf.json", kMinimalConf);
    StrictMock<MockDevice> dev;
    {
        InSequence seq;
        // Only the first path is asked for, and its first read throws. No setGain is expected
        // because nothing has been changed yet, so there is nothing to put back.
        EXPECT_CALL(dev, listGains(1, 0u)).WillOnce(Return(std::vector<std::string>{"LNA"}));
        EXPECT_CALL(dev, getGain(1, 0u, std::string("LNA")))
            .WillOnce(Throw(std::runtime_error("radio gone")));
        EXPECT_CALL(dev, released());
    }
    EXPECT_THROW(RfSweeper(borrowRadio(dev), sweeperOptions(conf)), std::runtime_error);
}

// One stage that refuses its value must not keep the others at test levels.
TEST(SweeperLifecycle, RestoreWritesEveryGainEvenWhenOneFails)
{
    TempFiles files;
    const std::string conf = files.write("conf.json", kMinimalConf);
    StrictMock<MockDevice> dev;
    {
        InSequence seq;
        expectStartupRead(dev);
        expectQuietGains(dev);
        // Only the first restoring write, LNA on channel 0 back to 12, throws. The other nine must
        // still follow in order, and then the release.
        bool first = true;
        for (const StartupGain &g : kStartup) {
            // EXPECT_CALL yields a reference to the expectation, which lets the throwing action be
            // added to one of them only. The others keep the default of exactly one call.
            auto &call = EXPECT_CALL(dev, setGain(g.dir, g.ch, std::string(g.name), g.value));
            if (first)
                call.WillOnce(Throw(std::runtime_error("stage stuck")));
            first = false;
        }
        EXPECT_CALL(dev, released());
    }
    // Capture must begin before the sweeper is built and be read after the braces below have
    // destroyed it, since the message is written during the restore. The exception itself must not
    // leave the destructor, which would end the program.
    testing::internal::CaptureStderr();
    { RfSweeper sweeper(borrowRadio(dev), sweeperOptions(conf)); }
    // A substring match leaves room for other output on stderr. The escape codes around the text
    // turn the terminal red and back.
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("\033[31m<err> Failed to restore the radio's gains: stage stuck\n"
                                   "\033[0m"));
}

// ---- loading the test configuration ----

struct ConfCase {
    const char *label;
    const char *text; // nullptr: no file at all
    LoopMode loopMode;
    bool quick;
    // This and section are parsed as JSON only when errorId is 0, so failing cases can leave them
    // empty.
    const char *freqs;   // expected sweep list (JSON), when loading succeeds
    const char *section; // expected test section (JSON)
    int errorId;         // JSON library error id; 0 for success, -1 for a runtime error
    // Matched as a part of the message for JSON library errors, but as the whole message for a
    // runtime error.
    const char *errorText;
};

// Lets googletest print a failing case by its label instead of its raw bytes.
std::ostream &operator<<(std::ostream &os, const ConfCase &c)
{
    return os << c.label;
}

class InitConf : public testing::TestWithParam<ConfCase> {};

TEST_P(InitConf, PicksSectionAndFrequencyList)
{
    const ConfCase &c = GetParam();
    TempFiles files;
    const std::string path = c.text ? files.write("conf.json", c.text) : files.missing("none.json");
    // Gains do not matter here, so a nice mock ignores those calls and reports empty stage lists.
    // The release is still counted: exactly one is required whether loading succeeds or fails.
    NiceMock<MockDevice> dev;
    EXPECT_CALL(dev, released()).Times(1);

    SweeperOptions options = sweeperOptions(path, c.loopMode);
    options.quick = c.quick;
    if (c.errorId == 0) {
        RfSweeper sweeper(borrowRadio(dev), options);
        EXPECT_EQ(sweeper.sweepFreqs(), json::parse(c.freqs));
        EXPECT_EQ(sweeper.testSection(), json::parse(c.section));
        return;
    }
    try {
        RfSweeper sweeper(borrowRadio(dev), options);
        FAIL() << "loaded";
    } catch (const json::exception &e) {
        // Each handler also checks errorId, so an error of the wrong kind fails the case: a JSON
        // error where -1 is expected, or a runtime error where a library id is.
        EXPECT_EQ(e.id, c.errorId);
        EXPECT_THAT(e.what(), testing::HasSubstr(c.errorText));
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(c.errorId, -1);
        EXPECT_STREQ(e.what(), c.errorText);
    }
}

// Every list and section has its own value, so the result shows which one was picked: [20] can
// only be LB_INT_FREQS.
const char kAllLists[] = R"({
    "FREQS": [1, 2], "FREQS_QUICK": [9],
    "LB_LMS_FREQS": [10], "LB_INT_FREQS": [20], "LB_EXT_FREQS": [30],
    "LB_LMS": [{"NAME": "lms"}], "LB_INT": [{"NAME": "int"}], "LB_EXT": [{"NAME": "ext"}]})";

// Together the cases fix the precedence: quick takes FREQS_QUICK, otherwise the loop mode's own
// list replaces FREQS if present. FREQS must exist even then, while a missing section is merely
// null.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitConf,
    testing::Values(
        ConfCase{"lms uses its replacement list", kAllLists, LoopMode::Lms, false, "[10]",
                 R"([{"NAME": "lms"}])", 0, ""},
        ConfCase{"internal uses its replacement list", kAllLists, LoopMode::Internal, false, "[20]",
                 R"([{"NAME": "int"}])", 0, ""},
        ConfCase{"external uses its replacement list", kAllLists, LoopMode::External, false, "[30]",
                 R"([{"NAME": "ext"}])", 0, ""},
        ConfCase{"any other code is external", kAllLists, static_cast<LoopMode>(7), false, "[30]",
                 R"([{"NAME": "ext"}])", 0, ""},
        ConfCase{"quick ignores the replacement", kAllLists, LoopMode::Internal, true, "[9]",
                 R"([{"NAME": "int"}])", 0, ""},
        ConfCase{"external keeps FREQS when only the lms list exists",
                 R"({"FREQS": [1, 2], "LB_LMS_FREQS": [10], "LB_EXT": []})", LoopMode::External, false, "[1, 2]",
                 "[]", 0, ""},
        ConfCase{"replacement of any type is taken as it is",
                 R"({"FREQS": [1], "LB_INT_FREQS": 5e8, "LB_INT": []})", LoopMode::Internal, false, "5e8", "[]", 0,
                 ""},
        ConfCase{"missing section is null", R"({"FREQS": [1]})", LoopMode::Lms, false, "[1]", "null", 0, ""},
        ConfCase{"section may be an object", R"({"FREQS": [1], "LB_LMS": {"b": {}, "a": {}}})", LoopMode::Lms,
                 false, "[1]", R"({"a": {}, "b": {}})", 0, ""},
        ConfCase{"FREQS is needed even with a replacement",
                 R"({"LB_INT_FREQS": [20], "LB_INT": []})", LoopMode::Internal, false, "", "", 403,
                 "key 'FREQS' not found"},
        ConfCase{"quick needs FREQS_QUICK", R"({"FREQS": [1], "LB_LMS": []})", LoopMode::Lms, true, "", "",
                 403, "key 'FREQS_QUICK' not found"},
        ConfCase{"root must be an object", "[1, 2]", LoopMode::Lms, false, "", "", 304,
                 "cannot use at() with array"},
        ConfCase{"not JSON", "{\"FREQS\": [1,", LoopMode::Lms, false, "", "", 101, "parse error"},
        ConfCase{"no file", nullptr, LoopMode::Lms, false, "", "", -1, "bad conf file"}));

TEST(GroupMembers, GetNameFallsBackToUnnamed)
{
    EXPECT_EQ(getName(json::parse(R"({"NAME": "LNA high"})")), "LNA high");
    EXPECT_EQ(getName(json::parse(R"({"TX": {}})")), "(unnamed)");
    EXPECT_EQ(getName(json::parse("[1]")), "(unnamed)");
    const json group = json::parse(R"({"RX": {}})");
    getName(group);
    EXPECT_FALSE(group.contains("NAME")) << "looking the name up must not insert it";
    try {
        // The fallback is for an absent NAME or a value that is no object. A NAME of the wrong
        // type is an error, the library's type error 302, and is not replaced by the fallback.
        getName(json::parse(R"({"NAME": 3})"));
        FAIL() << "a numeric NAME was accepted";
    } catch (const json::type_error &e) {
        EXPECT_EQ(e.id, 302);
    }
}

TEST(GroupMembers, GetOrElseCopiesMemberOrDefault)
{
    const json group = json::parse(R"({"TYPE": "RX", "CENTER_FREQ": 1e9, "RATE": null})");
    EXPECT_EQ(getOrElse(group, "TYPE", "TX"), "RX");
    EXPECT_EQ(getOrElse(group, "CENTER_FREQ", 560000000.0).get<double>(), 1e9);
    // A member that is present wins even when it holds null.
    EXPECT_TRUE(getOrElse(group, "RATE", 10000000.0).is_null());
    // The default may be any JSON value, here a whole array. The two checks below show that an
    // array or null in place of the group also yields the default instead of throwing.
    EXPECT_EQ(getOrElse(group, "FREQS", json::array({1, 2})), json::array({1, 2}));
    EXPECT_EQ(getOrElse(json::array({1}), "TYPE", "TX"), "TX");
    EXPECT_EQ(getOrElse(json(), "TYPE", "TX"), "TX");
}
