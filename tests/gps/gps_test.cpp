// Black-box tests of zarn_gps on a simulated unit: the real binary runs with
// the fake SPI node preloaded (a scripted SE873 that logs every transfer)
// and a fake "uio_vela020" block for the power register.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "console_expect.h"
#include "unit_fixture.h"

namespace {

using zarn_test::Env;
using zarn_test::RunResult;
using zarn_test::SimulatedUnit;

// Runs the GPS tool, or a small probe of its transport, as a child process and compares exit
// status, standard output, standard error, bus log and power register with expected values. The
// fixture's run() prepares the environment and drops the previous bus log, so log() describes the
// latest run only. The helpers above the fixture build the expected text and transfer records, and
// the tests join them in the order in which the program must act. The environment scripts what the
// bus answers and which requests or transfers fail; where no answer is scripted, filler bytes a7
// and b4 come back in turn. The last test looks at the binary's symbol table instead of running
// it.
constexpr uint32_t kPowerReg = 0x140;

const std::string kBin = ZARN_GPS_BIN;
const std::string kProbe = SE873_PROBE_BIN;

// Goes to standard error after the banner once all set-up requests have passed; a refused step
// replaces it with an error line. The 10000 Hz is the node's configured maximum, while idle reads
// ask for 100000 Hz in their own transfer records.
const std::string kSetupLine = "[ZARN] SPI mode 01, 8 bits (msb first) per word, 10000 Hz max\n";
// The colour reset comes after the newline, so the text that follows in an expected string starts
// right behind the escape sequence.
const std::string kMapErr = "\x1b[31m<err> Failed to map uio\n\x1b[0m";
// The power lines go to standard output, unlike the banner, bus and debug text, so the tests can
// check them apart from the rest.
const std::string kOnLine = "write 0x00000140 = 0x80000000\n";
const std::string kOffLine = "write 0x00000140 = 0x00000000\n";
const std::string kRule(80, '=');

std::string banner(const std::string &prog = kBin)
{
    return zarn_test::expected_banner(prog);
}

std::string version_block()
{
    return zarn_test::expected_version_block(kBin);
}

std::string help_screen()
{
    return kRule + "\n" +
           "usage: " + kBin + " [options]\n"
           "  options:\n"
           "    -h, --help            : show this help dialog\n"
           "    -o, --on              : Enable the GPS module\n"
           "    -f, --off             : Disable the GPS module\n"
           "    -r, --read            : read GPS SPI bus\n"
           "    -w, --write DATA DATA : write GPS command\n"
           "    -s, --string DATA     : write GPS command in string format\n"
           "    -V, --version         : show version info\n"
           "    -i, --fix             : get a GPS fix\n" +
           kRule + "\n";
}

// A literal that may hold zero bytes, whole.
template <std::size_t N>
std::string bytes(const char (&text)[N])
{
    // N counts the literal's terminating zero, hence N - 1. Building the string from a plain
    // pointer would stop at the first zero byte and cut expectations such as "$ \0 \n" short.
    return std::string(text, N - 1);
}

std::string dbg(const std::string &text) { return "\x1b[36m<dbg> " + text + "\n\x1b[0m"; }

std::string to_hex(const std::string &bytes)
{
    std::string out;
    // Room for two hex digits and the terminating zero that snprintf adds.
    char b[3];
    // The unsigned type matters where char is signed: 0xa7 would otherwise be widened to a
    // negative int and print as ffffffa7, which the three-byte buffer would cut to "ff".
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof(b), "%02x", c);
        out += b;
    }
    return out;
}

// Transfer records as the fake node logs them.
std::string pair_xfer(const std::string &tx, const std::string &rx)
{
    // A two-byte write is a single transfer with cs_change=1 at 10000 Hz; those two fields tell it
    // from an idle read, which also has len=2.
    return "xfer len=2 speed=10000 bits=8 delay=0 cs_change=1 other=0 tx=" + tx + " rx=" + rx;
}
// Sentences travel as one-byte transfers, so the received byte in each record belongs to the byte
// sent in the same record.
std::string byte_xfer(unsigned char tx, unsigned char rx)
{
    return "xfer len=1 speed=10000 bits=8 delay=0 cs_change=0 other=0 tx=" +
           to_hex(std::string(1, static_cast<char>(tx))) + " rx=" + to_hex(std::string(1, static_cast<char>(rx)));
}
// An idle read clocks out two zero bytes to fetch two. With an empty rx the result is the common
// start of such records, which the fix test uses as a prefix.
std::string idle_xfer(const std::string &rx)
{
    return "xfer len=2 speed=100000 bits=8 delay=0 cs_change=0 other=0 tx=0000 rx=" + rx;
}

using Lines = std::vector<std::string>;

// The order is part of the expectation: RefusedSetupStepIsReportedAndTheToolGoesOn takes the first
// entries by count. Mode, bit order and word size are logged in hex, so 16 bits appear as 10, but
// the speed is decimal.
const Lines kSetupLog = {
    "open", "WR_MODE 01", "RD_MODE 01", "RD_LSB_FIRST 00", "RD_BITS_PER_WORD 08", "WR_MAX_SPEED_HZ 10000",
};

// The set-up's requests, then the given lines.
Lines after_setup(const Lines &tail)
{
    Lines all = kSetupLog;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

class GpsTool : public ::testing::Test {
protected:
    // The block gets the number 0 that the tests pass to reg() and set_reg().
    void SetUp() override
    {
        ZARN_REQUIRE_UNIT();
        unit_.add_uio(0, "uio_vela020\n");
    }

    RunResult run(const std::string &bin, std::vector<std::string> args, const Env &extra = {})
    {
        // Without this, a run that never opens the node would leave the previous run's lines for
        // log() to find.
        unit_.remove("spi.log");
        Env env = {
            {"LD_PRELOAD", ZARN_FAKEBUS_PRELOAD},
            {"ASAN_OPTIONS", "verify_asan_link_order=0"},
            {"FAKEBUS_SPI_LOG", unit_.path("spi.log")},
        };
        // Applied after the defaults, so a test's own value wins when both set the same variable.
        for (const auto &kv : extra)
            env[kv.first] = kv.second;
        args.insert(args.begin(), bin);
        return unit_.run(args, env);
    }

    RunResult gps(std::vector<std::string> args, const Env &extra = {}) { return run(kBin, std::move(args), extra); }

    std::vector<std::string> log() const
    {
        std::vector<std::string> lines;
        std::istringstream in(unit_.read_file("spi.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Counts attempts, not successes: a failed transfer is logged with the same "xfer" start and
    // is included.
    std::size_t count_xfers() const
    {
        std::size_t n = 0;
        for (const std::string &l : log())
            n += l.rfind("xfer", 0) == 0;
        return n;
    }

    SimulatedUnit unit_;
};

// ---- power register ----------------------------------------------------------

TEST_F(GpsTool, OnAndOffWriteThePowerRegisterInOrder)
{
    // A non-zero start value shows that the whole word is written: if the tool only set the top
    // bit, the result would be 0x80000005.
    unit_.set_reg(0, kPowerReg, 0x5);
    RunResult r = gps({"-o"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kOnLine);
    EXPECT_EQ(r.err, banner() + kSetupLine);
    EXPECT_EQ(unit_.reg(0, kPowerReg), 0x80000000u);
    // The next register must stay untouched.
    EXPECT_EQ(unit_.reg(0, 0x144), 0u);

    // Both options in one run are carried out from left to right, so two lines are printed and the
    // register ends at 0.
    r = gps({"-o", "--off"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kOnLine + kOffLine);
    EXPECT_EQ(unit_.reg(0, kPowerReg), 0u);
    // The bus is opened once at start, set up, and closed at the end.
    EXPECT_EQ(log(), (after_setup({"close"})));
}

TEST_F(GpsTool, MissingBlockSkipsPowerActionsOnly)
{
    // Removing the sysfs entry makes the lookup fail for -o and -f, which gives one error line
    // each. The read between them still reaches the bus, and the status stays 0.
    unit_.remove("sys/class/uio/uio0");
    RunResult r = gps({"-o", "-r", "-f"}, {{"FAKEBUS_SPI_RX", "2447"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, banner() + kSetupLine + kMapErr + "[ZARN] GPS read 24 47  $ G \n" + kMapErr);
    EXPECT_EQ(unit_.reg(0, kPowerReg), 0u);
}

// ---- bus set-up --------------------------------------------------------------

TEST_F(GpsTool, MissingNodeEndsBeforeAnyOption)
{
    // The start value would be overwritten if -o were carried out. Opening the bus comes before
    // option handling, so even -h and -V print nothing beyond the banner.
    unit_.set_reg(0, kPowerReg, 0x1234);
    RunResult r = gps({"-h", "-o", "-V", "-w", "24", "41"}, {{"FAKEBUS_SPI_ABSENT", "1"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, banner() + "\x1b[31m<err> Failed to open the bus: CODE -1\n\x1b[0m");
    EXPECT_EQ(unit_.reg(0, kPowerReg), 0x1234u);
    EXPECT_TRUE(log().empty());
}

TEST_F(GpsTool, RefusedSetupStepIsReportedAndTheToolGoesOn)
{
    struct Case {
        const char *request;
        const char *prefix;
        // Counts the leading entries of kSetupLog, "open" included. For RD_MODE it is 2: "open"
        // and "WR_MODE 01" are logged, then the refusal, and the remaining set-up requests are not
        // made.
        std::size_t log_before;  // set-up lines logged before the refusal
    };
    const Case cases[] = {
        {"WR_MODE", "SPI rd_mode", 1},
        {"RD_MODE", "SPI rd_mode", 2},
        {"RD_LSB_FIRST", "SPI rd_lsb_fist", 3},
        {"RD_BITS_PER_WORD", "SPI bits_per_word", 4},
        {"WR_MAX_SPEED_HZ", "SPI max_speed_hz", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        RunResult r = gps({"-w", "24", "41", "-o"}, {{"FAKEBUS_SPI_REFUSE", c.request}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kOnLine);
        // The set-up line is missing here because the refusal ends the set-up, yet the write and
        // the power option that follow are still carried out.
        EXPECT_EQ(r.err, banner() + c.prefix + ": Invalid argument\n" + dbg("telitse873_write(24, 41)") +
                             dbg("__telitse873_write tx: 24 41 rx:a7 b4") + "[ZARN] GPS write 24 41 $ A \n");
        Lines expect(kSetupLog.begin(), kSetupLog.begin() + static_cast<long>(c.log_before));
        expect.push_back(std::string(c.request) + " refused");
        expect.push_back(pair_xfer("2441", "a7b4"));
        expect.push_back("close");
        EXPECT_EQ(log(), expect);
    }
}

TEST_F(GpsTool, SetupLineShowsWhatTheNodeReports)
{
    // The tool reports the values read back from the node rather than fixed ones. The log shows
    // the 16 as hex 10.
    RunResult r = gps({}, {{"FAKEBUS_SPI_LSB_FIRST", "1"}, {"FAKEBUS_SPI_BITS", "16"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, banner() + "[ZARN] SPI mode 01, 16 bits (lsb first) per word, 10000 Hz max\n");
    EXPECT_EQ(log(), (Lines{"open", "WR_MODE 01", "RD_MODE 01", "RD_LSB_FIRST 01", "RD_BITS_PER_WORD 10",
                            "WR_MAX_SPEED_HZ 10000", "close"}));
}

// ---- help, version, unknown options -----------------------------------------------

TEST_F(GpsTool, HelpGoesOnWithTheOptions)
{
    RunResult r = gps({"--help", "-f"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help_screen() + kOffLine);
    EXPECT_EQ(r.err, banner() + kSetupLine);
}

TEST_F(GpsTool, VersionQueriesTheModuleAndGoesOn)
{
    // The module's answer arrives while the query goes out.
    RunResult r = gps({"-V", "-o"}, {{"FAKEBUS_SPI_RX", to_hex("SE873 v3.1")}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kOnLine);
    // The framed query is 13 bytes long, so the 10 scripted bytes are followed by 3 fillers. The
    // version line keeps only as many bytes as the query body PSRF123 has, 7, which gives "SE873
    // v".
    const std::string got = "SE873 v3.1\xa7\xb4\xa7";
    EXPECT_EQ(r.err, banner() + kSetupLine + version_block() +
                         dbg("telitse873_write_string($PSRF123*27\r\n)") +
                         dbg("__telitse873_write_string($PSRF123*27\r\n)") + dbg("140(" + got + ")") +
                         dbg("142(" + got + ")") + "[ZARN] GPS Version     : SE873 v \n");
    EXPECT_EQ(unit_.reg(0, kPowerReg), 0x80000000u);
    // A sentence sets the SPI mode again before its first byte, so a second WR_MODE follows the
    // set-up's own.
    Lines expect = after_setup({"WR_MODE 01"});
    const std::string sent = "$PSRF123*27\r\n";
    for (std::size_t i = 0; i < sent.size(); ++i)
        expect.push_back(byte_xfer(static_cast<unsigned char>(sent[i]), static_cast<unsigned char>(got[i])));
    expect.push_back("close");
    EXPECT_EQ(log(), expect);
}

TEST_F(GpsTool, HelpAndVersionTogether)
{
    RunResult r = gps({"-V", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help_screen());
    // Position 0 means that standard error starts with this text. The debug lines after it are
    // left open, and only the version line is looked for further on.
    EXPECT_EQ(r.err.find(banner() + kSetupLine + version_block()), 0u) << r.err;
    EXPECT_NE(r.err.find("[ZARN] GPS Version     : \xa7\xb4\xa7\xb4\xa7\xb4\xa7 \n"), std::string::npos);
}

TEST_F(GpsTool, UnknownOptionEndsWithStatus1)
{
    // The bad option sits between two good ones: -o has already taken effect, -f is never reached,
    // so the register stays on. The node is still closed on this exit.
    RunResult r = gps({"-o", "-x", "-f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kOnLine);
    EXPECT_NE(r.err.find("invalid option -- 'x'"), std::string::npos) << r.err;
    EXPECT_EQ(unit_.reg(0, kPowerReg), 0x80000000u);
    EXPECT_EQ(log().back(), "close");
}

// ---- two-byte writes --------------------------------------------------------------

TEST_F(GpsTool, WriteSendsTheLowBytesOfTwoBase16Values)
{
    struct Case {
        std::vector<std::string> args;
        std::string tx;
        std::string line;
    };
    // The low byte goes to the bus while the report line shows the whole value: 1ff is sent as ff
    // but printed as 1ff. Input is read in base 16 with an optional sign, so -1 becomes ffffffff
    // and is sent as ff, and zz has no digits and gives 0.
    const Case cases[] = {
        {{"-w", "24", "41"}, "2441", "24 41 $ A"},
        {{"-w", "1ff", "2"}, "ff02", "1ff 2 \xff \x02"},
        {{"-w24", "41"}, "2441", "24 41 $ A"},
        {{"--write", "0x24", " +41"}, "2441", "24 41 $ A"},
        {{"--write=4e", "4D"}, "4e4d", "4e 4d N M"},
        {{"-w", "-1", "zz"}, "ff00", bytes("ffffffff 0 \xff \0")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = gps(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        // The transport's debug lines show the two bytes actually sent, so they are built from the
        // expected transfer and not from the arguments.
        const std::string a = c.tx.substr(0, 2), b = c.tx.substr(2);
        EXPECT_EQ(r.err, banner() + kSetupLine + dbg("telitse873_write(" + a + ", " + b + ")") +
                             dbg("__telitse873_write tx: " + a + " " + b + " rx:a7 b4") +
                             "[ZARN] GPS write " + c.line + " \n");
        EXPECT_EQ(log(), (after_setup({pair_xfer(c.tx, "a7b4"), "close"})));
    }
}

TEST_F(GpsTool, WriteSecondValueThatIsAnOptionIsAlsoCarriedOut)
{
    // Here -o serves twice. As a number it has no digits and gives 0, so 24 00 is sent; it also
    // stays in the argument list and then switches the power on.
    RunResult r = gps({"-w", "24", "-o"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kOnLine);
    EXPECT_EQ(r.err, banner() + kSetupLine + dbg("telitse873_write(24, 00)") +
                         dbg("__telitse873_write tx: 24 00 rx:a7 b4") +
                         bytes("[ZARN] GPS write 24 0 $ \0 \n"));
    EXPECT_EQ(unit_.reg(0, kPowerReg), 0x80000000u);
    EXPECT_EQ(log(), (after_setup({pair_xfer("2400", "a7b4"), "close"})));
}

TEST_F(GpsTool, WriteWithoutItsSecondValueFails)
{
    // With one value the tool itself reports the missing second one; with none, the option parser
    // complains first. Either way nothing is transferred, and the earlier -o has been carried out.
    RunResult r = gps({"-o", "-w", "24"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kOnLine);
    EXPECT_EQ(r.err, banner() + kSetupLine + "\x1b[31m<err> -w needs two values: DATA DATA\n\x1b[0m");
    EXPECT_EQ(log(), (after_setup({"close"})));

    r = gps({"-o", "-w"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("option requires an argument -- 'w'"), std::string::npos) << r.err;
    EXPECT_EQ(count_xfers(), 0u);
}

TEST_F(GpsTool, FailedTransfersAreReportedAndGiveZeros)
{
    // Transfers are counted from 1 over the whole run, so the write and the second read fail while
    // the first read succeeds. That read gets a7 b4, the start of the filler, which shows that a
    // failed transfer uses up no answer bytes.
    RunResult r = gps({"-w", "24", "41", "-r", "-r"}, {{"FAKEBUS_SPI_FAIL_XFER", "1,3"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, banner() + kSetupLine + dbg("telitse873_write(24, 41)") +
                         "SPI_IOC_MESSAGE: Input/output error\n" +
                         dbg("__telitse873_write tx: 24 41 rx:00 00") + "[ZARN] GPS write 24 41 $ A \n" +
                         "[ZARN] GPS read a7 b4  \xa7 \xb4 \n" + "SPI_IOC_MESSAGE: Input/output error\n" +
                         bytes("[ZARN] GPS read 0 0  \0 \0 \n"));
    EXPECT_EQ(log(), (after_setup({
                                     "xfer len=2 speed=10000 bits=8 delay=0 cs_change=1 other=0 tx=2441 failed",
                                     idle_xfer("a7b4"),
                                     "xfer len=2 speed=100000 bits=8 delay=0 cs_change=0 other=0 tx=0000 failed",
                                     "close"})));
}

// ---- sentences --------------------------------------------------------------------

TEST_F(GpsTool, SentenceIsFramedAndReplacedByWhatCameBack)
{
    struct Case {
        std::string body;
        std::string framed;
    };
    // The two digits are the XOR of the body's bytes, without the dollar sign and the star: for e9
    // 41 that is a8, and for an empty body 00. The literals are split after \xe9 because the
    // letter A is itself a hex digit and would be taken into the escape.
    const Case cases[] = {
        {"PSRF123", "$PSRF123*27\r\n"},
        {"", "$*00\r\n"},
        {"PMTK220,1000", "$PMTK220,1000*1F\r\n"},  // hex letter in upper case
        {"\xe9" "A", "$\xe9" "A*A8\r\n"},          // bytes above 0x7f
    };
    const std::string script = "abcdefghijklmnopqrstuvwxyz";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.framed);
        RunResult r = gps({"-s", c.body}, {{"FAKEBUS_SPI_RX", to_hex(script)}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        // One byte comes back for each byte sent, starting with the dollar sign, and the result is
        // then cut to the body's length. For PSRF123, 13 bytes arrive as "abcdefghijklm" and
        // "abcdefg" is reported.
        const std::string got = script.substr(0, c.framed.size());
        EXPECT_EQ(r.err, banner() + kSetupLine + "[ZARN] GPS write " + c.body + " \n" +
                             dbg("telitse873_write_string(" + c.framed + ")") +
                             dbg("__telitse873_write_string(" + c.framed + ")") + dbg("140(" + got + ")") +
                             dbg("142(" + got + ")") + "[ZARN] result " + got.substr(0, c.body.size()) + " \n");
        Lines expect = after_setup({"WR_MODE 01"});
        for (std::size_t i = 0; i < c.framed.size(); ++i)
            expect.push_back(byte_xfer(static_cast<unsigned char>(c.framed[i]),
                                       static_cast<unsigned char>(script[i])));
        expect.push_back("close");
        EXPECT_EQ(log(), expect);
    }
}

TEST_F(GpsTool, SentenceAnsweredWithFillerOnly)
{
    // Filler is not stripped from a sentence's answer, unlike in a fix: the result is 7 filler
    // bytes, the length of the body.
    RunResult r = gps({"-s", "PSRF123"}, {{"FAKEBUS_SPI_FILL", "a7"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, banner() + kSetupLine + "[ZARN] GPS write PSRF123 \n" +
                         dbg("telitse873_write_string($PSRF123*27\r\n)") +
                         dbg("__telitse873_write_string($PSRF123*27\r\n)") +
                         dbg("140(" + std::string(13, '\xa7') + ")") + dbg("142(" + std::string(13, '\xa7') + ")") +
                         "[ZARN] result " + std::string(7, '\xa7') + " \n");
}

TEST_F(GpsTool, ReceivedZeroEndsTheResult)
{
    RunResult r = gps({"-s", "PSRF123"}, {{"FAKEBUS_SPI_RX", "41 42 00 43 44 45 46 47"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, banner() + kSetupLine + "[ZARN] GPS write PSRF123 \n" +
                         dbg("telitse873_write_string($PSRF123*27\r\n)") +
                         dbg("__telitse873_write_string($PSRF123*27\r\n)") + dbg("140(AB)") + dbg("142(AB)") +
                         "[ZARN] result AB \n");
    // The zero ends only the printed text. All 13 bytes of the sentence are still sent.
    EXPECT_EQ(count_xfers(), 13u);
}

TEST_F(GpsTool, SentenceLongerThanAnyFixedBufferIsSentWhole)
{
    // 301 times 'N' (0x4e): the checksum is 4E.
    const std::string body(301, 'N');
    std::string script;
    // The framed sentence has 1 + 301 + 3 + 2 = 307 bytes, so 320 scripted bytes answer all of it
    // and no filler gets into the result.
    for (int i = 0; i < 320; ++i)
        script += static_cast<char>('a' + i % 26);
    unit_.write_file("module.bin", script);
    RunResult r = gps({"-s", body}, {{"FAKEBUS_SPI_RX_FILE", unit_.path("module.bin")}});
    EXPECT_EQ(r.status, 0);
    const std::string framed = "$" + body + "*4E\r\n";
    EXPECT_NE(r.err.find(dbg("telitse873_write_string(" + framed + ")")), std::string::npos);
    EXPECT_NE(r.err.find("[ZARN] result " + script.substr(0, 301) + " \n"), std::string::npos) << r.err;
    std::string sent;
    // Rebuilds what was sent from the one-byte records: "tx=" is three characters long and two hex
    // digits follow it.
    for (const std::string &l : log())
        if (l.rfind("xfer len=1 ", 0) == 0)
            sent += l.substr(l.find("tx=") + 3, 2);
    EXPECT_EQ(sent, to_hex(framed));
}

TEST_F(GpsTool, SentenceWhenTheModeCannotBeSetAgain)
{
    // The set-up's mode request passes, the sentence's own one is refused:
    // nothing is sent and the body shifts by the dollar sign.
    RunResult r = gps({"-s", "PSRF123"}, {{"FAKEBUS_SPI_REFUSE", "WR_MODE@2"}});
    EXPECT_EQ(r.status, 0);
    // The buffer still holds the framed sentence, since nothing came back to replace it. Its first
    // 7 bytes, the length of the body, are "$PSRF12".
    EXPECT_EQ(r.err, banner() + kSetupLine + "[ZARN] GPS write PSRF123 \n" +
                         dbg("telitse873_write_string($PSRF123*27\r\n)") +
                         dbg("__telitse873_write_string($PSRF123*27\r\n)") + "SPI rd_mode: Invalid argument\n" +
                         "[ZARN] result $PSRF12 \n");
    EXPECT_EQ(log(), (after_setup({"WR_MODE refused", "close"})));
}

TEST_F(GpsTool, SentenceByteWhoseTransferFailedKeepsTheLastByteReceived)
{
    RunResult r = gps({"-s", "PSRF123"}, {{"FAKEBUS_SPI_RX", to_hex("ABCDEFGHIJKLM")}, {"FAKEBUS_SPI_FAIL_XFER", "3"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("SPI_IOC_MESSAGE: Input/output error\n"), std::string::npos);
    // The third byte repeats the B received before it. The failed transfer takes nothing from the
    // script, so C arrives with the fourth and the 7 bytes read ABBCDEF.
    EXPECT_NE(r.err.find("[ZARN] result ABBCDEF \n"), std::string::npos) << r.err;
    EXPECT_EQ(count_xfers(), 13u);
}

// ---- reads and fixes --------------------------------------------------------------

TEST_F(GpsTool, ReadPrintsOneIdleRead)
{
    RunResult r = gps({"-r", "--read"}, {{"FAKEBUS_SPI_RX", "2447"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, banner() + kSetupLine + "[ZARN] GPS read 24 47  $ G \n" + "[ZARN] GPS read a7 b4  \xa7 \xb4 \n");
    EXPECT_EQ(log(), (after_setup({idle_xfer("2447"), idle_xfer("a7b4"), "close"})));
}

TEST_F(GpsTool, FixKeepsEverythingButFillerBytes)
{
    const std::string nmea = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
    std::string full;  // 2048 bytes, none of them filler or zero
    // The values run from 0x20 to 0x7e, which avoids zero and both fillers. The file is longer
    // than the 2048 bytes a fix takes in, so the expected text also shows where reading stops.
    for (int i = 0; i < 2100; ++i)
        full += static_cast<char>(0x20 + i % 0x5f);
    unit_.write_file("full.bin", full);
    struct Case {
        const char *name;
        Env env;
        std::string text;
    };
    // Three fillers before the sentence put its first byte in the second half of a two-byte read,
    // so filler must be dropped byte by byte and not by pairs. In the last case 41 42 00 43 is
    // left after the filler is removed, and the zero ends the text at AB.
    const Case cases[] = {
        {"fillers only", {}, ""},
        {"sentence between fillers", {{"FAKEBUS_SPI_RX", "a7b4a7" + to_hex(nmea) + "b4b4a7"}}, nmea},
        {"every byte kept", {{"FAKEBUS_SPI_RX_FILE", unit_.path("full.bin")}}, full.substr(0, 2048)},
        {"zero byte ends the text", {{"FAKEBUS_SPI_RX", "a7 41 b4 42 00 43"}}, "AB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = gps({"--fix"}, c.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, banner() + kSetupLine + "[ZARN] GPS read  " + c.text + "\n");
        std::vector<std::string> lines = log();
        // A fix makes 1024 two-byte reads whatever arrives, even when only filler comes in. With 6
        // set-up lines before and the close after, the log has 1031 lines.
        ASSERT_EQ(lines.size(), kSetupLog.size() + 1024 + 1);
        for (std::size_t i = kSetupLog.size(); i < kSetupLog.size() + 1024; ++i)
            ASSERT_EQ(lines[i].rfind(idle_xfer(""), 0), 0u) << lines[i];
    }
}

// ---- the transport at every debug level ----------------------------------------------

TEST_F(GpsTool, TransportDebugLinesFollowTheLevel)
{
    const std::string setup = kSetupLine;
    const std::string w1 = dbg("telitse873_write(24, 41)");
    const std::string w2 = dbg("__telitse873_write(24, 41)");
    const std::string w3 = dbg("__telitse873_write tx: 24 41 rx:a7 b4");
    // "$P*50\r\n" goes out; the filler comes back.
    const std::string got = "\xa7\xb4\xa7\xb4\xa7\xb4\xa7";
    // The sentence lines appear from level 1 on, the same level as the first and last line of a
    // two-byte write.
    const std::string s = dbg("telitse873_write_string($P*50\r\n)") + dbg("__telitse873_write_string($P*50\r\n)") +
                          dbg("140(" + got + ")") + dbg("142(" + got + ")");
    const std::string r2a = dbg("telitse873_read_idle()") + dbg("__telitse873_read_idle()");
    // The write takes 2 filler bytes and the sentence 7, so the idle read starts at the tenth,
    // which is b4.
    const std::string r3 = dbg("READ  tx: 00 00 --") + dbg("      rx: -- b4 -- a7");
    const std::string r2b = dbg("__telitse873_read_idle() = b4 a7");
    struct Case {
        const char *level;
        std::string err;
    };
    // Each level adds lines in their place among the earlier ones instead of at the end. Level -1
    // silences even the set-up line, which level 0 still prints.
    const Case cases[] = {
        {"-1", ""},
        {"0", setup},
        {"1", setup + w1 + w3 + s},
        {"2", setup + w1 + w2 + w3 + s + r2a + r2b},
        {"3", setup + w1 + w2 + w3 + s + r2a + r3 + r2b},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        RunResult r = run(kProbe, {c.level, "w:2441", "s:P", "r"});
        EXPECT_EQ(r.status, 0);
        // The level must not change the results, so one expected output serves all the cases. The
        // sentence body is a single byte, hence the single a7.
        EXPECT_EQ(r.out, "init 0\nw 0 a7 b4\ns 0 a7\nr 0 b4 a7\n");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(GpsTool, TransportHandsBackWhatCameInAndClearsAfterAZero)
{
    // The sentence uses up the first 13 scripted bytes. Transfer 14 is the two-byte write, which
    // fails and takes none, so the idle read gets 0d 0e.
    RunResult r = run(kProbe, {"1", "s:PSRF123", "w:2441", "r"},
                      {{"FAKEBUS_SPI_RX", "41 42 00 43 44 45 46 47 48 49 4a 4b 4c 0d 0e 0f 10"},
                       {"FAKEBUS_SPI_FAIL_XFER", "14"}});
    EXPECT_EQ(r.status, 0);
    // The rest of the body is cleared after a received zero; the failed
    // two-byte write hands back zeros; the idle read goes on with the stream.
    EXPECT_EQ(r.out, "init 0\ns 0 41 42 00 00 00 00 00\nw 0 00 00\nr 0 0d 0e\n");
}

TEST_F(GpsTool, SetupFailureIsTheInitResult)
{
    // A refused set-up step makes the probe print the result and stop, with status 0; a node that
    // cannot be opened ends it with status 1 instead.
    RunResult r = run(kProbe, {"1"}, {{"FAKEBUS_SPI_REFUSE", "RD_BITS_PER_WORD"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "init -1\n");
    EXPECT_EQ(r.err, "SPI bits_per_word: Invalid argument\n");
}

// A missing node is the library's result, not the end of the process: the
// caller decides (the tool ends with status 1, as MissingNodeEndsBeforeAnyOption
// shows).
TEST_F(GpsTool, MissingNodeIsTheInitResult)
{
    RunResult r = run(kProbe, {"1"}, {{"FAKEBUS_SPI_ABSENT", "1"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "init open failed\n");
    EXPECT_EQ(r.err, "\x1b[31m<err> Failed to open the bus: CODE -1\n\x1b[0m");
}

TEST(GpsBinary, ExportsTheTransportLevel)
{
    // The -D option lists dynamic symbols, the ones visible outside the executable. The quotes
    // keep a path with spaces in one piece.
    FILE *p = popen(("nm -D --defined-only '" + kBin + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string all;
    char buf[4096];
    // The loop ends when fread returns 0, at the end of the output or on an error.
    while (std::size_t n = fread(buf, 1, sizeof(buf), p))
        all.append(buf, n);
    int rc = pclose(p);
    // Skips only when nm failed and also printed nothing; any output is still checked.
    if (rc != 0 && all.empty())
        GTEST_SKIP() << "nm is not available";
    // Initialised data: the level starts at 1, not 0.
    EXPECT_NE(all.find(" D telitse873_dbg\n"), std::string::npos) << all;
}

} // namespace
