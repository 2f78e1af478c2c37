// zarn_tool -b: the identify bit while blinking and after Ctrl+C.
#include "tool_fixture.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace tool_test {
namespace {

// Each test presets the register at offset 4, starts the tool as a child process and sends no
// signal until blinking() has seen both the announcement and the expected register value. The exit
// status, the output and the register are then compared with what that way of stopping should
// leave behind.
const char kStarted[] = "Blinking activated, press Ctrl+C to stop...\n";

class Blink : public ToolTest {
protected:
    // Waits until the tool has announced the blink and set the bit.
    bool blinking(zarn_test::UnitProcess &p, uint32_t expect)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // A tool that exits early ends the wait at once instead of using up the 15 seconds.
        while (std::chrono::steady_clock::now() < deadline && p.running()) {
            // Both conditions matter: when the register starts at 0x31 it already matches, so only
            // the text shows that the tool got this far.
            if (p.out_so_far() == kStarted && unit.reg(kMainUio, 4) == expect)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(Blink, SetsBitZeroWhileBlinkingAndClearsItOnCtrlC)
{
    // Bit 0 is cleared at the end, not restored: 0x31 ends as 0x30. The 0xfffffffe case shows that
    // the other 31 bits survive.
    struct Case {
        uint32_t start, during, after;
    } cases[] = {{0x30, 0x31, 0x30}, {0x31, 0x31, 0x30}, {0xfffffffe, 0xffffffff, 0xfffffffe}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        unit.set_reg(kMainUio, 4, c.start);
        auto p = unit.start({ZARN_TOOL_BIN, "--blink"});
        ASSERT_TRUE(blinking(*p, c.during)) << p->err_so_far();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // Still set after 150 ms, so the bit is held rather than toggled.
        EXPECT_EQ(unit.reg(kMainUio, 4), c.during);
        p->signal(SIGINT);
        auto r = p->wait(5000);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(kStarted) + "Done!\n");
        EXPECT_EQ(after_banner(r.err), "");
        EXPECT_EQ(unit.reg(kMainUio, 4), c.after);
    }
}

TEST_F(Blink, SecondCtrlCChangesNothing)
{
    unit.set_reg(kMainUio, 4, 0x30);
    auto p = unit.start({ZARN_TOOL_BIN, "-b"});
    ASSERT_TRUE(blinking(*p, 0x31));
    p->signal(SIGINT);
    p->signal(SIGINT);
    auto r = p->wait(5000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kStarted) + "Done!\n");
    EXPECT_EQ(unit.reg(kMainUio, 4), 0x30u);
}

TEST_F(Blink, SigtermLeavesTheUnitBlinking)
{
    unit.set_reg(kMainUio, 4, 0x30);
    auto p = unit.start({ZARN_TOOL_BIN, "-b"});
    ASSERT_TRUE(blinking(*p, 0x31));
    p->signal(SIGTERM);
    auto r = p->wait(5000);
    // SIGTERM skips the cleanup, so there is no zero status and bit 0 stays set.
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(unit.reg(kMainUio, 4), 0x31u);
    // The documented way out.
    auto clear = tool({"-m", "1", "-w", "4", "0"});
    EXPECT_EQ(clear.status, 0);
    EXPECT_EQ(unit.reg(kMainUio, 4), 0x30u);
}

TEST_F(Blink, NoRegisterBlockMeansStatusOneAndNoOutput)
{
    unit.remove("sys/class/uio/uio0");
    auto r = tool({"-b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(after_banner(r.err), "");
}

} // namespace
} // namespace tool_test
