// The metrics endpoint on a simulated unit whose every value is readable,
// for the tests of --prometheus.
#pragma once

#include "tool_fixture.h"

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tool_test {

const char kPromtool[] = "/usr/bin/promtool";

class Metrics : public ToolTest {
protected:
    // A unit whose every value is readable: counters 1..4, the driver's four
    // files, the Zynq at 34.57424 degrees, the board sensors, and an
    // oscillator with its output on.
    static void populate(zarn_test::SimulatedUnit &u, uint32_t radio_rx, const char *lms_millideg)
    {
        u.set_reg(kMainUio, 0x80, radio_rx);
        u.set_reg(kMainUio, 0x84, 2);
        u.set_reg(kMainUio, 0x98, 3);
        u.set_reg(kMainUio, 0x9c, 4);
        u.write_file("sys/zarn_pl_eth/last_gateway_tag", "0x0000002a\n");
        u.write_file("sys/zarn_pl_eth/last_gateway_ep", "0x00000003\n");
        u.write_file("sys/zarn_pl_eth/last_local_tag", "0x00000005\n");
        u.write_file("sys/zarn_pl_eth/last_gateway_addr", "0x00000007\n");
        const std::string iio = "sys/bus/iio/devices/iio:device0/in_temp0";
        u.write_file(iio + "_raw", "2500\n");
        u.write_file(iio + "_offset", "-2219\n");
        u.write_file(iio + "_scale", "123.04\n");
        u.write_file("sys/class/hwmon/hwmon0/of_node/sensor_name", std::string("LMS7002") + '\0');
        u.write_file("sys/class/hwmon/hwmon0/temp1_input", std::string(lms_millideg) + "\n");
        u.write_file("sys/class/hwmon/hwmon1/of_node/sensor_name", std::string("TX Amplifiers") + '\0');
        u.write_file("sys/class/hwmon/hwmon1/temp1_input", "45000\n");
        u.write_file("i2c-regs", "01 0400\n");
    }

    static zarn_test::Env bus_env(const zarn_test::SimulatedUnit &u)
    {
        return {{"LD_PRELOAD", ZARN_FAKEBUS_PRELOAD},
                {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                {"FAKEBUS_I2C_REGS", u.path("i2c-regs")}};
    }

    // Starts the metrics endpoint and waits until it answers; extra
    // arguments go after the endpoint.
    static std::unique_ptr<zarn_test::UnitProcess> serve(zarn_test::SimulatedUnit &u, const std::string &endpoint,
                                                         int port, const zarn_test::Env &env = {},
                                                         const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv = {ZARN_TOOL_BIN, "--prometheus", endpoint};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto p = u.start(argv, env);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline && p->running()) {
            int fd = connect_to(port);
            if (fd >= 0) {
                close(fd);
                return p;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "metrics endpoint did not come up: " << p->err_so_far();
        return p;
    }

    static zarn_test::RunResult curl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--max-time", "10"});
        return zarn_test::run_program(args);
    }

    static std::string url(int port, const std::string &path = "/metrics")
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // Raw bytes to the port through bash's /dev/tcp; what comes back.
    static std::string raw(int port, const std::string &bytes)
    {
        auto r = zarn_test::run_program(
            {"/bin/bash", "-c",
             "exec 3<>/dev/tcp/127.0.0.1/$0 && printf '%s' \"$1\" >&3 && timeout 10 cat <&3", std::to_string(port),
             bytes});
        return r.out;
    }

    // One endpoint on a unit populated as above; for each case, c.file is
    // written at rel and check(c, scrape) looks at the scrape that follows.
    template <typename Case, std::size_t N, typename Check>
    void scrape_each(const Case (&cases)[N], const std::string &rel, Check check)
    {
        populate(unit, 1, "41500");
        int port = free_port();
        auto p = serve(unit, "tcp://127.0.0.1:" + std::to_string(port), port);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.label);
            unit.write_file(rel, c.file);
            auto r = curl({url(port)});
            ASSERT_EQ(r.status, 0) << r.err;
            check(c, r.out);
        }
    }

    static zarn_test::RunResult promtool_check(const std::string &text)
    {
        return zarn_test::run_program({kPromtool, "check", "metrics"}, {}, text);
    }
};


} // namespace tool_test
