// The self-test programs measuring the simulated radio with the shipped test
// configurations: healthy units pass, each injected fault fails the right
// group with the right lines and status, the results file records it, and
// every error ends the run with the radio's gains restored.

#include "bist_test_util.h"

#include <cmath>
#include <csignal>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace bist_test;

// Everything is held in memory because the temporary directory is gone once runBist() returns.
struct BistRun {
    RunResult r;
    // A file whose whole text is null parses to this same value.
    json results;  // the results file, null when none was written
    Trace trace;
};

// Puts -o in front of the caller's arguments and sets the trace path after radioEnv(), so each run
// has its own results and trace file whatever the fault settings are.
BistRun runBist(const std::string &prog, std::vector<std::string> args, const Env &sim = {})
{
    TempDir tmp;
    const std::string out = tmp.file("results.json");
    const std::string trace = tmp.file("trace");
    Env env = radioEnv(sim);
    env["VELA_SIM_TRACE"] = trace;
    std::vector<std::string> argv{prog, "-o", out};
    argv.insert(argv.end(), args.begin(), args.end());
    BistRun run;
    run.r = zarn_test::run_program(argv, env);
    if (fileExists(out))
        run.results = json::parse(slurp(out));
    run.trace = Trace::load(trace);
    return run;
}

// The three verdict lines go with the exit status. A lower-limit failure adds 1 and the sweep goes
// on, an upper-limit failure adds 2 and stops it, and a failure in a no-bail group adds nothing.
const std::string kLowerOnly =
    kErr + "Board failed a gain conf. Only lower threshold fails. Test is safe to continue." + kReset;
const std::string kBailing = kErr + "Board failed a gain conf. Bailing." + kReset;
const std::string kNoBail = kErr + "Board failed a gain conf. No bail flag set: continuing test." + kReset;

// One power key is enough, because a single-channel run records only the channel it measured.
bool measured(const json &group)
{
    return group.contains("power 0") || group.contains("power 1");
}

// ---------------------------------------------------------------------------
// Healthy units

struct HealthyCase {
    std::string prog;
    std::string loop;
    std::string seed;
};

void PrintTo(const HealthyCase &c, std::ostream *os)
{
    *os << c.prog << " " << c.loop << " seed " << c.seed;
}

class HealthyUnit : public ::testing::TestWithParam<HealthyCase> {};

// No false failures: every group of the shipped configuration passes on a
// healthy unit, whatever the noise.
TEST_P(HealthyUnit, PassesEveryGroup)
{
    const HealthyCase &c = GetParam();
    BistRun run = runBist(c.prog, {"-C", kShippedConfig, "-l", c.loop}, {{"VELA_SIM_SEED", c.seed}});
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    // Status 0 is not sufficient: a healthy unit must not cause a single warning either.
    EXPECT_EQ(run.r.err.find("<warn>"), std::string::npos) << run.r.err;
    EXPECT_EQ(run.r.err.find("<err>"), std::string::npos) << run.r.err;
    // Needed before the loop. Over a null result it would run zero times and prove nothing.
    ASSERT_TRUE(run.results.is_array());
    EXPECT_GE(run.results.size(), 2u);
    for (const json &g : run.results) {
        // A passing group has no FAIL member at all, rather than one set to false.
        EXPECT_FALSE(g.contains("FAIL")) << g["NAME"];
        EXPECT_TRUE(g.contains("power 0") && g.contains("power 1")) << g["NAME"];
    }
    EXPECT_EQ(run.trace.restoredAndReleased(), "");
}

// Three loopback modes with four seeds on one program and two on the other give 18 cases.
std::vector<HealthyCase> healthyCases()
{
    std::vector<HealthyCase> cases;
    for (const char *loop : {"lms", "internal", "external"}) {
        for (const char *seed : {"1", "7", "1234", "99991"})
            cases.push_back({kRfBist, loop, seed});
        for (const char *seed : {"3", "4242"})
            cases.push_back({kBbCheck, loop, seed});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Seeds, HealthyUnit, ::testing::ValuesIn(healthyCases()));

TEST(AttnCheck, HealthyUnitPassesOverSeeds)
{
    for (const char *seed : {"1", "31337"}) {
        BistRun run = runBist(kRfBist, {"-C", kShippedAttnConfig, "-a", "-l", "internal"}, {{"VELA_SIM_SEED", seed}});
        EXPECT_EQ(run.r.status, 0) << run.r.err;
        EXPECT_EQ(run.r.err.find("<warn>"), std::string::npos) << run.r.err;
        // The attenuator check needs all 12 groups, so each of them must be in the file.
        EXPECT_EQ(run.results.size(), 12u);
    }
}

// ---------------------------------------------------------------------------
// Faults

TEST(Faults, DeadTransmitChannelFailsLowerLimitsOfTheChannelItFeeds)
{
    // Through the LMS loopback receive channel 0 hears transmit channel 1.
    BistRun run = runBist(kRfBist, {"-C", kShippedConfig}, {{"VELA_SIM_FAULTS", "dead_tx=1"}});
    // Two normal groups fail their lower limit and the no-bail group adds nothing, so the status
    // stays at 1 however many groups fail.
    EXPECT_EQ(run.r.status, 1) << run.r.err;
    EXPECT_EQ(count(run.r.err, kLowerOnly), 2u) << run.r.err;  // the third group is no-bail
    EXPECT_EQ(count(run.r.err, kNoBail), 1u);
    // The fault must not spill over: any message about channel 1 would mean that the channels were
    // mixed up.
    EXPECT_EQ(run.r.err.find("for channel 1 at"), std::string::npos) << run.r.err;
    EXPECT_NE(run.r.err.find("for channel 0 at 450.0 MHz is below threshold"), std::string::npos);
    EXPECT_EQ(run.r.err.find("exceeds"), std::string::npos);
    // A lower-limit failure does not end the sweep, so all three groups are present. The no-bail
    // group is marked FAIL too, although it does not count in the status.
    ASSERT_EQ(run.results.size(), 3u);
    for (const json &g : run.results)
        EXPECT_EQ(g.value("FAIL", false), true) << g["NAME"];
    EXPECT_EQ(run.trace.restoredAndReleased(), "");
}

TEST(Faults, DeadReceiveChannelInternalLoop)
{
    // Here the receive channel itself is dead, so the failures carry its own number, unlike the
    // dead transmitter heard by the other channel.
    BistRun run = runBist(kBbCheck, {"-C", kShippedConfig, "-l", "internal"}, {{"VELA_SIM_FAULTS", "dead_rx=1"}});
    EXPECT_EQ(run.r.status, 1) << run.r.err;
    // Channel 0 must stay free of complaints, which limits the effect to the faulty channel.
    EXPECT_EQ(run.r.err.find("for channel 0 at"), std::string::npos) << run.r.err;
    EXPECT_NE(run.r.err.find("for channel 1 at 996.0 MHz is below threshold"), std::string::npos) << run.r.err;
}

TEST(Faults, ExcessGainBailsAtTheFirstGroup)
{
    BistRun run = runBist(kRfBist, {"-C", kShippedConfig, "-l", "external"}, {{"VELA_SIM_FAULTS", "excess=8"}});
    EXPECT_EQ(run.r.status, 2) << run.r.err;
    EXPECT_EQ(count(run.r.err, kBailing), 1u);
    // One start line means that the second group was never begun.
    EXPECT_EQ(count(run.r.err, "Measuring response for new set of gains"), 1u);
    EXPECT_NE(run.r.err.find("exceeds threshold"), std::string::npos);
    // The file is written after a bail too: the later groups as configured.
    ASSERT_EQ(run.results.size(), 2u);
    EXPECT_TRUE(run.results[0]["FAIL"].get<bool>());
    EXPECT_TRUE(measured(run.results[0]));
    // No power values and no FAIL member: a group that was not reached says nothing about the
    // unit.
    EXPECT_FALSE(measured(run.results[1]));
    EXPECT_FALSE(run.results[1].contains("FAIL"));
    json shipped = json::parse(slurp(kShippedConfig));
    // Compared with the shipped file itself, so the test still holds when that group's settings
    // change.
    EXPECT_EQ(run.results[1], shipped["LB_EXT"][1]);
    EXPECT_EQ(run.trace.restoredAndReleased(), "");
}

TEST(Faults, NoBailOptionMeasuresEverythingAndPasses)
{
    // The same fault as in the bail test, now with -b, which treats every group as no-bail.
    BistRun run = runBist(kRfBist, {"-C", kShippedConfig, "-l", "external", "-b"}, {{"VELA_SIM_FAULTS", "excess=8"}});
    // Failures in no-bail groups do not reach the status, so 0 here does not mean that the limits
    // were met.
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(count(run.r.err, kNoBail), 2u);
    EXPECT_EQ(run.r.err.find(kBailing), std::string::npos);
    // The failures are still in the results file, which is where a caller of -b has to look for
    // them.
    for (const json &g : run.results) {
        EXPECT_TRUE(measured(g));
        EXPECT_TRUE(g.value("FAIL", false));
    }
}

TEST(Faults, DroopFailsOnlyLowerLimitsAboveItsFrequency)
{
    BistRun run = runBist(kRfBist, {"-C", kShippedConfig, "-l", "internal"},
                      {{"VELA_SIM_FAULTS", "droop=1800000000:8"}});
    // Three groups fail: two give the lower-only line and the third is no-bail. Since each of them
    // only reads low, the sweep runs to its end.
    EXPECT_EQ(run.r.status, 1) << run.r.err;
    EXPECT_EQ(count(run.r.err, kLowerOnly), 2u) << run.r.err;
    EXPECT_EQ(count(run.r.err, kNoBail), 1u);  // the informational group
    EXPECT_EQ(run.r.err.find("exceeds"), std::string::npos);
    // 1500 MHz lies below the 1800 MHz where the droop begins and must pass, while 2000 MHz lies
    // above it and must fail.
    EXPECT_EQ(run.r.err.find(" at 1500.0 MHz is below"), std::string::npos) << run.r.err;
    EXPECT_NE(run.r.err.find("for channel 0 at 2000.0 MHz is below"), std::string::npos);
    EXPECT_NE(run.r.err.find("for channel 1 at 3800.0 MHz is below"), std::string::npos);
    // Every group contains frequencies above the droop, so each is both measured and marked.
    for (const json &g : run.results)
        EXPECT_TRUE(measured(g) && g.value("FAIL", false));
}

TEST(Faults, StuckAttenuatorFailsTheStepCheck)
{
    BistRun run = runBist(kRfBist, {"-C", kShippedAttnConfig, "-a", "-l", "internal"},
                      {{"VELA_SIM_FAULTS", "stuck_attn=ATTN:-6"}});
    // Only the attenuator check fails. Status 4 without 1 or 2 shows that the stuck attenuator
    // stayed within the sweep's own limits.
    EXPECT_EQ(run.r.status, 4) << run.r.err;
    EXPECT_NE(run.r.err.find(kWarn + "Attenator group TX ATTN failed for -18.0 attentuation for channel 0 at "
                                     "frequency 450.0 MHz. Difference was "),
              std::string::npos)
        << run.r.err;
    // Together with the line above this covers both channels and both ends of the frequency range.
    EXPECT_NE(run.r.err.find("Attenator group TX ATTN failed for -6.0 attentuation for channel 1 at frequency "
                             "3800.0 MHz."),
              std::string::npos);
    // The check must name the attenuator that is stuck and leave the others alone.
    EXPECT_EQ(run.r.err.find("Attenator group RX ATTN1"), std::string::npos);
    EXPECT_EQ(run.results.size(), 12u);  // written before the check, without its verdict
    EXPECT_EQ(run.trace.restoredAndReleased(), "");
}

TEST(Faults, StuckAttenuatorAtOrBelow700MHzOnlyWarns)
{
    TempDir tmp;
    json conf = json::parse(slurp(kShippedAttnConfig));
    // 700 MHz is the edge itself, and the test requires that it still belongs to the range that
    // only warns.
    conf["FREQS"] = {450000000, 700000000};
    BistRun run = runBist(kRfBist, {"-C", tmp.write("low.json", conf), "-a", "-l", "internal"},
                      {{"VELA_SIM_FAULTS", "stuck_attn=ATTN1:-12"}});
    // The warning is printed but adds nothing to the status, in contrast to the 4 that a failure
    // above 700 MHz gives.
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_NE(run.r.err.find("Attenator group RX ATTN1 failed for -18.0 attentuation for channel 1 at frequency "
                             "700.0 MHz."),
              std::string::npos)
        << run.r.err;
}

TEST(Faults, AttnCheckSkippedAfterAFailedSweepUnlessNoBail)
{
    TempDir tmp;
    json conf = json::parse(slurp(kShippedAttnConfig));
    // Measured levels lie well above -60 dB, so this group always breaks its upper limit whether
    // or not the attenuator works.
    conf["LB_INT"][5]["THRESH_MAX"]["DB"] = {-60, -60};  // one group that cannot pass
    const std::string path = tmp.write("conf.json", conf);
    const Env stuck{{"VELA_SIM_FAULTS", "stuck_attn=ATTN:-6"}};

    BistRun run = runBist(kRfBist, {"-C", path, "-a", "-l", "internal"}, stuck);
    // The sweep bails, and the attenuator check needs the complete set of groups, so it is left
    // out and only the 2 remains.
    EXPECT_EQ(run.r.status, 2) << run.r.err;
    EXPECT_EQ(run.r.err.find("Attenator group"), std::string::npos);

    run = runBist(kRfBist, {"-C", path, "-a", "-l", "internal", "-b"}, stuck);
    // With -b the broken limit no longer counts and the check runs. The status is therefore 4 and
    // not 2 + 4 = 6.
    EXPECT_EQ(run.r.status, 4) << run.r.err;
    EXPECT_NE(run.r.err.find("Attenator group TX ATTN"), std::string::npos);
}

TEST(Faults, AttnCheckRefusesSingleChannel)
{
    // Without -c this command would be accepted. A limited channel is refused with 161, the status
    // also used when -a lacks internal loopback.
    BistRun run = runBist(kRfBist, {"-C", kShippedAttnConfig, "-a", "-l", "internal", "-q", "-c", "0"});
    EXPECT_EQ(run.r.status, 161) << run.r.err;
    EXPECT_NE(run.r.err.find(kWarn + "Validate Attentuation does not support single channel test." + kReset),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Sweep shape

TEST(Sweep, SingleChannelRecordsOnlyThatChannel)
{
    BistRun run = runBist(kRfBist, {"-C", kShippedConfig, "-q", "-c", "1"});
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    // The notice comes once per group, and three groups are measured.
    EXPECT_EQ(count(run.r.err, kNotice + "Skipping channel 0" + kReset), 3u);
    for (const json &g : run.results) {
        EXPECT_FALSE(g.contains("power 0") || g.contains("noise power 0"));
        // One value for each of the three quick frequencies.
        EXPECT_EQ(g["power 1"].size(), 3u);
        EXPECT_EQ(g["noise power 1"].size(), 3u);
        // The frequencies actually used are recorded, here those of the quick list.
        EXPECT_EQ(g["FREQS"], json({600000000, 2000000000, 3500000000}));
    }
    // Only receive channel 1 was captured.
    for (std::size_t i = 0; i < run.trace.lines.size(); ++i)
        if (run.trace.lines[i].rfind("readRegisters RX_SNOOPER", 0) == 0) {
            // The first number after the register name is the receive channel, so a capture on
            // channel 0 would change this line.
            EXPECT_EQ(run.trace.lines[i], "readRegisters RX_SNOOPER 1 1024 -> 1024");
        }
    // 3 groups x 3 quick frequencies x 1 channel = 9 captures.
    EXPECT_EQ(run.trace.countCalls("readRegisters"), 9u);
}

TEST(Sweep, GroupOrderNoBailGroupsAndStringSettings)
{
    TempDir tmp;
    // There is no THRESH_MIN here, so a group can fail only by exceeding maxDb: 0 passes and -40
    // fails.
    auto group = [](const char *name, double maxDb) {
        return json{{"NAME", name},
                    {"TX", {{"PAD", 30}}},
                    {"RX", {{"LB_LNA", 6}, {"TIA", 3}}},
                    {"THRESH_MAX", {{"FREQS", {4e8, 4e9}}, {"DB", {maxDb, maxDb}}}}};
    };
    // An object section is measured in member-name order.
    json conf = {{"FREQS", {1000000000}},
                 {"LB_LMS",
                  {{"b", group("second", -40)},
                   {"a", group("first", 0)},
                   {"c", group("third", 0)}}}};
    // "second" exceeds its limit but is no-bail, so the sweep has to reach "third".
    conf["LB_LMS"]["b"]["NO_BAIL"] = true;
    conf["LB_LMS"]["c"]["NO_BAIL"] = "true";  // text does not count
    // Makes the last group fail. Since its NO_BAIL is text and not a boolean, this failure bails
    // and gives the run its status 2.
    conf["LB_LMS"]["c"]["THRESH_MAX"]["DB"] = {-40, -40};
    // Each entry has four parts, which the trace shows in the same order: two numbers, the key and
    // the value.
    conf["LB_LMS"]["a"]["STRING_SETTINGS"] = {{1, 0, "RBB_SET_PATH", "HBF"}, {0, 1, "SITE_NOTE", "a b"}};
    BistRun run = runBist(kRfBist, {"-C", tmp.write("conf.json", conf)});
    EXPECT_EQ(run.r.status, 2) << run.r.err;
    const std::size_t first = run.r.err.find("gains: first\n");
    const std::size_t second = run.r.err.find("gains: second\n");
    const std::size_t third = run.r.err.find("gains: third\n");
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // npos is the largest value of its type. With first < second < third, checking the last one
    // proves that all three were found.
    EXPECT_NE(third, std::string::npos);
    EXPECT_EQ(count(run.r.err, kNoBail), 1u);
    EXPECT_EQ(count(run.r.err, kBailing), 1u);
    // The results keep the object form of the section, so groups are looked up by member name and
    // not by index.
    EXPECT_TRUE(run.results["b"]["FAIL"].get<bool>());
    EXPECT_TRUE(run.results["c"]["FAIL"].get<bool>());
    EXPECT_FALSE(run.results["a"].contains("FAIL"));
    // String settings are written once, before the group's first point.
    std::size_t hbf = 0, note = 0, firstCapture = 0;
    // Keeps the position of the first match of each kind, with 0 standing for "not seen yet".
    for (std::size_t i = 0; i < run.trace.lines.size(); ++i) {
        const std::string &l = run.trace.lines[i];
        if (l == "writeSetting 1 0 RBB_SET_PATH HBF")
            hbf = hbf ? hbf : i;
        // The trace writes the blank inside the value as %20, so one call stays one line of
        // blank-separated fields.
        if (l == "writeSetting 0 1 SITE_NOTE a%20b")
            note = note ? note : i;
        if (l.rfind("readRegisters", 0) == 0 && !firstCapture)
            firstCapture = i;
    }
    // Joined into one string because count() works on text.
    std::string all;
    for (const std::string &l : run.trace.lines)
        all += l + "\n";
    // One write in the whole run: it is not repeated for the second channel or for the later
    // groups.
    EXPECT_EQ(count(all, "SITE_NOTE"), 1u);
    // If hbf is above 0 and the order hbf < note < firstCapture holds, none of the three still has
    // its "not seen" value.
    EXPECT_GT(hbf, 0u);
    EXPECT_LT(hbf, note);
    EXPECT_LT(note, firstCapture);
}

TEST(Sweep, LowerThenUpperFailureGivesThree)
{
    TempDir tmp;
    json conf = json::parse(slurp(kShippedConfig));
    // A level of 0 dB cannot be reached, so the first group fails its lower limit. The list keeps
    // four values because a limit curve needs as many levels as frequencies.
    conf["LB_LMS"][0]["THRESH_MIN"]["DB"] = {0, 0, 0, 0};
    conf["LB_LMS"][1]["THRESH_MAX"]["DB"] = {-60, -60, -60, -60};
    BistRun run = runBist(kRfBist, {"-C", tmp.write("conf.json", conf), "-q"});
    // The lower failure contributes 1 and the upper one 2, and neither overwrites the other.
    EXPECT_EQ(run.r.status, 3) << run.r.err;
    const std::size_t lower = run.r.err.find(kLowerOnly);
    const std::size_t bail = run.r.err.find(kBailing);
    EXPECT_LT(lower, bail);
    // The comparison above would also hold if the bail line were absent, since npos is greater
    // than any position.
    EXPECT_NE(bail, std::string::npos);
    // The bail in the second group leaves the third unmeasured.
    EXPECT_FALSE(measured(run.results[2]));
}

TEST(Sweep, EmptySectionPassesAndWritesNull)
{
    TempDir tmp;
    // The configuration has frequencies but no LB_LMS section, which is the one a run without -l
    // looks for.
    BistRun run = runBist(kBbCheck, {"-C", tmp.write("conf.json", json{{"FREQS", {1e9}}})});
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_TRUE(run.results.is_null());
    // With no groups there is nothing to capture, even though a frequency is listed.
    EXPECT_EQ(run.trace.countCalls("readRegisters"), 0u);
}

// ---------------------------------------------------------------------------
// Results file

// The text must match byte for byte, except that a measured level may differ
// from the expected one by float rounding in the last digits (at most 0.001
// dB): the measurement is free to compute in another order as long as it
// stays that close. The number's line must still be a plain double line.
void expectSameResultsText(const std::string &got, const std::string &want)
{
    std::istringstream g(got), w(want);
    std::string gl, wl;
    int n = 0;
    // Reads both texts in step. The loop ends as soon as one runs out, and then both must have run
    // out together.
    while (true) {
        const bool hg = static_cast<bool>(std::getline(g, gl));
        const bool hw = static_cast<bool>(std::getline(w, wl));
        ++n;
        if (!hg || !hw) {
            EXPECT_EQ(hg, hw) << "line counts differ at line " << n;
            break;
        }
        if (gl == wl)
            continue;
        // The expected line sets the indentation, and its trailing comma is cut off so that only
        // the bare value remains for comparison.
        const std::size_t indent = wl.find_first_not_of(' ');
        const bool comma = !wl.empty() && wl.back() == ',';
        const std::string gv = gl.substr(indent, gl.size() - indent - (comma ? 1 : 0));
        const std::string wv = wl.substr(indent, wl.size() - indent - (comma ? 1 : 0));
        // Only a line holding nothing but a number with a decimal point gets the tolerance. Keys,
        // strings and integers contain other characters or no point, so they must match exactly.
        const bool numeric = wv.find('.') != std::string::npos &&
                             wv.find_first_not_of("-0123456789.e+") == std::string::npos &&
                             gv.find_first_not_of("-0123456789.e+") == std::string::npos && !gv.empty();
        // The && chain reaches std::stod only for numeric lines, since it would throw on other
        // text. For example, "  -18.1604," against "  -18.16," differs by 0.0004 and passes, while
        // one more blank of indentation fails.
        EXPECT_TRUE(numeric && gl.compare(0, indent, wl, 0, indent) == 0 && gl[indent] != ' ' &&
                    (!comma || gl.back() == ',') && std::abs(std::stod(gv) - std::stod(wv)) <= 0.001)
            << "line " << n << ": got '" << gl << "', expected '" << wl << "'";
    }
}

TEST(ResultsFile, ExactTextOfADeterministicRun)
{
    // Hand-checked against the simulated radio's level model: LMS loopback,
    // group A at S = 30 - 4.3 + 6 + 3 - 50 - 0.6 f dBFS read 2.26 dB low
    // (-18.16 at 1 GHz, -19.06 at 2.5 GHz); group B without receive gains,
    // 9 dB lower; noise floors near -104 dB.
    TempDir tmp;
    const std::string conf = tmp.write("conf.json", slurp(ZARN_TEST_DATA_DIR "/golden_config.json"));
    const std::string out = tmp.file("r.json");
    // A fixed seed and a single channel make the noise repeatable, so the whole file can be
    // compared. The path is given in the --outfile= form.
    RunResult r = zarn_test::run_program({kRfBist, "-C", conf, "-c", "1", "--outfile=" + out},
                                         radioEnv({{"VELA_SIM_SEED", "5"}}));
    EXPECT_EQ(r.status, 0) << r.err;
    expectSameResultsText(slurp(out), slurp(ZARN_TEST_DATA_DIR "/golden_results.json"));
}

TEST(ResultsFile, NoOutfileWritesNothing)
{
    TempDir cwd;
    // The shell moves into an empty directory first, so a results file written under some default
    // name would show up there. exec makes the program's status the one that is returned.
    RunResult r = zarn_test::run_program(
        {"/bin/sh", "-c", "cd '" + cwd.path() + "' && exec '" + kRfBist + "' -q -C '" + kShippedConfig + "'"},
        radioEnv());
    EXPECT_EQ(r.status, 0) << r.err;
    // -A lists hidden names too but leaves out . and .., so empty output means an empty directory.
    RunResult ls = zarn_test::run_program({"/bin/ls", "-A", cwd.path()});
    EXPECT_EQ(ls.out, "");
}

TEST(ResultsFile, UnwritablePathChangesNothing)
{
    TempDir tmp;
    // A missing directory, and a directory standing where the file would go.
    ASSERT_EQ(mkdir(tmp.file("taken").c_str(), 0755), 0);
    // Opening the file fails for two different reasons, and neither may change the outcome of the
    // measurement.
    for (const std::string &out : {tmp.file("missing/dir/r.json"), tmp.file("taken")}) {
        RunResult r = zarn_test::run_program({kRfBist, "-q", "-C", kShippedConfig, "-o", out}, radioEnv());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("<err>"), std::string::npos);
    }
    // The program must not create the missing parent directories.
    EXPECT_FALSE(fileExists(tmp.file("missing")));
    struct stat st;
    // The directory must not have been replaced by a file.
    ASSERT_EQ(stat(tmp.file("taken").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// ---------------------------------------------------------------------------
// Stopped from outside: Ctrl-C or a station's timeout must not leave the unit
// with test gains.

TEST(Interrupted, SignalEndsTheRunWithTheRadioRestored)
{
    ZARN_REQUIRE_UNIT();
    // Each signal gets its own unit and directory, so nothing left from the first round can
    // satisfy the second.
    for (int sig : {SIGINT, SIGTERM}) {
        TempDir tmp;
        json conf = json::parse(slurp(kShippedConfig));
        conf["FREQS"] = json::array();
        // Runs from 500 MHz to 2498 MHz in steps of 2 MHz. The upper values exceed 2147483647, so
        // the arithmetic is done in long long.
        for (int i = 0; i < 1000; ++i)
            conf["FREQS"].push_back(500000000LL + 2000000LL * i);  // several seconds of sweeping
        const std::string trace = tmp.file("trace");
        zarn_test::SimulatedUnit unit;
        auto proc = unit.start({kRfBist, "-C", tmp.write("conf.json", conf), "-o", tmp.file("r.json")},
                               radioEnv({{"VELA_SIM_TRACE", trace}}));
        // Bounds the wait if the program never starts to measure. The steady clock is unaffected
        // by changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The signal must arrive during the sweep, when test gains may be set. Sent earlier, it
        // would not show that they are restored.
        while (proc->err_so_far().find("Measuring response") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        proc->signal(sig);
        RunResult r = proc->wait();
        // The usual shell convention: 130 for SIGINT and 143 for SIGTERM.
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        EXPECT_NE(r.err.find(kErr + "Self-test interrupted by signal " + std::to_string(sig) +
                             "; radio gains restored" + kReset),
                  std::string::npos)
            << r.err;
        // The long frequency list keeps the run inside its first group, so a second start line
        // would mean that the signal had been put off.
        EXPECT_EQ(count(r.err, "Measuring response"), 1u);
        // An interrupted run leaves no file, unlike a bail, which still writes its results.
        EXPECT_FALSE(fileExists(tmp.file("r.json")));
        EXPECT_EQ(Trace::load(trace).restoredAndReleased(), "");
    }
}

// ---------------------------------------------------------------------------
// Errors: every one ends the run with its message, a non-zero status and the
// radio as it was found.

struct ErrorCase {
    const char *name;
    std::string prog;
    // A function rather than a path, because the temporary directory exists only while the test
    // runs and the table is built before that.
    std::function<std::string(const TempDir &)> config;  // path for -C
    std::vector<std::string> args;
    Env sim;
    std::string message;
    // When false, the trace is only checked for the absence of setGain calls, as there is no
    // opened radio to restore.
    bool radioOpened;
    // The default lets most rows leave it out.
    bool resultsWritten = false;  // errors of the attenuator check come after the file
};

void PrintTo(const ErrorCase &c, std::ostream *os)
{
    *os << c.name;
}

class ErrorEnd : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorEnd, MessageStatusAndRadioRestored)
{
    const ErrorCase &c = GetParam();
    TempDir tmp;
    // This directory belongs to the test and outlives the run. runBist() uses another one for its
    // results and trace.
    std::vector<std::string> args{"-C", c.config(tmp)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BistRun run = runBist(c.prog, args, c.sim);
    EXPECT_EQ(run.r.status, 8) << run.r.err;
    const std::size_t at = run.r.err.find(kErr + "Self-test stopped by an error: ");
    ASSERT_NE(at, std::string::npos) << run.r.err;
    // The search starts at the error prefix, so matching text printed earlier in the run does not
    // count.
    EXPECT_NE(run.r.err.find(c.message, at), std::string::npos) << run.r.err;
    // Errors during the sweep must leave no partial results file.
    EXPECT_EQ(run.results.is_null(), !c.resultsWritten);
    if (c.radioOpened) {
        EXPECT_EQ(run.trace.restoredAndReleased(), "");
    } else {
        EXPECT_EQ(run.trace.countCalls("setGain"), 0u);
    }
}

// Takes the directory only to have the signature that the table needs.
std::string shipped(const TempDir &)
{
    return kShippedConfig;
}

// Returns a function that applies one change to a fresh copy of the shipped configuration. The
// edit is captured by value because it runs long after this call has returned.
std::function<std::string(const TempDir &)> edited(std::function<void(json &)> edit)
{
    return [edit](const TempDir &tmp) {
        json conf = json::parse(slurp(kShippedConfig));
        edit(conf);
        return tmp.write("conf.json", conf);
    };
}

// For content that a JSON object could not represent, such as text with a syntax error.
std::function<std::string(const TempDir &)> text(const std::string &content)
{
    return [content](const TempDir &tmp) { return tmp.write("conf.json", content); };
}

// All configuration errors leave the radio opened, since it is opened before the file is read.
// odd_limit_curve takes one frequency out of a curve and leaves its levels, so the two lists no
// longer pair up. The two attenuator rows fail after the sweep, which is why their results file
// exists.
INSTANTIATE_TEST_SUITE_P(
    Errors, ErrorEnd,
    ::testing::Values(
        ErrorCase{"missing_config", kRfBist, [](const TempDir &t) { return t.file("none.json"); }, {}, {},
                  "bad conf file" + kReset, true},
        ErrorCase{"malformed_json", kBbCheck, text("{\"FREQS\": [1e9,]}"), {}, {}, "[json.exception.parse_error.101]",
                  true},
        ErrorCase{"freqs_missing", kRfBist, edited([](json &c) { c.erase("FREQS"); }), {}, {},
                  "[json.exception.out_of_range.403] key 'FREQS' not found", true},
        ErrorCase{"quick_list_missing", kRfBist, edited([](json &c) { c.erase("FREQS_QUICK"); }), {"-q"}, {},
                  "key 'FREQS_QUICK' not found", true},
        ErrorCase{"frequency_not_a_number", kRfBist, edited([](json &c) { c["FREQS"][3] = "800 MHz"; }), {}, {},
                  "type must be number, but is string", true},
        ErrorCase{"bb_type_not_text", kBbCheck, edited([](json &c) { c["LB_LMS"][1]["TYPE"] = 1; }), {}, {},
                  "type must be string, but is number", true},
        ErrorCase{"odd_limit_curve", kRfBist,
                  edited([](json &c) { c["LB_LMS"][1]["THRESH_MIN"]["FREQS"].erase(3); }), {}, {},
                  "malformed THRESH_MIN limit curve", true},
        ErrorCase{"capture_error", kRfBist, shipped, {"-l", "internal"}, {{"VELA_SIM_FAULTS", "capture_error=5"}},
                  "vela-arm: RX_SNOOPER capture 5 failed on channel 0 (injected fault)" + kReset, true},
        ErrorCase{"short_snapshot", kBbCheck, shipped, {}, {{"VELA_SIM_FAULTS", "short_snapshot=1000"}}, "", true},
        ErrorCase{"attn_section_too_small", kRfBist,
                  [](const TempDir &t) {
                      json conf = json::parse(slurp(kShippedAttnConfig));
                      // Removes the last of the 12 groups, leaving the 11 named in the message.
                      // The single frequency below keeps the run short.
                      conf["LB_INT"].erase(11);
                      conf["FREQS"] = {1000000000};
                      return t.write("conf.json", conf);
                  },
                  {"-a", "-l", "internal"}, {}, "attenuator check needs 12 measured groups, the test section has 11",
                  true, true},
        ErrorCase{"attn_threshold_missing", kRfBist,
                  [](const TempDir &t) {
                      json conf = json::parse(slurp(kShippedAttnConfig));
                      // The key is looked up only after the groups have been measured, so the
                      // results are already written when the error comes.
                      conf.erase("ATTN_THRESH");
                      return t.write("conf.json", conf);
                  },
                  {"-a", "-l", "internal", "-q"}, {}, "key 'ATTN_THRESH' not found", true, true},
        ErrorCase{"radio_will_not_open", kRfBist, shipped, {}, {{"VELA_SIM_FAULTS", "make_error=1"}},
                  "vela-arm: cannot open the radio (injected fault make_error)" + kReset, false}),
    [](const ::testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.name); });

} // namespace
