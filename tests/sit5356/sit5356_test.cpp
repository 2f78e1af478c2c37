// SiT5356 driver on the fake I2C chip: transfer sequences, byte order, range
// checks, combined results and debug lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "unit_fixture.h"

namespace {

namespace fs = std::filesystem;

const std::string kDbg = "\033[36m<dbg> ";
const std::string kErr = "\033[31m<err> ";
const std::string kReset = "\033[0m";

class Sit5356 : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "sit5356-XXXXXX").string();
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void chip(const std::string &regs) { write(dir_ + "/regs", regs); }
    std::string regs() const { return read(dir_ + "/regs"); }
    std::string log() const { return read(dir_ + "/log"); }

    zarn_test::RunResult probe(std::vector<std::string> args, int dbg = 0, zarn_test::Env env = {})
    {
        fs::remove(dir_ + "/log");
        args.insert(args.begin(), {SIT5356_PROBE_BIN, std::to_string(dbg)});
        env["LD_PRELOAD"] = ZARN_FAKEBUS_PRELOAD;
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        env["FAKEBUS_I2C_REGS"] = dir_ + "/regs";
        env["FAKEBUS_I2C_LOG"] = dir_ + "/log";
        return zarn_test::run_program(args, env);
    }

    static void write(const std::string &path, const std::string &s)
    {
        std::ofstream(path, std::ios::trunc) << s;
    }
    static std::string read(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir_;
};

struct RangeCase {
    const char *fc, *pull;
    int rv;
};

TEST_F(Sit5356, FrequencyControlRangeIsCheckedBeforeAnyTransfer)
{
    const RangeCase cases[] = {
        {"16777216", "0", 0},   {"-33554432", "0", 0}, {"16777217", "0", -34}, {"-33554433", "0", -34},
        {"0", "16", -34},       {"0", "15", 0},        {"0", "-1", 0},         {"2147483647", "0", -34},
        {"-2147483648", "0", -34},
    };
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(std::string(c.fc) + " / " + c.pull);
        chip("01 0000\n");
        auto r = probe({"set_freq_ctrl", c.fc, c.pull}, 2);
        EXPECT_EQ(r.out, "rv=" + std::to_string(c.rv) + "\nclose=0\n");
        if (c.rv == -34) {
            EXPECT_EQ(log(), "slave 61\n");  // no bus traffic
            // and no debug line beyond the open
            EXPECT_EQ(r.err, kDbg + "sit5356_init(/dev/i2c-0, 61) = 3\n" + kReset);
        } else {
            EXPECT_NE(log(), "slave 61\n");
        }
    }
}

TEST_F(Sit5356, SetFrequencyControlKeepsOutputEnable)
{
    chip("00 ffff\n01 0400\n02 000f\n");
    auto r = probe({"set_freq_ctrl", "0x12345", "3"});
    // A successful read's result is the raw SMBus word (0x0400 swapped).
    EXPECT_EQ(r.out, "rv=4\nclose=0\n");
    EXPECT_EQ(regs(), "00 2345\n01 0401\n02 0003\n");
    EXPECT_EQ(log(), "slave 61\nread 01: 04 00\nwrite 00: 23 45\nwrite 01: 04 01\nwrite 02: 00 03\n");

    // Negative words: bits 25..16 of the two's complement, upper bits dropped.
    chip("01 07ff\n");
    probe({"set_freq_ctrl", "-33554432", "-1"});
    EXPECT_EQ(regs(), "00 0000\n01 0600\n02 ffff\n");
}

TEST_F(Sit5356, GetFrequencyControlSignExtendsFromBit25)
{
    struct Case {
        const char *regs, *out;
    } cases[] = {
        // The result is the OR of the three raw (swapped) words.
        {"00 0000\n01 0200\n02 0000\n", "rv=2 fc=-33554432 pull=0\nclose=0\n"},
        {"00 ffff\n01 fdff\n02 00f7\n", "rv=65535 fc=33554431 pull=7\nclose=0\n"},
        {"00 2345\n01 0401\n02 0003\n", "rv=18215 fc=74565 pull=3\nclose=0\n"},
        {"00 ffff\n01 03ff\n02 0000\n", "rv=65535 fc=-1 pull=0\nclose=0\n"},
    };
    for (const Case &c : cases) {
        chip(c.regs);
        EXPECT_EQ(probe({"get_freq_ctrl"}).out, c.out) << c.regs;
    }
    EXPECT_EQ(log(), "slave 61\nread 01: 03 ff\nread 00: ff ff\nread 02: 00 00\n");
}

TEST_F(Sit5356, OutputEnableIsBitTenOfRegisterOne)
{
    chip("01 07ff\n");
    // Results carry the raw word read: 0x07ff travels as 0xff07.
    EXPECT_EQ(probe({"set_oe", "0"}).out, "rv=65287\nclose=0\n");
    EXPECT_EQ(regs(), "01 03ff\n");
    EXPECT_EQ(probe({"get_oe"}).out, "rv=65283 oe=0\nclose=0\n");
    EXPECT_EQ(probe({"set_oe", "5"}).out, "rv=65283\nclose=0\n");
    EXPECT_EQ(regs(), "01 07ff\n");
    EXPECT_EQ(probe({"get_oe"}).out, "rv=65287 oe=1\nclose=0\n");
}

TEST_F(Sit5356, RegistersTravelMostSignificantByteFirst)
{
    chip("");
    EXPECT_EQ(probe({"reg_wr", "5", "0x1234"}).out, "rv=0\nclose=0\n");
    EXPECT_EQ(log(), "slave 61\nwrite 05: 12 34\n");
    EXPECT_EQ(regs(), "05 1234\n");
    // The raw SMBus word is the swapped value.
    EXPECT_EQ(probe({"reg_rd", "5"}).out, "rv=13330 value=1234\nclose=0\n");
}

TEST_F(Sit5356, EveryTransferIsPerformedAndResultsAreCombined)
{
    // The read of set_freq_ctrl fails (libi2c gives -EREMOTEIO): registers 0
    // and 2 are still written, register 1 (word bits and output enable) is
    // left alone because its output bit is unknown.
    chip("00 1111\n01 0000\n02 0007\n");
    auto r = probe({"set_freq_ctrl", "0", "0"}, 0, {{"FAKEBUS_I2C_FAIL_AT", "1"}});
    EXPECT_EQ(r.out, "rv=-121\nclose=0\n");
    EXPECT_EQ(log(), "slave 61\nfail read 01\nwrite 00: 00 00\nwrite 02: 00 00\n");
    EXPECT_EQ(regs(), "00 0000\n01 0000\n02 0000\n");

    // get_freq_ctrl with its middle read failing: the other two still happen.
    chip("00 0001\n01 0000\n02 0005\n");
    r = probe({"get_freq_ctrl"}, 0, {{"FAKEBUS_I2C_FAIL_AT", "2"}});
    EXPECT_LT(std::stoi(r.out.substr(3)), 0) << r.out;
    EXPECT_NE(r.out.find(" pull=5\n"), std::string::npos) << r.out;
    EXPECT_EQ(log(), "slave 61\nread 01: 00 00\nfail read 00\nread 02: 00 05\n");

    // set_oe whose read fails writes nothing, whichever way it was asked:
    // the output stays as it was and the result is negative.
    for (const char *oe : {"0", "1"}) {
        SCOPED_TRACE(oe);
        for (const char *before : {"01 0000\n", "01 0400\n"}) {
            chip(before);
            r = probe({"set_oe", oe}, 0, {{"FAKEBUS_I2C_FAIL_AT", "1"}});
            EXPECT_EQ(r.out, "rv=-121\nclose=0\n");
            EXPECT_EQ(log(), "slave 61\nfail read 01\n");
            EXPECT_EQ(regs(), before);
        }
    }

    // set_oe whose write fails.
    chip("01 0000\n");
    r = probe({"set_oe", "1"}, 0, {{"FAKEBUS_I2C_FAIL_AT", "2"}});
    EXPECT_LT(std::stoi(r.out.substr(3)), 0) << r.out;
    EXPECT_EQ(regs(), "01 0000\n");
}

TEST_F(Sit5356, DebugLinesAtTheirLevels)
{
    chip("01 0400\n");
    auto r = probe({"set_freq_ctrl", "0x12345", "3"}, 2);
    EXPECT_EQ(r.err, kDbg + "sit5356_init(/dev/i2c-0, 61) = 3\n" + kReset +
                         kDbg + "sit5356_reg_rd(01) = 0400, st=4\n" + kReset +
                         kDbg + "sit5356_reg_wr(00, 2345) = 0\n" + kReset +
                         kDbg + "sit5356_reg_wr(01, 0401) = 0\n" + kReset +
                         kDbg + "sit5356_reg_wr(02, 0003) = 0\n" + kReset +
                         kDbg + "sit5356_set_freq_ctrl(12345, 3)\n!" + kReset);

    r = probe({"get_freq_ctrl"}, 2);
    EXPECT_NE(r.err.find(kDbg + "sit5356_get_freq_ctrl(12345, 3)\n!" + kReset), std::string::npos) << r.err;
    r = probe({"set_oe", "0"}, 2);
    EXPECT_NE(r.err.find(kDbg + "sit5356_set_oe(0) rv=260\n" + kReset), std::string::npos) << r.err;
    r = probe({"get_oe"}, 2);
    EXPECT_NE(r.err.find(kDbg + "sit5356_get_oe=0, rv=256\n" + kReset), std::string::npos) << r.err;

    // Level 1: only the open line.
    r = probe({"get_oe"}, 1);
    EXPECT_EQ(r.err, kDbg + "sit5356_init(/dev/i2c-0, 61) = 3\n" + kReset);
    // Level 0: silent.
    r = probe({"get_oe"}, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(Sit5356, InitFailuresNameTheSourceLocation)
{
    const std::string location = kErr + "fw/lib/sit5356/sit5356_i2c+57 in sit5356_init\n" + kReset;
    chip("");
    // Address refused: no descriptor is kept.
    auto r = probe({"init"}, 2, {{"FAKEBUS_I2C_REFUSE_SLAVE", "1"}});
    EXPECT_EQ(r.out, "fd=-1 next=3\n");
    EXPECT_EQ(r.err, location);

    // No bus node at all.
    zarn_test::Env env = {{"LD_PRELOAD", ZARN_FAKEBUS_PRELOAD}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    r = zarn_test::run_program({SIT5356_PROBE_BIN, "0", "init"}, env);
    EXPECT_EQ(r.out, "fd=-1 next=3\n");
    EXPECT_EQ(r.err, kErr + "file descriptor not open /dev/i2c-0 for rw: (2 No such file or directory)\n" + kReset +
                         location);
}

TEST_F(Sit5356, DriverControlIsAFailingPlaceholder)
{
    auto r = probe({"drv_ctrl", "1", "-2", "3"});
    EXPECT_EQ(r.out, "rv=-1\n");
    EXPECT_EQ(r.err, kErr + "sit5356_drv_ctrl(1, -2, 3)\n!" + kReset);
}

} // namespace
