// Every program, with its standard output going to a full device: the run
// must not end with a success status, and standard error must say why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit_fixture.h"

namespace {

constexpr int kOutputLost = 16;

struct LostCase {
    const char *label;
    std::vector<std::string> argv;  // program and its arguments
    bool coloured;                  // the program's console style
    int status_when_written;        // the same run with a working output
};

std::vector<LostCase> cases()
{
    return {
        {"tool_json", {ZARN_TOOL_BIN, "-j"}, true, 0},
        {"tool_text", {ZARN_TOOL_BIN, "-s"}, true, 0},
        {"tool_write", {ZARN_TOOL_BIN, "-w", "20", "1"}, true, 0},
        {"tool_help", {ZARN_TOOL_BIN, "-h"}, true, 0},
        {"gps_help", {ZARN_GPS_BIN, "-h"}, true, 0},
        {"sim_help", {ZARN_SIM_BIN, "-h"}, true, 0},
        {"config_parse", {ZARN_CONFIG_PARSE_BIN, "a:b"}, false, 0},
#ifdef ZARN_RF_BIST_BIN
        {"rf_bist_help", {ZARN_RF_BIST_BIN, "-h"}, true, 0},
        {"bb_check_help", {ZARN_BB_CHECK_BIN, "-h"}, true, 0},
#endif
    };
}

class StdoutLost : public ::testing::TestWithParam<LostCase> {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_UNIT();
        unit.add_uio(0, "uio_vela020\n");
        unit.write_file("etc/vela/cpe.conf", R"({"a":{"b":"value"}})");
    }

    // The program with its standard output sent to `target` by a shell.
    zarn_test::RunResult run_to(const char *target)
    {
        std::vector<std::string> argv = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" >") + target};
        for (const std::string &a : GetParam().argv)
            argv.push_back(a);
        zarn_test::Env env = {
            {"LD_PRELOAD", ZARN_FAKEBUS_PRELOAD},
            {"ASAN_OPTIONS", "verify_asan_link_order=0"},
            // zarn_gps needs its bus to get as far as the help screen.
            {"FAKEBUS_SPI_LOG", unit.path("spi.log")},
        };
        return unit.run(argv, env);
    }

    zarn_test::SimulatedUnit unit;
};

TEST_P(StdoutLost, FailsWithAnErrorLine)
{
    const LostCase &c = GetParam();

    auto ok = run_to("/dev/null");
    EXPECT_EQ(ok.status, c.status_when_written) << ok.err;
    EXPECT_EQ(ok.err.find("write error"), std::string::npos) << ok.err;

    auto r = run_to("/dev/full");
    EXPECT_EQ(r.status, kOutputLost) << r.err;
    // The error line (with the reason where the system still knows it) is
    // the last thing the program says.
    const std::string start = std::string(c.coloured ? "\033[31m<err> " : "") + "write error on standard output";
    const std::string end = c.coloured ? "\n\033[0m" : "\n";
    const std::size_t at = r.err.rfind(start);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string line = r.err.substr(at);
    EXPECT_EQ(line.find('\n'), line.size() - end.size() + (c.coloured ? 0 : 0)) << line;
    EXPECT_EQ(line.substr(line.size() - end.size()), end) << line;
}

INSTANTIATE_TEST_SUITE_P(Programs, StdoutLost, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<LostCase> &i) { return std::string(i.param.label); });

} // namespace
