// zarn_tool --prometheus: the Prometheus exposition over HTTP, checked with
// curl, promtool and a real Prometheus server scraping two simulated units.
#include "tool_fixture.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sys/wait.h>
#include <thread>

#include <nlohmann/json.hpp>

namespace tool_test {
namespace {

const char kPromtool[] = "/usr/bin/promtool";
const char kPrometheus[] = "/usr/bin/prometheus";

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

    // Starts the metrics endpoint and waits until it answers.
    static std::unique_ptr<zarn_test::UnitProcess> serve(zarn_test::SimulatedUnit &u, const std::string &endpoint,
                                                         int port, const zarn_test::Env &env = {})
    {
        auto p = u.start({ZARN_TOOL_BIN, "--prometheus", endpoint}, env);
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

const std::string kFullScrape =
    "# HELP zarn_fifo_packets_total Packets counted by the fabric's FIFOs, by FIFO side and direction.\n"
    "# TYPE zarn_fifo_packets_total counter\n"
    "zarn_fifo_packets_total{fifo=\"radio\",direction=\"rx\"} 1\n"
    "zarn_fifo_packets_total{fifo=\"radio\",direction=\"tx\"} 2\n"
    "zarn_fifo_packets_total{fifo=\"cpu\",direction=\"rx\"} 3\n"
    "zarn_fifo_packets_total{fifo=\"cpu\",direction=\"tx\"} 4\n"
    "# HELP zarn_gateway_info Last gateway values seen by the PL Ethernet driver, as labels.\n"
    "# TYPE zarn_gateway_info gauge\n"
    "zarn_gateway_info{gateway_tag=\"42\",gateway_ep=\"3\",local_tag=\"5\",gateway_addr=\"0x00000007\"} 1\n"
    "# HELP zarn_temperature_celsius Temperature of a sensor in degrees Celsius.\n"
    "# TYPE zarn_temperature_celsius gauge\n"
    "zarn_temperature_celsius{sensor=\"zynq\"} 34.57424\n"
    "zarn_temperature_celsius{sensor=\"LMS7002\"} 41.5\n"
    "zarn_temperature_celsius{sensor=\"TX Amplifiers\"} 45\n"
    "# HELP zarn_oscillator_output_enabled 1 when the SiT5356 oscillator's output is enabled, 0 when disabled.\n"
    "# TYPE zarn_oscillator_output_enabled gauge\n"
    "zarn_oscillator_output_enabled 1\n"
    "# HELP zarn_scrape_errors_total Values that could not be read and were left out of a scrape.\n"
    "# TYPE zarn_scrape_errors_total counter\n"
    "zarn_scrape_errors_total 0\n";

TEST_F(Metrics, EveryReadableValueWithHelpAndType)
{
    populate(unit, 1, "41500");
    int port = free_port();
    auto p = serve(unit, "tcp://127.0.0.1:" + std::to_string(port), port, bus_env(unit));

    auto r = curl({"-D", "-", url(port)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t split = r.out.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << r.out;
    const std::string head = r.out.substr(0, split + 2), body = r.out.substr(split + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: text/plain; version=0.0.4\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(body, kFullScrape);

    auto check = promtool_check(body);
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    // Each scrape reads afresh.
    unit.set_reg(kMainUio, 0x80, 4294967295u);
    unit.write_file("i2c-regs", "01 0000\n");
    r = curl({url(port)});
    EXPECT_NE(r.out.find("zarn_fifo_packets_total{fifo=\"radio\",direction=\"rx\"} 4294967295\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("zarn_oscillator_output_enabled 0\n"), std::string::npos) << r.out;

    p->signal(SIGINT);
    auto end = p->wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out, "exiting metrics server\n");
}

TEST_F(Metrics, UnreadableValuesAreLeftOutAndCounted)
{
    // No register block, no driver, no sensors, no oscillator bus: twelve
    // values per scrape cannot be read.
    unit.remove("sys/class/uio/uio0");
    int port = free_port();
    auto p = serve(unit, "tcp://127.0.0.1:" + std::to_string(port), port);
    const std::string errors_only =
        "# HELP zarn_scrape_errors_total Values that could not be read and were left out of a scrape.\n"
        "# TYPE zarn_scrape_errors_total counter\n"
        "zarn_scrape_errors_total ";
    EXPECT_EQ(curl({url(port)}).out, errors_only + "12\n");
    EXPECT_EQ(curl({url(port)}).out, errors_only + "24\n");
    EXPECT_EQ(promtool_check(errors_only + "24\n").status, 0);

    // One board sensor with a reading that is no number: only it is missing.
    populate(unit, 1, "inf");
    unit.add_uio(kMainUio, "uio_vela020\n");
    unit.set_reg(kMainUio, 0x80, 1);
    unit.set_reg(kMainUio, 0x84, 2);
    unit.set_reg(kMainUio, 0x98, 3);
    unit.set_reg(kMainUio, 0x9c, 4);
    auto r = curl({url(port)});
    EXPECT_NE(r.out.find("zarn_fifo_packets_total{fifo=\"cpu\",direction=\"tx\"} 4\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("LMS7002"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{sensor=\"TX Amplifiers\"} 45\n"), std::string::npos) << r.out;
    // The LMS7002 reading and the oscillator (no bus in this run).
    EXPECT_NE(r.out.find("zarn_scrape_errors_total 26\n"), std::string::npos) << r.out;
    EXPECT_EQ(promtool_check(r.out).status, 0) << r.out;
}

// The register window stays mapped between scrapes (a scrape neither maps
// nor unmaps it), and each scrape still finds the block by its name: new
// values, a block replaced or moved, are read where the block is now.
TEST_F(Metrics, RegisterWindowKeptAndFollowedBetweenScrapes)
{
    populate(unit, 1, "41500");
    int port = free_port();
    auto p = serve(unit, "tcp://127.0.0.1:" + std::to_string(port), port);
    auto radio_rx = [&]() {
        auto r = curl({url(port)});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string key = "zarn_fifo_packets_total{fifo=\"radio\",direction=\"rx\"} ";
        std::size_t at = r.out.find(key);
        if (at == std::string::npos)
            return std::string("(none)");
        at += key.size();
        return r.out.substr(at, r.out.find('\n', at) - at);
    };
    // The server's own mappings of a uio node.
    auto uio_maps = [&]() {
        std::ifstream f("/proc/" + std::to_string(p->pid()) + "/maps");
        std::string line, found;
        while (std::getline(f, line))
            if (line.find("/dev/uio") != std::string::npos)
                found += line.substr(line.find("/dev/uio")) + '\n';
        return found;
    };
    EXPECT_EQ(uio_maps(), "") << "nothing mapped before the first scrape";
    EXPECT_EQ(radio_rx(), "1");
    const std::string kept = uio_maps();
    EXPECT_NE(kept, "") << "the window is kept after a scrape";
    for (uint32_t v : {7u, 0u, 4294967295u}) {
        unit.set_reg(kMainUio, 0x80, v);
        EXPECT_EQ(radio_rx(), std::to_string(v));
    }
    EXPECT_EQ(uio_maps(), kept) << "scrapes of the same block map nothing new";

    struct Step {
        const char *what;
        std::function<void()> change;
        const char *rx;
    };
    const Step steps[] = {
        {"a new block under the same name",
         [&] {
             unit.remove("dev/uio0");
             unit.add_uio(kMainUio, "uio_vela020\n");
             unit.set_reg(kMainUio, 0x80, 500);
         },
         "500"},
        {"the block moved to uio5",
         [&] {
             unit.remove("sys/class/uio/uio0");
             unit.remove("dev/uio0");
             unit.add_uio(5, "uio_vela020\n");
             unit.set_reg(5, 0x80, 600);
         },
         "600"},
        {"the block gone", [&] { unit.remove("sys/class/uio/uio5"); }, "(none)"},
        {"back at uio5", [&] { unit.add_uio(5, "uio_vela020\n"); unit.set_reg(5, 0x80, 601); }, "601"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        EXPECT_EQ(radio_rx(), s.rx);
    }
}

// A driver number is read by the same rule in the status document and in a
// scrape: blanks and tabs, an optional prefix, the digits up to the first
// other character. The document shows 0 where there are no digits and all
// ones where there are too many; a scrape leaves such a value out.
TEST_F(Metrics, DriverNumbersReadAsInTheStatusDocument)
{
    struct Case {
        const char *label;
        std::string file;
        unsigned long long in_document;
        const char *in_scrape;  // the gateway_tag label; nullptr: left out
    } cases[] = {
        {"driver_form", "0x0000002a\n", 42, "42"},
        {"bare_digits", "2a", 42, "42"},
        {"blanks_and_upper_prefix", " \t0X2A\n", 42, "42"},
        {"stops_at_non_digit", "0x12g4\n", 0x12, "18"},
        {"second_prefix_ends_the_digits", "0x0x5\n", 0, "0"},
        {"blank_after_prefix", "0x 5\n", 0, nullptr},
        {"tab_after_prefix", "0x\t5\n", 0, nullptr},
        {"carriage_return_is_no_blank", "\r0x5\n", 0, nullptr},
        {"prefix_only", "0x\n", 0, nullptr},
        {"no_digits", "zz\n", 0, nullptr},
        {"sign", "-5\n", 0, nullptr},
        {"empty_file", "", 0, nullptr},
        {"all_ones", "0xffffffff\n", 0xffffffffu, "4294967295"},
        {"beyond_32_bits", "0x100000000\n", 0xffffffffu, nullptr},
    };
    scrape_each(cases, "sys/zarn_pl_eth/last_gateway_tag", [&](const Case &c, const std::string &scrape) {
        auto j = tool({"-j"});
        ASSERT_EQ(j.status, 0) << j.err;
        EXPECT_EQ(nlohmann::json::parse(j.out).at("extra").at("gateway_tag").get<unsigned long long>(),
                  c.in_document);
        if (c.in_scrape != nullptr)
            EXPECT_NE(scrape.find("zarn_gateway_info{gateway_tag=\"" + std::string(c.in_scrape) +
                                  "\",gateway_ep=\"3\",local_tag=\"5\",gateway_addr=\"0x00000007\"} 1\n"),
                      std::string::npos)
                << scrape;
        else
            EXPECT_EQ(scrape.find("zarn_gateway_info"), std::string::npos) << scrape;
    });
}

// A board sensor's temp1_input is read by the same rule by -t and by a
// scrape: the decimal integer of millidegrees at the start of the line. A
// line with no integer there, with a number that is not finite or with an
// integer beyond 64 bits is no reading: -t warns, a scrape leaves it out.
TEST_F(Metrics, BoardReadingsReadAsByTheTemperatureCommand)
{
    const std::string not_read =
        kYellow + "could not read  /sys/class/hwmon/hwmon0/temp1_input\n" + kReset;
    struct Case {
        const char *label;
        std::string file;
        const char *value;  // as -t prints it; nullptr: no reading
        const char *in_scrape;
    } cases[] = {
        {"millidegrees", "41500\n", "41.5", "41.5"},
        {"whole_degrees", "45000\n", "45", "45"},
        {"blank_and_sign", " +41500\n", "41.5", "41.5"},
        {"below_zero", "-5000\n", "-5", "-5"},
        {"integer_part_only", "41.5\n", "0.041", "0.041"},
        {"beyond_32_bits", "3000000000\n", "3e+06", "3e+06"},
        {"no_integer_first", ".5\n", nullptr, nullptr},
        {"not_finite", "1e400\n", nullptr, nullptr},
        {"infinite", "inf\n", nullptr, nullptr},
        {"not_a_number", "nan\n", nullptr, nullptr},
        {"beyond_64_bits", "99999999999999999999\n", nullptr, nullptr},
        {"empty_line", "\n", nullptr, nullptr},
    };
    scrape_each(cases, "sys/class/hwmon/hwmon0/temp1_input", [&](const Case &c, const std::string &scrape) {
        auto t = tool({"-t"});
        EXPECT_EQ(t.status, 0);
        const std::string lms =
            c.value != nullptr ? "[ZARN] LMS7002 temperature is " + std::string(c.value) + "\n" : not_read;
        EXPECT_EQ(after_banner(t.err),
                  "[ZARN] zynq temp is 34.57\n" + lms + "[ZARN] TX Amplifiers temperature is 45\n");
        if (c.in_scrape != nullptr)
            EXPECT_NE(scrape.find("zarn_temperature_celsius{sensor=\"LMS7002\"} " + std::string(c.in_scrape) + "\n"),
                      std::string::npos)
                << scrape;
        else
            EXPECT_EQ(scrape.find("LMS7002"), std::string::npos) << scrape;
        EXPECT_NE(scrape.find("zarn_temperature_celsius{sensor=\"TX Amplifiers\"} 45\n"), std::string::npos)
            << scrape;
    });
}

TEST_F(Metrics, HttpAnswers)
{
    populate(unit, 1, "41500");
    int port = free_port();
    auto p = serve(unit, "tcp://127.0.0.1:" + std::to_string(port), port);
    struct Case {
        std::vector<std::string> args;
        const char *code;
    } cases[] = {
        {{url(port)}, "200"},
        {{"-I", url(port)}, "200"},  // HEAD
        {{url(port, "/")}, "404"},
        {{url(port, "/metrics/x")}, "404"},
        {{"-X", "POST", "--data", "a=1", url(port)}, "405"},
        {{"-X", "DELETE", url(port)}, "405"},
        {{url(port, "/metrics?" + std::string(9000, 'a'))}, "414"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = curl(args);
        EXPECT_EQ(r.out, c.code) << c.args.back().substr(0, 60) << " " << r.err;
    }

    // A request line that is not HTTP.
    EXPECT_EQ(raw(port, "NONSENSE\r\n\r\n").rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);

    // Keep-alive: two scrapes on one connection; "Connection: close" is honoured.
    auto r = curl({"-v", "-o", "/dev/null", "-o", "/dev/null", url(port), url(port)});
    EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
    std::string closed = raw(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(closed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << closed;
    EXPECT_NE(closed.find("Connection: close\r\n"), std::string::npos) << closed;
    EXPECT_NE(closed.find("zarn_scrape_errors_total"), std::string::npos);  // whole body, then the close

    // Four idle connections hold every worker: the next one is told at once.
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(connect_to(port));
    // (The server takes the idle connections in its own time: ask until
    // they are all held, within a bound.)
    zarn_test::RunResult busy;
    for (int i = 0; i < 50; ++i) {
        busy = curl({"-D", "-", "-o", "/dev/null", url(port)});
        if (busy.out.rfind("HTTP/1.1 503", 0) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(busy.out.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << busy.out;
    EXPECT_NE(busy.out.find("Retry-After: 1\r\n"), std::string::npos) << busy.out;
    for (int fd : idle)
        close(fd);
    std::string code;
    for (int i = 0; i < 50 && code != "200"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        code = curl({"-o", "/dev/null", "-w", "%{http_code}", url(port)}).out;
    }
    EXPECT_EQ(code, "200");
}

TEST_F(Metrics, EndpointFormsAsForTheWebServer)
{
    populate(unit, 1, "41500");
    int port = free_port();
    ASSERT_GT(port, 0);
    auto p = serve(unit, "tcp://*:" + std::to_string(port), port);
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", url(port)}).out, "200");
    if (free_port(true) > 0) {
        auto r = curl({"-g", "-o", "/dev/null", "-w", "%{http_code}",
                       "http://[::1]:" + std::to_string(port) + "/metrics"});
        EXPECT_EQ(r.out, "200") << r.err;
    }
    // The port is taken now; so is a malformed endpoint refused.
    for (const std::string &endpoint :
         {"tcp://127.0.0.1:" + std::to_string(port), std::string("nonsense"), std::string("tcp://127.0.0.1:x")}) {
        auto r = tool({"--prometheus", endpoint});
        EXPECT_EQ(r.status, 1) << endpoint;
        EXPECT_EQ(after_banner(r.err), "Couldn't bind address: '" + endpoint + "'\n");
    }
    p->signal(SIGINT);
    EXPECT_EQ(p->wait().status, 0);
}

// The new long option takes no abbreviation away from the documented ones.
TEST_F(Metrics, ShortestAbbreviationsStillWork)
{
    unit.set_reg(kMainUio, 0x20, 0xa5);
    auto r = tool({"--m", "0f", "--wr", "20", "5a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "(write 0x00000020) & 0x0000000f  = 0x0000000a\n");
    EXPECT_EQ(unit.reg(kMainUio, 0x20), 0xaau);
}

// ---- a real Prometheus server scraping two units ---------------------------------

class Prometheus {
public:
    Prometheus(const std::string &dir, const std::vector<std::pair<std::string, int>> &targets)
    {
        port_ = free_port();
        std::ofstream cfg(dir + "/prometheus.yml");
        cfg << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
               "scrape_configs:\n  - job_name: zarn\n    static_configs:\n";
        for (const auto &t : targets)
            cfg << "      - targets: ['127.0.0.1:" << t.second << "']\n        labels: {unit: " << t.first
                << "}\n";
        cfg.close();
        const std::string config = "--config.file=" + dir + "/prometheus.yml";
        const std::string data = "--storage.tsdb.path=" + dir + "/data";
        const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
        const std::string log = dir + "/prometheus.log";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(kPrometheus, kPrometheus, config.c_str(), data.c_str(), listen.c_str(), "--log.level=warn",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Prometheus()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    // unit label -> value of the query's series.
    std::map<std::string, std::string> query(const std::string &promql) const
    {
        auto r = zarn_test::run_program({"/usr/bin/curl", "-sS", "--max-time", "5", "-G",
                                         "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query",
                                         "--data-urlencode", "query=" + promql});
        std::map<std::string, std::string> values;
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        if (j.is_discarded() || j.value("status", "") != "success")
            return values;
        for (const auto &series : j["data"]["result"])
            values[series["metric"].value("unit", "")] = series["value"][1].get<std::string>();
        return values;
    }

    // Polls until the query gives exactly `want` (or the deadline passes).
    bool wait_for(const std::string &promql, const std::map<std::string, std::string> &want,
                  std::chrono::steady_clock::time_point deadline, std::map<std::string, std::string> *last) const
    {
        while (std::chrono::steady_clock::now() < deadline) {
            *last = query(promql);
            if (*last == want)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int port_ = -1;
};

TEST_F(Metrics, ScrapedByARealPrometheus)
{
    if (access(kPrometheus, X_OK) != 0)
        GTEST_SKIP() << "prometheus is not installed";
    zarn_test::SimulatedUnit other;
    other.add_uio(kMainUio, "uio_vela020\n");
    populate(unit, 11, "41500");
    populate(other, 22, "38250");
    int port_a = free_port();
    auto a = serve(unit, "tcp://127.0.0.1:" + std::to_string(port_a), port_a, bus_env(unit));
    int port_b = free_port();
    auto b = serve(other, "tcp://127.0.0.1:" + std::to_string(port_b), port_b, bus_env(other));

    Prometheus prom(unit.path(""), {{"a", port_a}, {"b", port_b}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::map<std::string, std::string> last;
    const std::string radio_rx = "zarn_fifo_packets_total{fifo=\"radio\",direction=\"rx\"}";
    EXPECT_TRUE(prom.wait_for(radio_rx, {{"a", "11"}, {"b", "22"}}, deadline, &last))
        << "last: " << nlohmann::json(last).dump();
    EXPECT_TRUE(prom.wait_for("zarn_temperature_celsius{sensor=\"LMS7002\"}", {{"a", "41.5"}, {"b", "38.25"}},
                              deadline, &last))
        << "last: " << nlohmann::json(last).dump();
    EXPECT_TRUE(prom.wait_for("zarn_gateway_info{gateway_tag=\"42\"}", {{"a", "1"}, {"b", "1"}}, deadline, &last))
        << "last: " << nlohmann::json(last).dump();

    // A register changes on one unit; the next scrape carries it.
    unit.set_reg(kMainUio, 0x80, 12345);
    EXPECT_TRUE(prom.wait_for(radio_rx, {{"a", "12345"}, {"b", "22"}}, deadline, &last))
        << "last: " << nlohmann::json(last).dump();
    EXPECT_TRUE(prom.wait_for("zarn_scrape_errors_total", {{"a", "0"}, {"b", "0"}}, deadline, &last))
        << "last: " << nlohmann::json(last).dump();
}

} // namespace
} // namespace tool_test
