// Black-box tests of zarn_sim on a simulated unit: the real binary writes the
// SIM command register of a fake "uio_vela020" block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "console_expect.h"
#include "unit_fixture.h"

namespace {

using zarn_test::RunResult;
using zarn_test::SimulatedUnit;

// Offset of the command register inside the block. The expected lines built by write_line() and
// read_line() spell the same offset out as text, so a change here has to be made there as well.
constexpr uint32_t kSimReg = 0x144;

const std::string kBin = ZARN_SIM_BIN;

std::string banner()
{
    return zarn_test::expected_banner(kBin);
}

std::string version_block()
{
    return zarn_test::expected_version_block(kBin);
}

// The parentheses matter: with braces the string would be built from a list of two characters, 80
// and '=', instead of 80 equal signs.
const std::string kRule(80, '=');

// Expected on stdout, unlike the version block, which the tests look for on stderr.
std::string help_screen()
{
    return kRule + "\n" +
           "usage: " + kBin + " [options]\n"
           "  options:\n"
           "    -h, --help            : show this help dialog\n"
           "    -o, --on              : Enable the SIM module\n"
           "    -f, --off             : Disable the SIM\n"
           "    -r, --read            : read SIM registers\n"
           "    -w, --write DATA      : write SIM command register\n"
           "    -V, --version         : show version info\n" +
           kRule + "\n";
}

// The newline comes before the colour reset, so consecutive errors join as newline, reset, next
// colour code.
const std::string kMapErr = "\x1b[31m<err> Failed to map uio\n\x1b[0m";

// Write reports are expected on stdout without a tag, read reports on stderr with one. The value
// is passed as printed, with 0x and eight digits.
std::string write_line(const char *value) { return std::string("write 0x00000144 = ") + value + "\n"; }
std::string read_line(const char *value) { return std::string("[ZARN] read 0x00000144 = ") + value + "\n"; }

class SimTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_UNIT();
        unit_.add_uio(0, "uio_vela020\n");
    }

    // Takes the arguments by value because the program path is inserted in front; the const case
    // tables stay usable for further checks.
    RunResult sim(std::vector<std::string> args)
    {
        args.insert(args.begin(), kBin);
        return unit_.run(args);
    }

    SimulatedUnit unit_;
};

TEST_F(SimTool, OnThenReadShowsTheWordJustWritten)
{
    // The preset bits tell a full overwrite from a bit set: or-ing the enable bit into 5 would
    // read back as 0x80000005.
    unit_.set_reg(0, kSimReg, 0x00000005);
    RunResult r = sim({"-o", "-r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, write_line("0x80000000"));
    EXPECT_EQ(r.err, banner() + read_line("0x80000000"));
    EXPECT_EQ(unit_.reg(0, kSimReg), 0x80000000u);
}

TEST_F(SimTool, ActionsRunInCommandLineOrder)
{
    unit_.set_reg(0, kSimReg, 0x12345678);
    // The two streams are captured apart, so order is proved through the values: each read has to
    // show what the write before it left, starting from the preset word.
    RunResult r = sim({"-r", "--on", "-r", "-w", "abc", "--read", "--off", "-r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, write_line("0x80000000") + write_line("0x00000abc") + write_line("0x00000000"));
    EXPECT_EQ(r.err, banner() + read_line("0x12345678") + read_line("0x80000000") +
                         read_line("0x00000abc") + read_line("0x00000000"));
    EXPECT_EQ(unit_.reg(0, kSimReg), 0u);
    // Only the command register is touched.
    EXPECT_EQ(unit_.reg(0, 0x140), 0u);
    EXPECT_EQ(unit_.reg(0, 0x148), 0u);
}

// The argument is read the way the unit's strtoul(..., 16) reads it, with a
// 32-bit unsigned long.
TEST_F(SimTool, WriteArgumentIsReadAsBase16)
{
    struct Case {
        std::vector<std::string> args;
        uint32_t word;
    };
    // Parsing stops at the first character that is no hex digit, so "12g4" gives 0x12 and "0xg"
    // gives 0. A minus negates modulo 2^32: -ffffffff becomes 1. Overflow saturates before any
    // negation, so both 100000000 and -100000000 give 0xffffffff, while leading zeros do not count
    // towards it.
    const Case cases[] = {
        {{"-w", "1234"}, 0x1234},
        {{"--write", "1234"}, 0x1234},
        {{"--write=1234"}, 0x1234},
        {{"-w0x10"}, 0x10},
        {{"-w", "zz"}, 0},
        {{"-w", "0X7fFf"}, 0x7fff},
        {{"-w", "  \t+ff"}, 0xff},
        {{"-w", "12g4"}, 0x12},
        {{"-w", "0x"}, 0},
        {{"-w", "0xg"}, 0},
        {{"-w", "-1"}, 0xffffffff},
        {{"-w", "-ffffffff"}, 0x1},
        {{"-w", "ffffffff"}, 0xffffffff},
        {{"-w", "100000000"}, 0xffffffff},
        {{"-w", "-100000000"}, 0xffffffff},
        {{"-w", "0000000000000000012"}, 0x12},
        {{"-w", ""}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        // No case expects this word, so a result of 0 shows that a write really took place.
        unit_.set_reg(0, kSimReg, 0xdeadbeef);
        RunResult r = sim(c.args);
        char expect[64];
        std::snprintf(expect, sizeof(expect), "write 0x00000144 = 0x%08x\n", c.word);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expect);
        EXPECT_EQ(r.err, banner());
        EXPECT_EQ(unit_.reg(0, kSimReg), c.word);
    }
}

TEST_F(SimTool, HelpThenVersionGoOnWithTheOptions)
{
    RunResult r = sim({"-h", "-V"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help_screen());
    EXPECT_EQ(r.err, banner() + version_block());

    r = sim({"--version", "--help", "-o"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help_screen() + write_line("0x80000000"));
    EXPECT_EQ(r.err, banner() + version_block());
    EXPECT_EQ(unit_.reg(0, kSimReg), 0x80000000u);
}

TEST_F(SimTool, BadOptionStopsAtOnceWithStatus1)
{
    struct Case {
        std::vector<std::string> args;
        std::string diagnostic;
        std::string out;
    };
    // Options ahead of the bad one have already taken effect; those after it must not run.
    const Case cases[] = {
        {{"-x", "-o"}, "invalid option -- 'x'", ""},
        {{"--bogus", "-o"}, "unrecognized option '--bogus'", ""},
        {{"-o", "-s"}, "invalid option -- 's'", write_line("0x80000000")},
        {{"-o", "-w"}, "option requires an argument -- 'w'", write_line("0x80000000")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        unit_.set_reg(0, kSimReg, 0x11);
        RunResult r = sim(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        // rfind() from position 0 is a prefix test: the banner must come first, and the diagnostic
        // may stand anywhere in the stream.
        EXPECT_EQ(r.err.rfind(banner(), 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.diagnostic), std::string::npos) << r.err;
        // Empty expected output means that -o never ran, so the preset 0x11 must survive.
        EXPECT_EQ(unit_.reg(0, kSimReg), c.out.empty() ? 0x11u : 0x80000000u);
    }
}

TEST_F(SimTool, MissingBlockSkipsEachActionButExitsZero)
{
    unit_.remove("sys/class/uio/uio0");
    // Four actions need the block and give one error each; -V does not and still prints.
    RunResult r = sim({"-o", "-r", "-w", "5", "-f", "-V"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, banner() + kMapErr + kMapErr + kMapErr + kMapErr + version_block());
    EXPECT_EQ(unit_.reg(0, kSimReg), 0u);
}

TEST_F(SimTool, FindsTheBlockByNameAmongOtherDevices)
{
    // uio0 is another block; a name without its final newline is no match.
    unit_.add_uio(0, "uio_rf_mod\n");
    unit_.add_uio(1, "uio_vela020");
    // Number 2 is left out, so the search has to get past a gap to reach this match.
    unit_.add_uio(3, "uio_vela020\n");
    RunResult r = sim({"-w", "cafe"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, write_line("0x0000cafe"));
    EXPECT_EQ(unit_.reg(3, kSimReg), 0xcafeu);
    EXPECT_EQ(unit_.reg(0, kSimReg), 0u);
    EXPECT_EQ(unit_.reg(1, kSimReg), 0u);
}

} // namespace
