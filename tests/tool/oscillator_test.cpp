// zarn_tool -o against the fake SiT5356 on the fake "/dev/i2c-0".
#include "tool_fixture.h"

namespace tool_test {
namespace {

class Oscillator : public ToolTest {
protected:
    zarn_test::Env bus_env(zarn_test::Env extra = {})
    {
        extra["LD_PRELOAD"] = ZARN_FAKEBUS_PRELOAD;
        extra["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        extra["FAKEBUS_I2C_REGS"] = unit.path("i2c-regs");
        extra["FAKEBUS_I2C_LOG"] = unit.path("i2c-log");
        return extra;
    }
    void chip(const std::string &regs) { unit.write_file("i2c-regs", regs); }
    std::string chip_regs() { return unit.read_file("i2c-regs"); }
    std::string bus_log() { return unit.exists("i2c-log") ? unit.read_file("i2c-log") : ""; }

    static std::string notice(bool on)
    {
        return kGreen + (on ? "En" : "Dis") + "abling  SiT5346 Oscillator\n" + kReset;
    }
};

// The whole -o sequence: frequency control word and pull range zeroed with
// the output bit kept, then the output bit set or cleared.
TEST_F(Oscillator, SwitchesOutputAndZeroesFrequencyControl)
{
    struct Case {
        const char *arg;
        const char *before;
        const char *after;
        const char *log;
        bool on;
    } cases[] = {
        {"1", "00 1234\n01 0203\n02 0005\n", "00 0000\n01 0400\n02 0000\n",
         "slave 61\nread 01: 02 03\nwrite 00: 00 00\nwrite 01: 00 00\nwrite 02: 00 00\n"
         "read 01: 00 00\nwrite 01: 04 00\n",
         true},
        {"0", "00 0001\n01 0401\n02 0000\n", "00 0000\n01 0000\n02 0000\n",
         "slave 61\nread 01: 04 01\nwrite 00: 00 00\nwrite 01: 04 00\nwrite 02: 00 00\n"
         "read 01: 04 00\nwrite 01: 00 00\n",
         false},
        // Any non-zero number is "on"; a word without digits reads as 0.
        {"2", "01 0000\n", "00 0000\n01 0400\n02 0000\n", nullptr, true},
        {"x", "01 0400\n", "00 0000\n01 0000\n02 0000\n", nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        chip(c.before);
        unit.remove("i2c-log");
        auto r = tool({"-o", c.arg}, bus_env());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(after_banner(r.err), notice(c.on) + "[ZARN] Succesfully configured the oscillator\n");
        EXPECT_EQ(chip_regs(), c.after);
        if (c.log) {
            EXPECT_EQ(bus_log(), c.log);
        }
    }
}

TEST_F(Oscillator, LongFormWorksToo)
{
    chip("01 0000\n");
    auto r = tool({"--osc=1"}, bus_env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(chip_regs(), "00 0000\n01 0400\n02 0000\n");
}

TEST_F(Oscillator, MissingBusFailsWithTheDriverLines)
{
    zarn_test::Env env = bus_env();
    env.erase("FAKEBUS_I2C_REGS");  // no /dev/i2c-0 at all
    auto r = tool({"-o", "1"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(after_banner(r.err),
              notice(true) + kRed + "file descriptor not open /dev/i2c-0 for rw: (2 No such file or directory)\n" +
                  kReset + kRed + "fw/lib/sit5356/sit5356_i2c+57 in sit5356_init\n" + kReset + kRed +
                  "Failed to open /dev/i2c-0\n" + kReset);
}

TEST_F(Oscillator, RefusedAddressFailsWithoutAnyTransfer)
{
    chip("01 0400\n");
    auto r = tool({"-o", "0"}, bus_env({{"FAKEBUS_I2C_REFUSE_SLAVE", "1"}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_banner(r.err), notice(false) + kRed + "fw/lib/sit5356/sit5356_i2c+57 in sit5356_init\n" +
                                       kReset + kRed + "Failed to open /dev/i2c-0\n" + kReset);
    EXPECT_EQ(bus_log(), "slave 61\n");
    EXPECT_EQ(chip_regs(), "01 0400\n");
}

TEST_F(Oscillator, FailingTransferIsReportedOnce)
{
    const std::string failed = kRed + "Failed sit5356_set_oe()\n" + kReset;
    // Transfer 2 is the first write of the frequency control step: its
    // remaining writes still happen, the output step is not attempted.
    chip("00 1111\n01 0401\n02 0007\n");
    auto r = tool({"-o", "0"}, bus_env({{"FAKEBUS_I2C_FAIL_AT", "2"}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_banner(r.err), notice(false) + failed);
    EXPECT_EQ(bus_log(), "slave 61\nread 01: 04 01\nfail write 00\nwrite 01: 04 00\nwrite 02: 00 00\n");
    EXPECT_EQ(chip_regs(), "00 1111\n01 0400\n02 0000\n");

    // Transfer 5 is the output step's read: nothing is written back, so an
    // output that was off stays off (a value made from the failed read
    // would have switched it on).
    chip("01 0000\n");
    unit.remove("i2c-log");
    r = tool({"-o", "1"}, bus_env({{"FAKEBUS_I2C_FAIL_AT", "5"}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_banner(r.err), notice(true) + failed);
    EXPECT_EQ(bus_log(), "slave 61\nread 01: 00 00\nwrite 00: 00 00\nwrite 01: 00 00\nwrite 02: 00 00\n"
                         "fail read 01\n");
    EXPECT_EQ(chip_regs(), "00 0000\n01 0000\n02 0000\n");

    // -o 0 with the first transfer failing: register 1 keeps the output off
    // instead of taking the error code's bit 10.
    chip("00 1111\n01 0000\n02 0007\n");
    unit.remove("i2c-log");
    r = tool({"-o", "0"}, bus_env({{"FAKEBUS_I2C_FAIL_AT", "1"}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_banner(r.err), notice(false) + failed);
    EXPECT_EQ(bus_log(), "slave 61\nfail read 01\nwrite 00: 00 00\nwrite 02: 00 00\n");
    EXPECT_EQ(chip_regs(), "00 0000\n01 0000\n02 0000\n");

    // No chip at the address: every transfer goes unanswered.
    chip("01 0000\n");
    r = tool({"-o", "1"}, bus_env({{"FAKEBUS_I2C_ADDR", "0x62"}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_banner(r.err), notice(true) + failed);
    EXPECT_EQ(chip_regs(), "01 0000\n");
}

} // namespace
} // namespace tool_test
