// The programs on a unit past 2038: every file of the simulated unit dated
// 2040 and the clock at 2040 (libfaketime, preloaded into the programs; on
// the unit's 32-bit build, run under qemu-user, the library for that
// architecture is preloaded inside the emulated process and time() there
// fails with EOVERFLOW as the C library does past 2038). Each program's
// output, status and files must be what the same command gives on the same
// unit today. With a 32-bit time_t, stat and fstat fail with EOVERFLOW for
// such files: this is the build where the test bites.
#include "tool_fixture.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <thread>

namespace tool_test {
namespace {

// 2040-01-01 00:00:00 UTC.
const char kFileDate[] = "@2208988800";
const char kClock[] = "@2040-01-01 00:00:00";

class Past2038 : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        if (IsSkipped())
            return;
        if (access(ZARN_FAKETIME_LIB, R_OK) != 0)
            GTEST_SKIP() << "libfaketime for this architecture is not installed: " << ZARN_FAKETIME_LIB;
        unit.set_reg(kMainUio, 0x80, 11);
        unit.set_reg(kMainUio, 0x84, 22);
        unit.set_reg(kMainUio, 0x98, 33);
        unit.set_reg(kMainUio, 0x9c, 44);
        unit.set_reg(kMainUio, 0x04, 0x30);
        unit.set_reg(kMainUio, 0x140, 0x1);
        driver_files("0x0000002a\n", "0x00000003\n", "0x00000005\n", "0x00000007\n");
        const std::string iio = "sys/bus/iio/devices/iio:device0/in_temp0";
        unit.write_file(iio + "_raw", "2500\n");
        unit.write_file(iio + "_offset", "-2219\n");
        unit.write_file(iio + "_scale", "123.04\n");
        unit.write_file("sys/class/hwmon/hwmon0/of_node/sensor_name", std::string("LMS7002") + '\0');
        unit.write_file("sys/class/hwmon/hwmon0/temp1_input", "41500\n");
        unit.write_file("sys/class/hwmon/hwmon1/of_node/sensor_name", std::string("TX Amplifiers") + '\0');
        unit.write_file("sys/class/hwmon/hwmon1/temp1_input", "45000\n");
        unit.write_file("etc/vela/cpe.conf", "{\"radio\": {\"name\": \"unit 7\", \"band\": {\"id\": \"b3\"}}}\n");
        unit.write_file("i2c-regs", "01 0400\n");
        // libfaketime keeps its state in a POSIX semaphore and shared
        // memory, under /dev/shm: the unit's /dev needs one.
        unit.make_dir("dev/shm");
    }

    // The environment of a run: the fake buses, and past 2038 the clock.
    zarn_test::Env env(bool past, bool clock = true) const
    {
        zarn_test::Env e = {{"LD_PRELOAD", ZARN_FAKEBUS_PRELOAD},
                            {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                            {"FAKEBUS_I2C_REGS", unit.path("i2c-regs")},
                            {"FAKEBUS_SPI_RX", "2447"}};
#ifdef ZARN_RF_BIST_BIN
        e["SOAPY_SDR_PLUGIN_PATH"] = VELA_RADIO_SIM_MODULE_DIR;
        e["SOAPY_SDR_ROOT"] = VELA_RADIO_SIM_EMPTY_ROOT;
#endif
        if (past && clock) {
            e["LD_PRELOAD"] = std::string(ZARN_FAKEBUS_PRELOAD) + ":" + ZARN_FAKETIME_LIB;
            e["FAKETIME"] = kClock;
            // The unit's monotonic clock counts from its boot, whatever the
            // date: only the wall clock is moved.
            e["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
        }
        return e;
    }

    // Every file and directory of the unit dated 2040 (by the build
    // machine's touch: a 32-bit program cannot even name the date).
    void date_everything(const char *date)
    {
        auto r = zarn_test::run_program(
            {"/usr/bin/find", unit.root(), "-exec", "/usr/bin/touch", "-h", "-d", date, "{}", "+"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void date_everything_2040() { date_everything(kFileDate); }

    // Dated back to today, the fixture's own (32-bit) file handling, which
    // stats, can remove it again.
    void TearDown() override
    {
        if (!IsSkipped())
            date_everything("now");
    }

    // Rewrites a file of the unit in place without looking at its times.
    void put_file(const std::string &rel, const std::string &content)
    {
        int fd = ::open(unit.path(rel).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0) << rel;
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size())) << rel;
        ::close(fd);
    }

    struct Outcome {
        int status;
        std::string out, err, regs;
        bool operator==(const Outcome &o) const
        {
            return status == o.status && out == o.out && err == o.err && regs == o.regs;
        }
    };

    // A command's outcome, with the register block and the oscillator's
    // registers after it.
    Outcome run(const std::vector<std::string> &argv, bool past, bool clock = true)
    {
        auto r = unit.run(argv, env(past, clock));
        return {r.status, r.out, r.err, unit.read_file("dev/uio0") + unit.read_file("i2c-regs")};
    }

    // What a server answers: started, asked once by raw bytes on a fresh
    // connection (read to the close, or to the reply's Content-Length),
    // stopped with SIGINT.
    Outcome serve(const std::vector<std::string> &argv, int port, const std::string &request, bool past)
    {
        auto p = unit.start(argv, env(past));
        std::string reply;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (reply.empty() && std::chrono::steady_clock::now() < deadline && p->running()) {
            int fd = connect_to(port);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            for (;;) {
                pollfd pf{fd, POLLIN, 0};
                if (poll(&pf, 1, 10000) <= 0)
                    break;
                char buf[4096];
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                reply.append(buf, static_cast<std::size_t>(n));
                const std::size_t head = reply.find("\r\n\r\n");
                const std::size_t len = reply.find("Content-Length: ");
                if (head != std::string::npos && len != std::string::npos &&
                    reply.size() >= head + 4 + std::stoul(reply.substr(len + 16)))
                    break;
            }
            close(fd);
        }
        p->signal(SIGINT);
        auto r = p->wait(60000);
        // Whether the stop cut a wait short (and said so) is timing.
        const std::string interrupted = "zmq error: Interrupted system call\n";
        for (std::size_t at; (at = r.err.find(interrupted)) != std::string::npos;)
            r.err.erase(at, interrupted.size());
        return {r.status, reply + "\n--- stdout:\n" + r.out, r.err, unit.read_file("dev/uio0")};
    }
};

TEST_F(Past2038, EveryProgramAsToday)
{
    const int port_w = free_port(), port_m = free_port();
    ASSERT_GT(port_w, 0);
    ASSERT_GT(port_m, 0);
    struct Command {
        const char *label;
        std::vector<std::string> argv;
        int port;  // 0: a command; else a server asked once on this port
        std::string request;
        // Past 2038 with the clock moved as well as the files. The
        // self-test reads no wall clock: it waits on the monotonic clock
        // until an absolute time, and libfaketime shifts such a deadline by
        // its wall-clock offset even with the monotonic clock left alone
        // (the wait never ends past 2038, and fails with EINVAL before), so
        // it runs on the dated files at the true time.
        bool clock = true;
    };
    std::vector<Command> commands = {
        {"tool -j", {ZARN_TOOL_BIN, "-j"}, 0, ""},
        {"tool -s", {ZARN_TOOL_BIN, "-s"}, 0, ""},
        {"tool -r", {ZARN_TOOL_BIN, "-r", "80"}, 0, ""},
        {"tool -m -w", {ZARN_TOOL_BIN, "-m", "0f", "-w", "20", "5a"}, 0, ""},
        {"tool -t", {ZARN_TOOL_BIN, "-t"}, 0, ""},
        {"tool -z", {ZARN_TOOL_BIN, "-z"}, 0, ""},
        {"tool -o", {ZARN_TOOL_BIN, "-o", "1"}, 0, ""},
        {"tool -V", {ZARN_TOOL_BIN, "-V"}, 0, ""},
        {"tool -W",
         {ZARN_TOOL_BIN, "-W", "tcp://127.0.0.1:" + std::to_string(port_w)},
         port_w,
         "GET / HTTP/1.1\r\nHost: unit\r\n\r\n"},
        {"tool --prometheus",
         {ZARN_TOOL_BIN, "--prometheus", "tcp://127.0.0.1:" + std::to_string(port_m)},
         port_m,
         "GET /metrics HTTP/1.1\r\nHost: unit\r\nConnection: close\r\n\r\n"},
        {"gps", {ZARN_GPS_BIN, "-o", "-r", "-f"}, 0, ""},
        {"sim", {ZARN_SIM_BIN, "-o", "-r", "-w", "abc", "-r", "--off", "-r"}, 0, ""},
        {"config_parse", {ZARN_CONFIG_PARSE_BIN, "radio:band:id"}, 0, ""},
    };
#ifdef ZARN_RF_BIST_BIN
    {
        std::ifstream in(ZARN_SHIPPED_CONFIG_DIR "/bist_config.json", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        unit.write_file("etc/bist_config.json", text);
    }
    commands.push_back({"rf_bist", {ZARN_RF_BIST_BIN, "-q", "-l", "internal"}, 0, "", false});
#endif

    // Today, then past 2038, on the same unit from the same start.
    const std::string regs = unit.read_file("dev/uio0"), osc = unit.read_file("i2c-regs");
    std::vector<Outcome> today;
    for (const Command &c : commands) {
        unit.write_file("dev/uio0", regs, 0666);
        unit.write_file("i2c-regs", osc);
        today.push_back(c.port ? serve(c.argv, c.port, c.request, false) : run(c.argv, false));
    }
    date_everything_2040();
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const Command &c = commands[i];
        SCOPED_TRACE(c.label);
        put_file("dev/uio0", regs);
        put_file("i2c-regs", osc);
        date_everything_2040();
        Outcome past = c.port ? serve(c.argv, c.port, c.request, true) : run(c.argv, true, c.clock);
        EXPECT_EQ(past.status, today[i].status);
        EXPECT_EQ(past.out, today[i].out);
        EXPECT_EQ(past.err, today[i].err);
        EXPECT_TRUE(past.regs == today[i].regs) << "the registers differ afterwards";
    }
    // The commands did their work (not two equal failures).
    EXPECT_EQ(today[0].status, 0) << today[0].err;
    EXPECT_NE(today[0].out.find("\"radio\":{\"rx\":11,\"tx\":22}"), std::string::npos) << today[0].out;
    EXPECT_NE(today[8].out.find("\"gateway_tag\":42"), std::string::npos) << today[8].out;
    EXPECT_NE(today[9].out.find("zarn_temperature_celsius{sensor=\"LMS7002\"} 41.5\n"), std::string::npos)
        << today[9].out;
    EXPECT_EQ(today[12].out, "b3\n");
}

// The files really are past 2038 for the programs: a 32-bit stat of one
// fails, as it would on the unit.
TEST_F(Past2038, FixtureFilesAreDatedPast2038)
{
    date_everything_2040();
    struct stat st;
    const int rc = ::stat(unit.path("sys/zarn_pl_eth/last_gateway_tag").c_str(), &st);
    if (sizeof(time_t) == 4) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, EOVERFLOW);
    } else {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(st.st_mtime, static_cast<time_t>(2208988800LL));
    }
}

} // namespace
} // namespace tool_test
