// Command lines of zarn_rf_bist and zarn_bb_check, run as the real programs:
// options, help and version, mode and notice lines, exit statuses, and which
// configuration file a run reads.

#include "bist_test_util.h"

namespace {

using namespace bist_test;

// The help screen opens and closes with this 80-character line.
const std::string kRule(80, '=');

// Builds the expected screen byte for byte, including the trailing blanks of the channel line. The
// --attn line sits between --nofilter and --loop and belongs to zarn_rf_bist alone.
std::string helpText(const std::string &prog, bool withAttn)
{
    std::string t = kRule + "\n" + "usage: " + prog + " [options]\n" + "  options:\n" +
                    "    -h, --help            : show this help dialog\n" +
                    "    -d, --diag            : sweep settings to verify full system\n" +
                    "    -f, --nofilter        : Bypass Rx filters and Tx PA path for external loop\n";
    if (withAttn)
        t += "    -a, --attn            : Use internal loopback to verify attenators\n";
    t += "    -l, --loop=<mode>     : choose loopback mode from internal, external, lms\n"
         "    -q, --quick           : limit sweep to few points to speed up test\n"
         "    -b, --nobail          : treat all groups as no bail\n"
         "    -c, --channel=<0,1>   : only run tests for one rx channel.        \n"
         "    -C, --config=<file>   : use specified config file instead of default\n"
         "    -o, --outfile=<file>  : write verbose output file in json format.\n"
         "    -v, --verbose         : show more debugging output and detailed information\n"
         "    -V, --version         : show version info\n" +
         kRule + "\n";
    return t;
}

std::string banner(const std::string &prog)
{
    // Stops at the "r" because the revision after it changes from build to build. Callers
    // therefore test it as a prefix.
    return "[ZARN] " + prog + " r";
}

// A configuration that measures little: one group per loopback mode, two
// frequencies, limits a healthy unit meets.
json smallConfig()
{
    // Both limit curves are flat from 400 MHz to 4 GHz, so the same lo and hi apply at each
    // frequency these tests use.
    auto group = [](const char *name, json tx, json rx, double lo, double hi) {
        // The baseband sweep holds one side at 1.5 GHz and moves the other
        // by 1 MHz either way; the RF sweep replaces "FREQS".
        return json{{"NAME", name},
                    {"CENTER_FREQ", 1500000000},
                    {"FREQS", {1499000000, 1501000000}},
                    {"TX", tx},
                    {"RX", rx},
                    {"THRESH_MIN", {{"FREQS", {4e8, 4e9}}, {"DB", {lo, lo}}}},
                    {"THRESH_MAX", {{"FREQS", {4e8, 4e9}}, {"DB", {hi, hi}}}}};
    };
    // Each loopback section is an array with one group, which lets callers rename the group
    // through [0]. Quick runs use the separate single-point list at 1.5 GHz.
    return json{{"FREQS", {1000000000, 2000000000}},
                {"FREQS_QUICK", {1500000000}},
                {"LB_LMS", {group("lms group", {{"PAD", 30}}, {{"LB_LNA", 6}, {"TIA", 3}}, -25, -12)}},
                {"LB_INT",
                 {group("int group", {{"ATTN", 0}, {"PAD", 30}}, {{"ATTN1", 0}, {"ATTN2", 0}, {"LNA", 15}, {"TIA", 3}},
                        -25, -10)}},
                {"LB_EXT",
                 {group("ext group", {{"ATTN", 0}, {"PAD", 20}}, {{"ATTN1", 0}, {"ATTN2", 0}, {"LNA", 10}, {"TIA", 3}},
                        -25, -10)}}};
}

// One command line with its expected exit status and the text that standard error must and must
// not hold.
struct StatusCase {
    const char *name;
    std::string prog;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> errHas;     // pieces standard error must hold
    std::vector<std::string> errLacks;   // and must not
    // Also the expected answer to whether the radio is opened: the runs without a configuration
    // all end during option handling.
    bool needsConfig;                    // passes -C with the small configuration
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const StatusCase &c, std::ostream *os)
{
    *os << c.name;
}

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, Table)
{
    const StatusCase &c = GetParam();
    TempDir tmp;
    // The simulated radio creates this file when it is opened, so its mere existence tells whether
    // a run touched the radio.
    const std::string trace = tmp.file("trace");
    std::vector<std::string> argv{c.prog};
    // The configuration goes in before the case's own arguments, so a case can still end with any
    // option it wants to test.
    if (c.needsConfig) {
        argv.push_back("-C");
        argv.push_back(tmp.write("conf.json", smallConfig()));
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = zarn_test::run_program(argv, radioEnv({{"VELA_SIM_TRACE", trace}}));
    EXPECT_EQ(r.status, c.status) << r.err;
    // rfind with position 0 can match only at the start of the text, which makes it a prefix test.
    EXPECT_EQ(r.err.rfind(banner(c.prog), 0), 0u) << "banner first: " << r.err;
    for (const auto &piece : c.errHas)
        EXPECT_NE(r.err.find(piece), std::string::npos) << "missing: " << piece << "\n--- stderr:\n" << r.err;
    for (const auto &piece : c.errLacks)
        EXPECT_EQ(r.err.find(piece), std::string::npos) << "unexpected: " << piece << "\n--- stderr:\n" << r.err;
    // The radio is touched only by runs that get as far as the sweep.
    EXPECT_EQ(fileExists(trace), c.needsConfig) << "radio opened: " << fileExists(trace);
    // restoredAndReleased() returns an empty string when all is in order and otherwise text that
    // shows up in the failure message.
    if (fileExists(trace)) {
        EXPECT_EQ(Trace::load(trace).restoredAndReleased(), "");
    }
}

// The mode lines include their newline. Joined, as in kLmsMode + kAttnLine + kAttnRefused, they
// require the lines to follow each other with nothing between.
const std::string kLmsMode = "[ZARN] Running diagnostic test using loopback through LMS\n";
const std::string kIntMode = "[ZARN] Running diagnostic test using loopback through internal leakage path\n";
const std::string kExtMode = "[ZARN] Running diagnostic test using external loopback cable\n";
// Compared literally, spelling included, so a change of wording in the program has to be made here
// as well.
const std::string kAttnLine = "[ZARN] Running attentuator diagnostic instead of standard test.\n";
const std::string kAttnRefused =
    kWarn + "Running attentuation verify without using internal loopback unsupported." + kReset;
// Printed at the default level although it carries the debug tag. One -v replaces it with tone
// lines, as the two quick rows show.
const std::string kQuick = kDebug + "Bypassing most frequency sweep points" + kReset;
// Ends before the measured level, which differs with the noise.
const std::string kToneLine = kDebug + "Tone level at freq 1000000000.00 for channel 0: ";
const std::string kModLine = kDebug + "Current RF MOD status value 0x56";
const std::string kDiag = kWarn + "Full diagnostic mode is unsupported." + kReset;
const std::string kDiagSkip = kWarn + "full diagonistic settings sweep being skipped" + kReset;
// Needs -d, -f and external loopback together. With another loopback the same options give
// kOtherFilter.
const std::string kExtFilter =
    kWarn + "Bypassing filters for external loopback test (currently unsupported)" + kReset;
const std::string kOtherFilter =
    kWarn + "Attempting to bypass filter is not supported for non-external loopback" + kReset;
// Comes from -f with external loopback whether or not -d is given, unlike kExtFilter.
const std::string kPointFilter =
    kWarn + "Bypassing filter for external loopback not supported. Ignoring option." + kReset;

// Options act from left to right and the first that ends the run decides: -V before a bad -l gives
// 0, the reverse order gives 255. Repeated -c or -l keep the last value, and a channel that is not
// a number counts as 0. Statuses differ by cause: 255 for a bad value, 1 for an option the parser
// rejects, 161 for an attenuator check without internal loopback. zarn_bb_check takes -a without a
// message but rejects --attn by name.
INSTANTIATE_TEST_SUITE_P(
    Options, ExitStatus,
    ::testing::Values(
        StatusCase{"bad_loop_upper_case", kRfBist, {"-l", "LMS"}, 255,
                   {kWarn + "Unsupported loopback type LMS" + kReset}, {kLmsMode}, false},
        StatusCase{"bad_loop_prefix", kBbCheck, {"--loop=intern"}, 255,
                   {kWarn + "Unsupported loopback type intern" + kReset}, {}, false},
        StatusCase{"channel_2", kRfBist, {"-c", "2"}, 255, {kWarn + "Unsupported channel number 2" + kReset}, {},
                   false},
        StatusCase{"channel_minus_1", kBbCheck, {"--channel", "-1"}, 255,
                   {kWarn + "Unsupported channel number -1" + kReset}, {}, false},
        StatusCase{"version_then_bad_loop", kRfBist, {"-V", "-l", "bogus"}, 0, {"[ZARN] Working Copy Rev: "},
                   {"Unsupported"}, false},
        StatusCase{"bad_loop_then_version", kRfBist, {"-l", "bogus", "-V"}, 255,
                   {"Unsupported loopback type bogus"}, {"Working Copy"}, false},
        StatusCase{"help_stops_parsing", kRfBist, {"-h", "--no-such-option"}, 0, {}, {"unrecognized"}, false},
        StatusCase{"unknown_long_option", kRfBist, {"--no-such-option"}, 1, {"unrecognized option"}, {kLmsMode},
                   false},
        StatusCase{"unknown_short_option", kRfBist, {"-x"}, 1, {"invalid option"}, {}, false},
        StatusCase{"missing_argument", kRfBist, {"-o"}, 1, {"requires an argument"}, {}, false},
        StatusCase{"bb_attn_short_is_silent", kBbCheck, {"-a"}, 1, {}, {"<warn>", "unrecognized", kLmsMode}, false},
        StatusCase{"bb_attn_long_is_unknown", kBbCheck, {"--attn"}, 1, {"unrecognized option '--attn'"}, {},
                   false},
        StatusCase{"attn_without_internal_loop", kRfBist, {"-a"}, 161, {kLmsMode + kAttnLine + kAttnRefused}, {},
                   false},
        StatusCase{"attn_with_external_loop", kRfBist, {"-l", "external", "--attn"}, 161,
                   {kExtMode + kAttnLine + kAttnRefused}, {}, false},
        StatusCase{"channel_text_reads_as_0", kRfBist, {"-c", "abc"}, 0,
                   {kNotice + "Skipping channel 1" + kReset}, {"Skipping channel 0"}, true},
        StatusCase{"later_channel_wins", kRfBist, {"-c", "0", "-c", "1"}, 0,
                   {kNotice + "Skipping channel 0" + kReset}, {"Skipping channel 1"}, true},
        StatusCase{"later_loop_wins", kBbCheck, {"-l", "external", "-l", "internal"}, 0,
                   {kIntMode, "int group"}, {kExtMode}, true},
        StatusCase{"quick_notice_at_default_level", kRfBist, {"-q"}, 0, {kQuick}, {kDebug + "Tone"}, true},
        StatusCase{"quick_with_one_v", kRfBist, {"-q", "-v"}, 0,
                   {kDebug + "Tone level at freq 1500000000.00 for channel 0: "}, {kQuick, kModLine}, true},
        StatusCase{"one_v_tone_lines_only", kRfBist, {"--verbose"}, 0, {kToneLine}, {kModLine}, true},
        StatusCase{"two_v_status_lines", kRfBist, {"-v", "-v"}, 0, {kToneLine, kModLine}, {}, true},
        StatusCase{"vvv_together", kRfBist, {"-vvv"}, 0, {kToneLine, kModLine}, {}, true},
        StatusCase{"default_level_no_debug", kRfBist, {}, 0, {kLmsMode, "lms group"}, {"<dbg>", "<warn>"}, true},
        StatusCase{"diag_filter_external", kRfBist, {"-d", "-f", "-l", "external"}, 0,
                   {kDiag + kExtFilter, kDiagSkip, kPointFilter}, {kOtherFilter}, true},
        StatusCase{"diag_filter_lms", kBbCheck, {"-d", "-f"}, 0, {kDiag + kOtherFilter, kDiagSkip},
                   {kExtFilter, kPointFilter}, true},
        StatusCase{"filter_external_without_diag", kRfBist, {"-f", "-l", "external"}, 0, {kPointFilter},
                   {kDiag, kExtFilter}, true}),
    [](const ::testing::TestParamInfo<StatusCase> &info) { return std::string(info.param.name); });

TEST(Help, ExactScreenOnStandardOutput)
{
    // The two programs differ only in their name and in whether the --attn line is listed.
    for (const auto &[prog, withAttn] : {std::pair{kRfBist, true}, std::pair{kBbCheck, false}}) {
        for (const char *opt : {"-h", "--help"}) {
            // The bad -l after the help option must never be looked at, and the -v before it must
            // not change the screen.
            RunResult r = zarn_test::run_program({prog, "-v", opt, "-l", "bogus"});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, helpText(prog, withAttn)) << prog << " " << opt;
            EXPECT_EQ(r.err.find("Unsupported"), std::string::npos);
        }
    }
}

TEST(Version, BlockAfterBanner)
{
    RunResult r = zarn_test::run_program({kBbCheck, "--version"});
    EXPECT_EQ(r.status, 0);
    // Version information goes to standard error, unlike the help screen.
    EXPECT_EQ(r.out, "");
    // banner, then the block: the tag alone on its first line, the two
    // revision lines and the date with its colon lined up.
    std::istringstream in(r.err);
    std::vector<std::string> l;
    for (std::string s; std::getline(in, s);)
        l.push_back(s);
    // Must stop the test when it fails, since the lines below index up to l[5].
    ASSERT_EQ(l.size(), 6u) << r.err;
    EXPECT_EQ(l[0].rfind(banner(kBbCheck), 0), 0u);
    EXPECT_EQ(l[1], "[ZARN] ");
    // Skipping the 7 characters of "[ZARN] " leaves the program name and revision, which the block
    // repeats without the tag.
    EXPECT_EQ(l[2], l[0].substr(7));
    EXPECT_EQ(l[3].rfind("[ZARN] Working Copy Rev: ", 0), 0u);
    // "[ZARN] Working Copy Rev: " is 25 characters long, so the rest is the revision. Both lines
    // must show the same one.
    EXPECT_EQ(l[4], "[ZARN] Last Changed Rev: " + l[3].substr(25));
    EXPECT_EQ(l[5].rfind("[ZARN] Last Changed    : ", 0), 0u);
    // The date line ends in a blank, which is part of the expected output.
    EXPECT_EQ(l[5].back(), ' ');
}

// Which configuration file a run reads, through the unit's own /etc.
class DefaultConfigPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_UNIT();
        // The two default files differ in the group name. The program prints that name when it
        // starts a group, which reveals the file it read.
        json plain = smallConfig();
        plain["LB_INT"][0]["NAME"] = "from bist_config";
        unit.write_file("etc/bist_config.json", plain.dump());
        json attn = smallConfig();
        // With this key present an attenuator run cannot end on a missing ATTN_THRESH, so the
        // group count is what stops it.
        attn["ATTN_THRESH"] = 1.0;
        attn["LB_INT"][0]["NAME"] = "from bist_attn_config";
        unit.write_file("etc/bist_attn_config.json", attn.dump());
    }
    // Adds no -C, so the program has to fall back on its default path inside the unit.
    RunResult run(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{kRfBist};
        argv.insert(argv.end(), args.begin(), args.end());
        return unit.run(argv, radioEnv());
    }
    // GoogleTest builds a new fixture for each test, so a file removed in one test is there again
    // in the next.
    zarn_test::SimulatedUnit unit;
};

TEST_F(DefaultConfigPath, PlainRunReadsBistConfig)
{
    RunResult r = run({"-l", "internal"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("new set of gains: from bist_config\n"), std::string::npos) << r.err;
}

TEST_F(DefaultConfigPath, AttnRunReadsAttnConfigUnlessGivenOne)
{
    // Both files hold a single group: the run reaches the attenuator check,
    // which refuses a section that cannot form its three blocks.
    RunResult r = run({"-a", "-l", "internal"});
    // The group is measured first and its name printed. Only then does the check refuse, which
    // ends the run with status 8.
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_NE(r.err.find("new set of gains: from bist_attn_config\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kErr + "Self-test stopped by an error: attenuator check needs 12 measured groups, "
                                "the test section has 1" + kReset),
              std::string::npos)
        << r.err;

    TempDir tmp;
    json other = smallConfig();
    // The path is given before -a, so the run also shows that a later -a does not put the default
    // attenuator file back. Only the group name matters here; the run's status is not checked.
    other["LB_INT"][0]["NAME"] = "from -C";
    const std::string path = tmp.write("other.json", other);
    // The fixture's /etc hides nothing else: a temp file outside it is
    // still reachable by absolute path.
    r = run({"-C", path, "-a", "-l", "internal"});
    EXPECT_NE(r.err.find("new set of gains: from -C\n"), std::string::npos) << r.err;
}

TEST_F(DefaultConfigPath, MissingDefaultFileEndsInOrder)
{
    // The attenuator file stays in place, and a plain run must not use it as a substitute.
    unit.remove("etc/bist_config.json");
    TempDir tmp;
    const std::string trace = tmp.file("trace");
    RunResult r = unit.run({kBbCheck}, radioEnv({{"VELA_SIM_TRACE", trace}}));
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find(kErr + "Self-test stopped by an error: bad conf file" + kReset), std::string::npos)
        << r.err;
    // The radio is already open when the configuration is read, so even this early error has to
    // release it.
    EXPECT_EQ(Trace::load(trace).restoredAndReleased(), "");
}

} // namespace
