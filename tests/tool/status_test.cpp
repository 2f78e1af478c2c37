// Status snapshot, text report and JSON document of zarn_tool.
#include "tool_fixture.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace tool_test {
namespace {

// The document after its "extra" member, for counters 1, 2, 3 and 4.
const std::string kGlobalAndPkts =
    "\"global\":{\"chain_index\":0,\"clk_buffer\":\"locked\",\"clock_events\":0,\"gtx_clk_rate\":0.0,"
    "\"message_index\":0,\"ping_count\":0},"
    "\"pkts\":{\"fifo\":{\"cpu\":{\"rx\":3,\"tx\":4},\"radio\":{\"rx\":1,\"tx\":2}}}}";

// The expected document for tag 0x2a (42), endpoint 3, local tag 5 and address 7. The address
// stays text as the driver wrote it, while the others become decimal numbers. It is built from
// kGlobalAndPkts, which must be defined above it because strings in one source file are
// initialised in order.
const std::string kExampleDoc =
    "{\"extra\":{\"gateway_addr\":\"0x00000007\",\"gateway_ep\":3,\"gateway_tag\":42,\"local_tag\":5},"
    + kGlobalAndPkts;

// Adds the two steps the status tests share: filling the packet counters before a run and picking
// the driver values out of its JSON output.
class Status : public ToolTest {
protected:
    // The radio pair sits at 0x80 and 0x84 and the CPU pair at 0x98 and 0x9c, receive before
    // transmit in both. The four registers in between belong to neither pair.
    void counters(uint32_t radio_rx, uint32_t radio_tx, uint32_t cpu_rx, uint32_t cpu_tx)
    {
        unit.set_reg(kMainUio, 0x80, radio_rx);
        unit.set_reg(kMainUio, 0x84, radio_tx);
        unit.set_reg(kMainUio, 0x98, cpu_rx);
        unit.set_reg(kMainUio, 0x9c, cpu_tx);
    }

    // Both parse() and at() throw on malformed or incomplete output, which ends the test, so
    // callers assert the exit status first to get the clearer failure.
    nlohmann::json extra_of(const zarn_test::RunResult &r)
    {
        return nlohmann::json::parse(r.out).at("extra");
    }
};

TEST_F(Status, JsonMatchesTheReferenceDocumentByteForByte)
{
    counters(1, 2, 3, 4);
    // Registers between the two FIFO pairs are not part of the report.
    for (uint32_t off = 0x88; off <= 0x94; off += 4)
        unit.set_reg(kMainUio, off, 0xffffffff);
    // The order is gateway tag, gateway endpoint, local tag, gateway address; four different
    // values make a mix-up visible in the document.
    driver_files("0x0000002a\n", "0x00000003\n", "0x00000005\n", "0x00000007\n");

    for (const char *opt : {"-j", "--json"}) {
        auto r = tool({opt});
        EXPECT_EQ(r.status, 0);
        // The tool ends the document with exactly one newline, which kExampleDoc itself does not
        // contain.
        EXPECT_EQ(r.out, kExampleDoc + "\n");
        EXPECT_EQ(after_banner(r.err), "");
    }
}

// Counters are right-aligned in ten columns. The driver values appear only in the JSON form, so
// none are set here.
TEST_F(Status, TextReportIsExact)
{
    counters(1, 2, 3, 4);
    auto r = tool({"-s"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "==================================================\n"
              "== VELA-CPE ======================================\n"
              "==================================================\n"
              "== FIFO status\n"
              "==================================================\n"
              "| Radio pkts    : rx=         1    tx=         2\n"
              "| CPU pkts      : rx=         3    tx=         4\n"
              "\n");
    EXPECT_EQ(after_banner(r.err), "");
}

TEST_F(Status, LargestCountersStayUnsignedInBothForms)
{
    // 4294967295 is the largest 32-bit value; handled as signed it would print as -1. Its ten
    // digits fill the text column exactly, so the line keeps its width.
    counters(4294967295u, 5, 0, 4294967295u);
    auto s = tool({"-s"});
    EXPECT_NE(s.out.find("| Radio pkts    : rx=4294967295    tx=         5\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("| CPU pkts      : rx=         0    tx=4294967295\n"), std::string::npos) << s.out;

    auto j = tool({"-j"});
    EXPECT_NE(j.out.find("\"radio\":{\"rx\":4294967295,\"tx\":5}"), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("\"cpu\":{\"rx\":0,\"tx\":4294967295}"), std::string::npos) << j.out;
}

// No driver files are written. The run still succeeds, with an empty address, zero for the three
// numbers and the real counters.
TEST_F(Status, DriverNotLoadedStillGivesTheWholeDocument)
{
    counters(1, 2, 3, 4);
    auto r = tool({"-j"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"extra\":{\"gateway_addr\":\"\",\"gateway_ep\":0,\"gateway_tag\":0,\"local_tag\":0},"
                         + kGlobalAndPkts + "\n");
}

TEST_F(Status, EachDriverValueComesFromItsOwnFile)
{
    // One file missing, one empty: each reads 0, never a neighbour's value.
    unit.write_file("sys/zarn_pl_eth/last_gateway_tag", "0x000000aa\n");
    unit.write_file("sys/zarn_pl_eth/last_local_tag", "");
    // Only the first line counts, without its newline.
    unit.write_file("sys/zarn_pl_eth/last_gateway_addr", "0x00123456\nsecond line\n");
    auto r = tool({"-j"});
    ASSERT_EQ(r.status, 0);
    // Comparing parsed values ignores member order but still fails on a missing or additional
    // member. The tag 0xaa appears as 170.
    EXPECT_EQ(extra_of(r), nlohmann::json::parse(
                               R"({"gateway_addr":"0x00123456","gateway_ep":0,"gateway_tag":170,"local_tag":0})"));
}

// The exact bytes of a driver file and the number the tool must read from them.
struct HexCase {
    const char *label;
    std::string file;
    unsigned expected;
};

std::ostream &operator<<(std::ostream &os, const HexCase &c) { return os << c.label; }

// Derives from Status to reuse extra_of on the parsed output.
class DriverNumber : public Status, public ::testing::WithParamInterface<HexCase> {};

TEST_P(DriverNumber, ParsesAsTheDriverWritesIt)
{
    unit.write_file("sys/zarn_pl_eth/last_gateway_tag", GetParam().file);
    auto r = tool({"-j"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(extra_of(r).at("gateway_tag").get<unsigned>(), GetParam().expected);
}

// The text is read as hexadecimal even without a prefix, so "ff" is 255. Leading blanks are
// skipped, reading stops at the first other character ("0x12g4" gives 0x12, which is 18), and text
// with no digits gives 0 rather than an error.
INSTANTIATE_TEST_SUITE_P(Tool, DriverNumber,
                         ::testing::Values(HexCase{"driver_form", "0x000000ff\n", 255},
                                           HexCase{"bare_digits", "ff", 255},
                                           HexCase{"no_digits", "zz\n", 0},
                                           HexCase{"blanks_and_upper_prefix", "  0XfF\n", 255},
                                           HexCase{"prefix_only", "0x\n", 0},
                                           HexCase{"stops_at_non_digit", "0x12g4\n", 0x12},
                                           HexCase{"all_ones", "0xffffffff\n", 0xffffffffu},
                                           HexCase{"empty_file", "", 0}),
                         [](const ::testing::TestParamInfo<HexCase> &info) { return std::string(info.param.label); });

TEST_F(Status, AddressThatIsNotUtf8DoesNotBreakTheDocument)
{
    // The literal is split because a hex escape takes every hex digit that follows: "\xff12" would
    // be one oversized character.
    unit.write_file("sys/zarn_pl_eth/last_gateway_addr", "0x\xff" "12\n");
    auto r = tool({"-j"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The stray byte becomes U+FFFD, which is EF BF BD in UTF-8, and the characters around it
    // survive. By default the JSON library throws on such text when dumping.
    EXPECT_EQ(extra_of(r).at("gateway_addr").get<std::string>(), "0x\xef\xbf\xbd" "12");
}

// Unlike -r, which prints "Failed to map uio", the status forms report this failure by exit status
// alone.
TEST_F(Status, MissingRegisterBlockPrintsNothing)
{
    unit.remove("sys/class/uio/uio0");
    for (const char *opt : {"-s", "-j"}) {
        auto r = tool({opt});
        EXPECT_EQ(r.status, 1) << opt;
        EXPECT_EQ(r.out, "") << opt;
        EXPECT_EQ(after_banner(r.err), "") << opt;
    }
}

// A null record is refused by every exported status function, also when the
// register block could be mapped (the snapshot must not write through it).
TEST_F(Status, NullRecordIsRefusedWithOne)
{
    unit.set_reg(kMainUio, 0x80, 1);
    // The probe is started directly and not through tool(), so there is no banner to strip. It
    // returns 0 whatever the functions answer, so its status shows only that none of them crashed;
    // the answers are in its output.
    auto r = unit.run({STATUS_PROBE_BIN});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "get=1\nprint=1\njson=1\n");
}

// Other programs on the unit call these by name in the tool's binary.
TEST(ToolSymbols, ExportedByName)
{
    // The dynamic table is what other programs can resolve against, and --defined-only leaves out
    // symbols the tool merely imports. No fake unit is needed, since the binary is inspected and
    // not run.
    auto r = zarn_test::run_program({"/bin/sh", "-c", std::string("nm -D --defined-only ") + ZARN_TOOL_BIN});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *sym :
         {"get_zarn_tool_status", "print_status", "print_status_json", "dump_status", "serve_status_json",
          "signal_handler", "readSensor", "temp_info", "blink_identify", "stop_blink_handler",
          "sit5356_set_dbg", "sit5356_init", "sit5356_close", "sit5356_reg_rd", "sit5356_reg_wr",
          "sit5356_set_oe", "sit5356_get_oe", "sit5356_get_freq_ctrl", "sit5356_set_freq_ctrl",
          "sit5356_drv_ctrl"}) {
        // The space before and the newline after demand the whole name, so print_status_json
        // cannot stand in for print_status. A C++-mangled name would not match either.
        EXPECT_NE(r.out.find(std::string(" ") + sym + "\n"), std::string::npos) << sym;
    }
}

} // namespace
} // namespace tool_test
