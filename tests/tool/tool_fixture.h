// A simulated unit with the fabric's two register blocks and the PL Ethernet
// driver's files, for black-box runs of the real zarn_tool.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit_fixture.h"

namespace tool_test {

constexpr int kMainUio = 0;   // "uio_vela020"
constexpr int kRfModUio = 1;  // "uio_rf_mod"

const std::string kRed = "\033[31m<err> ";
const std::string kYellow = "\033[33m<warn> ";
const std::string kGreen = "\033[32m[ZARN] ";
const std::string kReset = "\033[0m";

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!zarn_test::SimulatedUnit::supported(&why))
            GTEST_SKIP() << "simulated unit unavailable: " << why;
        unit.add_uio(kMainUio, "uio_vela020\n");
        unit.add_uio(kRfModUio, "uio_rf_mod\n");
    }

    // The driver's four files as it writes them.
    void driver_files(const std::string &tag, const std::string &ep, const std::string &local,
                      const std::string &addr)
    {
        unit.write_file("sys/zarn_pl_eth/last_gateway_tag", tag);
        unit.write_file("sys/zarn_pl_eth/last_gateway_ep", ep);
        unit.write_file("sys/zarn_pl_eth/last_local_tag", local);
        unit.write_file("sys/zarn_pl_eth/last_gateway_addr", addr);
    }

    zarn_test::RunResult tool(std::vector<std::string> args, const zarn_test::Env &env = {})
    {
        args.insert(args.begin(), ZARN_TOOL_BIN);
        return unit.run(args, env);
    }

    static std::string banner()
    {
        return std::string("[ZARN] ") + ZARN_TOOL_BIN + " r";
    }

    // Standard error less the start banner (which must come first).
    static std::string after_banner(const std::string &err)
    {
        std::string b = banner();
        if (err.compare(0, b.size(), b) != 0)
            return "<no banner> " + err;
        std::size_t nl = err.find('\n');
        return nl == std::string::npos ? "<no banner end> " + err : err.substr(nl + 1);
    }

    zarn_test::SimulatedUnit unit;
};

} // namespace tool_test
