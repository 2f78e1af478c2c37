// Command line, help, version and register access of zarn_tool.
#include "tool_fixture.h"

#include <map>

namespace tool_test {
namespace {

// One run of the tool: what both register blocks hold beforehand, the arguments, and the exact
// status, output and register values expected afterwards. An empty "after" map checks nothing, so
// a case that must prove a register was left alone has to list it with its old value, as
// rfmod_write_leaves_main_block does for offset 0x8.
struct RegCase {
    const char *label;
    std::vector<std::string> args;
    std::map<uint32_t, uint32_t> main_preset;   // offset -> value in uio_vela020
    std::map<uint32_t, uint32_t> rfmod_preset;  // offset -> value in uio_rf_mod
    int status;
    // In the table below a write reports on standard output, while a read and a refusal report on
    // standard error. Both streams are compared in full, so text on the wrong one fails the case.
    std::string out;
    std::string err;  // after the banner
    std::map<uint32_t, uint32_t> main_after;
    std::map<uint32_t, uint32_t> rfmod_after;
};

// Lets GoogleTest print a failing case by its label; without it the struct would be shown as raw
// bytes. It has to stay in the namespace of RegCase to be found by argument-dependent lookup.
std::ostream &operator<<(std::ostream &os, const RegCase &c) { return os << c.label; }

class RegisterAccess : public ToolTest, public ::testing::WithParamInterface<RegCase> {};

// Runs one table row from presets to final register values. The checks are EXPECT rather than
// ASSERT, so a wrong status still shows what was printed and stored.
TEST_P(RegisterAccess, PrintsAndStoresExactly)
{
    const RegCase &c = GetParam();
    // The presets must be stored before the tool starts, since it is a separate run that reads the
    // registers as it finds them.
    for (const auto &kv : c.main_preset)
        unit.set_reg(kMainUio, kv.first, kv.second);
    for (const auto &kv : c.rfmod_preset)
        unit.set_reg(kRfModUio, kv.first, kv.second);

    auto r = tool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(after_banner(r.err), c.err);
    // Walks only the listed offsets. The offset is added to the message in decimal, so 0x20 shows
    // up as 32.
    for (const auto &kv : c.main_after)
        EXPECT_EQ(unit.reg(kMainUio, kv.first), kv.second) << "main block offset " << kv.first;
    for (const auto &kv : c.rfmod_after)
        EXPECT_EQ(unit.reg(kRfModUio, kv.first), kv.second) << "rf_mod offset " << kv.first;
}


// Builds the refusal for an offset past the last register, 0x3fc. The offset is pasted in as text
// after "0x", so callers pass all eight digits without a prefix: "00000400" for an argument of
// 400.
std::string beyond(const char *offset)
{
    return kRed + "Register offset 0x" + offset +
           " is beyond the register window (0x00000000..0x000003fc)\n" + kReset;
}

// Numbers are hexadecimal with or without 0x, so "10" is offset 0x10. A masked write merges: old
// 0xa5 keeps 0xa0, data 0x5a under mask 0x0f gives 0x0a, and 0xaa is stored while 0x0000000a is
// printed. Options act in order, so -R or -m counts only before the -r or -w that ends the run.
// Alignment is refused before range: 123456789 has nine digits, saturates to 0xffffffff and is
// reported as unaligned, whereas 0xfffffffc passes that check and is reported as beyond the
// window. Labels become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Tool, RegisterAccess,
    ::testing::Values(
        RegCase{"unmasked_read", {"-r", "10"}, {{0x10, 0xdeadbeef}}, {}, 0, "",
                "[ZARN] read 0x00000010 = 0xdeadbeef\n", {{0x10, 0xdeadbeef}}, {}},
        RegCase{"masked_read", {"-m", "0xff", "-r", "0x10"}, {{0x10, 0xdeadbeef}}, {}, 0, "",
                "[ZARN] (read 0x00000010) & 0x000000ff = 0x000000ef\n", {}, {}},
        RegCase{"mask_ffffffff_is_no_mask", {"-m", "ffffffff", "-r", "10"}, {{0x10, 0x1234}}, {}, 0, "",
                "[ZARN] read 0x00000010 = 0x00001234\n", {}, {}},
        RegCase{"masked_write_keeps_other_bits", {"-m", "0x0f", "-w", "0x20", "0x5a"}, {{0x20, 0xa5}}, {}, 0,
                "(write 0x00000020) & 0x0000000f  = 0x0000000a\n", "", {{0x20, 0xaa}}, {}},
        RegCase{"unmasked_write", {"-w", "20", "5a"}, {{0x20, 0xa5}}, {}, 0,
                "write 0x00000020 = 0x0000005a\n", "", {{0x20, 0x5a}}, {}},
        RegCase{"rfmod_and_mask_before_read", {"-R", "-m", "0xff", "-r", "0x10"}, {{0x10, 0x11111111}},
                {{0x10, 0x12345678}}, 0, "", "[ZARN] (read 0x00000010) & 0x000000ff = 0x00000078\n", {}, {}},
        RegCase{"rfmod_after_read_is_ignored", {"-r", "0x10", "-R"}, {{0x10, 0x11111111}},
                {{0x10, 0x12345678}}, 0, "", "[ZARN] read 0x00000010 = 0x11111111\n", {}, {}},
        RegCase{"rfmod_write_leaves_main_block", {"-R", "-w", "8", "77"}, {{0x8, 0x1}}, {{0x8, 0x2}}, 0,
                "write 0x00000008 = 0x00000077\n", "", {{0x8, 0x1}}, {{0x8, 0x77}}},
        RegCase{"first_action_wins", {"-r", "10", "-w", "20", "5a"}, {{0x10, 0x7}, {0x20, 0xa5}}, {}, 0, "",
                "[ZARN] read 0x00000010 = 0x00000007\n", {{0x20, 0xa5}}, {}},
        RegCase{"long_names_and_prefixes", {"--rf", "--mask=0f", "--wr", "20", "5a"}, {}, {{0x20, 0xa5}}, 0,
                "(write 0x00000020) & 0x0000000f  = 0x0000000a\n", "", {}, {{0x20, 0xaa}}},
        RegCase{"attached_arguments", {"-m0xf0", "-r0x3c"}, {{0x3c, 0xabcd}}, {}, 0, "",
                "[ZARN] (read 0x0000003c) & 0x000000f0 = 0x000000c0\n", {}, {}},
        RegCase{"non_option_words_ignored", {"hello", "-r", "0X1c", "world"}, {{0x1c, 0x5}}, {}, 0, "",
                "[ZARN] read 0x0000001c = 0x00000005\n", {}, {}},
        RegCase{"data_without_digits_is_zero", {"-w", "20", "zz"}, {{0x20, 0xa5}}, {}, 0,
                "write 0x00000020 = 0x00000000\n", "", {{0x20, 0}}, {}},
        RegCase{"last_register_of_window", {"-w", "0x3fc", "7"}, {}, {}, 0,
                "write 0x000003fc = 0x00000007\n", "", {{0x3fc, 7}}, {}},
        RegCase{"read_beyond_window", {"-r", "400"}, {}, {}, 1, "", beyond("00000400"), {}, {}},
        RegCase{"huge_offset_saturates_and_is_refused", {"-r", "123456789"}, {}, {}, 1, "",
                kRed + "Register offset 0xffffffff is not a multiple of 4\n" + kReset, {}, {}},
        RegCase{"aligned_but_far_beyond", {"-r", "0xfffffffc"}, {}, {}, 1, "", beyond("fffffffc"), {}, {}},
        RegCase{"write_beyond_window", {"-w", "0x1000", "1"}, {}, {}, 1, "", beyond("00001000"), {}, {}},
        RegCase{"unaligned_write_refused", {"-w", "0x22", "0x5a"}, {{0x20, 0xa5a5a5a5}}, {}, 1, "",
                kRed + "Register offset 0x00000022 is not a multiple of 4\n" + kReset, {{0x20, 0xa5a5a5a5}}, {}},
        RegCase{"unaligned_read_refused", {"-r", "0x3fd"}, {}, {}, 1, "",
                kRed + "Register offset 0x000003fd is not a multiple of 4\n" + kReset, {}, {}}),
    [](const ::testing::TestParamInfo<RegCase> &info) { return std::string(info.param.label); });

// One run that must end without a register access, either because no action was asked for or
// because the command line was rejected. It needs no register maps, since the test checks one
// fixed register for every case.
struct CliCase {
    const char *label;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // after the banner; the program name is spliced in for "%P"
};

// Same purpose as the operator for RegCase: a failure names the case instead of dumping its bytes.
std::ostream &operator<<(std::ostream &os, const CliCase &c) { return os << c.label; }

class CommandLine : public ToolTest, public ::testing::WithParamInterface<CliCase> {};

// Puts the path of the tool under test where the expected text says "%P", because error and help
// texts begin with or contain the name the program was started by. It works on its own copy, so
// the tables and kHelp stay unchanged.
std::string splice_prog(std::string s)
{
    // Each pass searches from the start again and replaces two characters, which handles several
    // markers in one text. The loop ends only if the inserted path does not itself contain "%P".
    for (std::size_t p; (p = s.find("%P")) != std::string::npos;)
        s.replace(p, 2, ZARN_TOOL_BIN);
    return s;
}

TEST_P(CommandLine, EndsWithStatusAndExactOutput)
{
    const CliCase &c = GetParam();
    // Several cases name offset 20 in an incomplete or overruled action. A non-zero value there
    // makes an unwanted write of zero visible too.
    unit.set_reg(kMainUio, 0x20, 0xa5);
    auto r = tool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(after_banner(r.err), splice_prog(c.err));
    // None of these may touch a register.
    EXPECT_EQ(unit.reg(kMainUio, 0x20), 0xa5u);
}

// Modifiers without an action are a successful run that prints nothing. The error texts are worded
// by getopt_long, not by the tool. A long name may be shortened while it stays unique: "--r" fits
// both --rfmod and --read and is refused, whereas "--rf" is accepted in the register table above.
// --dump ends the run with status 1 and no message, and the empty output of dump_before_read_wins
// shows that the later -r was not carried out.
INSTANTIATE_TEST_SUITE_P(
    Tool, CommandLine,
    ::testing::Values(
        CliCase{"no_options", {}, 0, "", ""},
        CliCase{"only_rfmod_and_mask", {"-R", "-m", "1"}, 0, "", ""},
        CliCase{"status_has_no_long_form", {"--status"}, 1, "", "%P: unrecognized option '--status'\n"},
        CliCase{"dump_ends_silently", {"--dump"}, 1, "", ""},
        CliCase{"dump_before_read_wins", {"--dump", "-r", "20"}, 1, "", ""},
        CliCase{"no_short_d", {"-d"}, 1, "", "%P: invalid option -- 'd'\n"},
        CliCase{"write_without_data", {"-w", "20"}, 1, "", "%P: option requires an argument -- 'w'\n"},
        CliCase{"long_write_without_data", {"--write", "20"}, 1, "", "%P: option '--write' requires an argument\n"},
        CliCase{"read_without_addr", {"-r"}, 1, "", "%P: option requires an argument -- 'r'\n"},
        CliCase{"webserver_needs_endpoint", {"-W"}, 1, "", "%P: option requires an argument -- 'W'\n"},
        CliCase{"long_webserver_needs_endpoint", {"--webserver"}, 1, "",
                "%P: option '--webserver' requires an argument\n"},
        CliCase{"ambiguous_prefix", {"--r", "10"}, 1, "",
                "%P: option '--r' is ambiguous; possibilities: '--rfmod' '--read'\n"}),
    [](const ::testing::TestParamInfo<CliCase> &info) { return std::string(info.param.label); });

// The complete help text, compared byte for byte after splice_prog has filled in "%P". Any change
// to an option's help line or its column spacing has to be repeated here.
const char kHelp[] =
    "================================================================================\n"
    "usage: %P [options]\n"
    "  options:\n"
    "    -h, --help            : show this help dialog\n"
    "    -b, --blink           : blink rapidly to identify device\n"
    "    -s, --status          : dump vela links and device status\n"
    "    -j, --json            : dump vela links and device status in json\n"
    "    -d, --dump <ethno>    : dump SFF-8742 raw hex\n"
    "    -R, --rfmod           : change access to RFMOD register\n"
    "    -r, --read ADDR       : read FPGA register (dfl=top, -R=rfmod)\n"
    "    -w, --write ADDR DATA : write FPGA register(dfl=top, -R=rfmod)\n"
    "    -m, --mask BITMASK    : masks reads and writes with BITMASK\n"
    "    -V, --version         : show version info\n"
    "    -o, --osc  0/1        : Enable/disable oscillator\n"
    "    -z, --ztemp           : get the temperature of the zynq\n"
    "    -t, --temps           : get all temperature sensors\n"
    "================================================================================\n";

// The arguments after the help option are chosen to leave a trace if they were parsed: --bogus
// would give status 1 and a message, and the write would change register 0x20.
TEST_F(ToolTest, HelpIsExactAndEndsTheRun)
{
    // "--he" is a unique prefix of --help, so it must behave like the full name.
    for (const char *opt : {"-h", "--help", "--he"}) {
        // Whatever follows the help option is never looked at.
        auto r = tool({opt, "--bogus", "-w", "20", "5a"});
        EXPECT_EQ(r.status, 0) << opt;
        EXPECT_EQ(r.out, splice_prog(kHelp)) << opt;
        EXPECT_EQ(after_banner(r.err), "") << opt;
    }
    // Nothing was preset here, so the register must still read 0; an executed write would have
    // left 0x5a.
    EXPECT_EQ(unit.reg(kMainUio, 0x20), 0u);
}

// The revision details depend on the build, so only the fixed parts of the block are checked, not
// the whole text as for the help.
TEST_F(ToolTest, VersionBlockGoesToStandardErrorAndEndsTheRun)
{
    auto r = tool({"-V", "--bogus"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    std::string rest = after_banner(r.err);
    // The block opens with a tag line that is otherwise empty, then the program path and the
    // letter before the revision. The comparison stops there because what follows varies.
    std::string first = std::string("[ZARN] \n") + ZARN_TOOL_BIN + " r";
    ASSERT_EQ(rest.compare(0, first.size(), first), 0) << rest;
    // The leading newline ties each label to the start of a line. The searches are independent, so
    // the order of the three lines is not checked.
    EXPECT_NE(rest.find("\n[ZARN] Working Copy Rev: "), std::string::npos) << rest;
    EXPECT_NE(rest.find("\n[ZARN] Last Changed Rev: "), std::string::npos) << rest;
    EXPECT_NE(rest.find("\n[ZARN] Last Changed    : "), std::string::npos) << rest;

    // An unknown option before -V ends the run first.
    EXPECT_EQ(tool({"--bogus", "-V"}).status, 1);
}

TEST_F(ToolTest, MissingRegisterBlockFailsWithoutTouchingAnything)
{
    // uio1 is the block that -R selects. With it gone both a read and a write must fail, and the
    // empty standard output shows that no write was reported.
    unit.remove("sys/class/uio/uio1");
    const std::string failed = kRed + "Failed to map uio\n" + kReset;
    // The element type is spelled out because nested braces alone give the loop nothing to deduce
    // it from.
    for (auto args : std::vector<std::vector<std::string>>{{"-R", "-r", "10"}, {"-R", "-w", "20", "1"}}) {
        auto r = tool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(after_banner(r.err), failed);
    }
    // A block whose name file has no final newline is not that block.
    unit.write_file("sys/class/uio/uio0/name", "uio_vela020");
    // uio0 still exists at this point, so the failure comes from its name alone.
    auto r = tool({"-r", "10"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_banner(r.err), failed);
}

} // namespace
} // namespace tool_test
