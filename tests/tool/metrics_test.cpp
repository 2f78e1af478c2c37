// zarn_tool --prometheus: the Prometheus exposition over HTTP, checked with
// curl, promtool and a real Prometheus server scraping two simulated units.
#include "metrics_fixture.h"

#include <chrono>
#include <crypt.h>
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

// Both tests that start a Prometheus server check that this binary is executable and skip when it
// is not. The Prometheus class below runs it by this path.
const char kPrometheus[] = "/usr/bin/prometheus";

// The exact body of a scrape after populate(unit, 1, "41500") with the oscillator bus present. It
// is compared as one string, so order and spacing count too. The zynq value is (2500 - 2219) *
// 123.04 / 1000 = 34.57424, and the LMS7002's 41500 millidegrees give 41.5. The driver's
// 0x0000002a becomes the decimal label 42, while gateway_addr keeps its hexadecimal form. Changing
// a value in populate means changing it here as well.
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

// Compares headers and body of one scrape with exact text, then changes a register and the
// oscillator's bus register and scrapes again on the same process. bus_env is needed for the
// oscillator: without the preloaded bus its value counts as a scrape error.
TEST_F(Metrics, EveryReadableValueWithHelpAndType)
{
    populate(unit, 1, "41500");
    int port = free_port();
    auto p = serve(unit, "tcp://127.0.0.1:" + std::to_string(port), port, bus_env(unit));

    // "-D -" sends the response headers to stdout ahead of the body, so r.out holds both and is
    // split at the first blank line.
    auto r = curl({"-D", "-", url(port)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t split = r.out.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << r.out;
    // head keeps the CRLF of its last header line (split + 2), so a search for a header that ends
    // in "\r\n" also matches the last one. The body begins after all four bytes of the separator.
    const std::string head = r.out.substr(0, split + 2), body = r.out.substr(split + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: text/plain; version=0.0.4\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(body, kFullScrape);

    auto check = promtool_check(body);
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    // Each scrape reads afresh.
    unit.set_reg(kMainUio, 0x80, 4294967295u);
    // Going from 0400 to 0000 in register 01 turns the reported output state from 1 to 0. The
    // counter is set to the largest 32-bit value to show that it is printed in full, neither
    // negative nor in exponent form.
    unit.write_file("i2c-regs", "01 0000\n");
    r = curl({url(port)});
    EXPECT_NE(r.out.find("zarn_fifo_packets_total{fifo=\"radio\",direction=\"rx\"} 4294967295\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("zarn_oscillator_output_enabled 0\n"), std::string::npos) << r.out;

    // SIGINT is the regular way to stop the server: it ends with status 0, and the farewell is all
    // it has written to stdout.
    p->signal(SIGINT);
    auto end = p->wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out, "exiting metrics server\n");
}

// The error counter adds up over the life of the process: 12 after the first scrape, 24 after the
// second, and 26 after a third in which two values are missing. A metric with no value to show
// loses its HELP and TYPE lines too, so the first two bodies hold the error counter alone.
TEST_F(Metrics, UnreadableValuesAreLeftOutAndCounted)
{
    // No register block, no driver, no sensors, no oscillator bus: twelve
    // values per scrape cannot be read.
    unit.remove("sys/class/uio/uio0");
    int port = free_port();
    // Started without bus_env, so the oscillator stays unreadable for the whole test, even after
    // populate has written the i2c-regs file.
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
    // populate set the counters while the block's class entry was gone. The entry is made again
    // here and the four registers are written once more after it, so the expected values do not
    // depend on what add_uio does to the registers.
    unit.add_uio(kMainUio, "uio_vela020\n");
    unit.set_reg(kMainUio, 0x80, 1);
    unit.set_reg(kMainUio, 0x84, 2);
    unit.set_reg(kMainUio, 0x98, 3);
    unit.set_reg(kMainUio, 0x9c, 4);
    auto r = curl({url(port)});
    EXPECT_NE(r.out.find("zarn_fifo_packets_total{fifo=\"cpu\",direction=\"tx\"} 4\n"), std::string::npos) << r.out;
    // The sensor's name must not appear at all: a reading of "inf" is dropped, not exported as an
    // infinite sample.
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
    // The server is started once and kept for the whole test; the steps further down change the
    // simulated unit under it. Two helpers watch it: radio_rx does a scrape and returns the
    // counter as text, and uio_maps looks at the process from outside.
    populate(unit, 1, "41500");
    int port = free_port();
    auto p = serve(unit, "tcp://127.0.0.1:" + std::to_string(port), port);
    // Returns the text between the sample's name and the end of its line, or "(none)" when the
    // scrape has no such sample. That keeps a missing value apart from a counter of 0.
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
        // Linux lists a process's mappings here, one per line with the path last. The text is kept
        // from "/dev/uio" on, which drops the address column and the simulated unit's own
        // directory. Comparing two results therefore compares the number of mappings and the names
        // of their nodes.
        std::ifstream f("/proc/" + std::to_string(p->pid()) + "/maps");
        std::string line, found;
        while (std::getline(f, line))
            if (line.find("/dev/uio") != std::string::npos)
                found += line.substr(line.find("/dev/uio")) + '\n';
        return found;
    };
    // The window is mapped by the first scrape and not at start-up, so this check has to come
    // before any call of radio_rx.
    EXPECT_EQ(uio_maps(), "") << "nothing mapped before the first scrape";
    EXPECT_EQ(radio_rx(), "1");
    const std::string kept = uio_maps();
    EXPECT_NE(kept, "") << "the window is kept after a scrape";
    // 0 is among the values because a counter at zero must still be exported, and the largest
    // value because it fills all 32 bits.
    for (uint32_t v : {7u, 0u, 4294967295u}) {
        unit.set_reg(kMainUio, 0x80, v);
        EXPECT_EQ(radio_rx(), std::to_string(v));
    }
    EXPECT_EQ(uio_maps(), kept) << "scrapes of the same block map nothing new";

    // One change to the unit and the counter text the next scrape must show for it.
    struct Step {
        const char *what;
        std::function<void()> change;
        const char *rx;
    };
    // The steps run in this order, and each starts from what the one before it left: the second
    // removes the uio0 the first made, and the last brings back the uio5 the third took away. Each
    // value differs from those before it, so a stale window shows up as a wrong number.
    const Step steps[] = {
        {"a new block under the same name",
         [&] {
             // Removing the node does not end a mapping of it: a process that still has the old
             // file mapped goes on reading the old contents, here 4294967295. Reading 500 shows
             // that the window was mapped again from the new node.
             unit.remove("dev/uio0");
             unit.add_uio(kMainUio, "uio_vela020\n");
             unit.set_reg(kMainUio, 0x80, 500);
         },
         "500"},
        {"the block moved to uio5",
         [&] {
             // Both the class entry and the node go, so the block can be found only by its name
             // under the new number. A server that held on to number 0 could not report 600.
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
    // The expected value of one file content in each output. in_document is a number because the
    // JSON is parsed, in_scrape is the label's text.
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
    // scrape_each has written the file and taken the scrape before this runs, and the file stays
    // until the next case, so "-j" reads the same contents. Examples: "0x12g4" stops at the g and
    // gives 0x12 = 18; "0x0x5" has the one digit 0 and is a genuine zero, which the scrape shows;
    // "0x 5" has no digit, so the document shows 0 and the scrape shows nothing. An ASSERT in here
    // leaves only this callback, and the remaining cases still run.
    scrape_each(cases, "sys/zarn_pl_eth/last_gateway_tag", [&](const Case &c, const std::string &scrape) {
        auto j = tool({"-j"});
        ASSERT_EQ(j.status, 0) << j.err;
        EXPECT_EQ(nlohmann::json::parse(j.out).at("extra").at("gateway_tag").get<unsigned long long>(),
                  c.in_document);
        // The gateway values share one sample as labels, so a single unreadable file takes the
        // whole sample away, HELP and TYPE lines included. The other three labels come from
        // populate and stay the same throughout.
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
    // What "-t" prints in place of the LMS7002 line when there is no reading. The path is the one
    // the tool names, without the simulated unit's directory.
    const std::string not_read =
        kYellow + "could not read  /sys/class/hwmon/hwmon0/temp1_input\n" + kReset;
    // Millidegrees are divided by 1000 and printed with six significant digits: 3000000000 becomes
    // 3e+06. "41.5" is read as the integer 41 and gives 0.041, not 41.5. "1e400" is refused
    // although it begins with a digit, because as a number it is not finite. Unlike the driver's
    // numbers, these may carry a sign.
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
    // The command and the scrape read the same file, first the scrape and then "-t". The zynq line
    // has two decimals here where the scrape has 34.57424. An unreadable sensor does not change
    // the command's exit status.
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
        // The second sensor must be reported in every case: a bad reading from one does not stop
        // the others.
        EXPECT_NE(scrape.find("zarn_temperature_celsius{sensor=\"TX Amplifiers\"} 45\n"), std::string::npos)
            << scrape;
    });
}

// One server takes all the requests in turn, so each check also shows that the ones before it did
// no lasting harm, in particular the oversized request and the line that is not HTTP.
TEST_F(Metrics, HttpAnswers)
{
    populate(unit, 1, "41500");
    int port = free_port();
    auto p = serve(unit, "tcp://127.0.0.1:" + std::to_string(port), port);
    // The path must match exactly: both "/" and "/metrics/x" are unknown, while methods other than
    // GET and HEAD on the right path give 405. The last case has a query of 20000 characters,
    // which exceeds the length the server takes and gives 414.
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
        {{url(port, "/metrics?" + std::string(20000, 'a'))}, "414"},
    };
    for (const Case &c : cases) {
        // The body is thrown away and curl prints the status code alone, so its output can be
        // compared with the code directly.
        std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = curl(args);
        // The URL in the message is cut to 60 characters, since the 414 case would otherwise print
        // all 20000 of them.
        EXPECT_EQ(r.out, c.code) << c.args.back().substr(0, 60) << " " << r.err;
    }

    // A request line that is not HTTP gets no answer but the close; the
    // server goes on.
    EXPECT_EQ(raw(port, "NONSENSE\r\n\r\n"), "");
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", url(port)}).out, "200");

    // Keep-alive: two scrapes on one connection; "Connection: close" is honoured.
    auto r = curl({"-v", "-o", "/dev/null", "-o", "/dev/null", url(port), url(port)});
    EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
    // raw reads until the server closes the connection, or for ten seconds at most. The status
    // line, the header and the last metric are looked up separately, which shows that the reply
    // was sent in full before the close.
    std::string closed = raw(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(closed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << closed;
    EXPECT_NE(closed.find("Connection: close\r\n"), std::string::npos) << closed;
    EXPECT_NE(closed.find("zarn_scrape_errors_total"), std::string::npos);  // whole body, then the close

    // Idle connections hold no worker: a scrape beside them is answered.
    std::vector<int> idle;
    // These six send nothing and stay open during the scrape that follows. If each of them tied up
    // a worker, that scrape could run into curl's ten-second limit and report "000".
    for (int i = 0; i < 6; ++i)
        idle.push_back(connect_to(port));
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", url(port)}).out, "200");
    for (int fd : idle)
        close(fd);
}

// A wildcard endpoint must answer over IPv4 and, where the machine has it, IPv6. The same server
// then keeps the port busy, so it has to be running until the refusals below have been checked.
TEST_F(Metrics, EndpointFormsAsForTheWebServer)
{
    populate(unit, 1, "41500");
    int port = free_port();
    ASSERT_GT(port, 0);
    auto p = serve(unit, "tcp://*:" + std::to_string(port), port);
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", url(port)}).out, "200");
    // A free IPv6 port can be had only where IPv6 works, so this call serves as the test for it.
    // "-g" keeps curl from taking the brackets in [::1] as a range pattern.
    if (free_port(true) > 0) {
        auto r = curl({"-g", "-o", "/dev/null", "-w", "%{http_code}",
                       "http://[::1]:" + std::to_string(port) + "/metrics"});
        EXPECT_EQ(r.out, "200") << r.err;
    }
    // The port is taken now; so is a malformed endpoint refused.
    for (const std::string &endpoint :
         {"tcp://127.0.0.1:" + std::to_string(port), std::string("nonsense"), std::string("tcp://127.0.0.1:x")}) {
        // Three causes end in one and the same message and status 1: a port in use, a text that is
        // no endpoint and a port that is no number. The message repeats the endpoint as it was
        // given.
        auto r = tool({"--prometheus", endpoint});
        EXPECT_EQ(r.status, 1) << endpoint;
        EXPECT_EQ(after_banner(r.err), "Couldn't bind address: '" + endpoint + "'\n");
    }
    p->signal(SIGINT);
    EXPECT_EQ(p->wait().status, 0);
}

// Every endpoint the status endpoint takes, the metrics endpoint takes too,
// and is reached over the same loopback addresses; what the one refuses, so
// does the other.
TEST_F(Metrics, EveryEndpointFormOfTheStatusEndpoint)
{
    populate(unit, 1, "41500");
    const bool have_v6 = free_port(true) > 0;
    // The expected result is not written down per form: the status endpoint's behaviour is the
    // measure for the metrics endpoint. That covers forms that may be refused, such as an
    // interface that does not exist.
    const std::vector<std::string> forms = {"tcp://*:", "tcp://127.0.0.1:", "tcp://[::1]:", "tcp://lo:",
                                            "tcp://0.0.0.0:", "tcp://[::]:", "tcp://localhost:", "tcp://nosuchif0:"};
    for (const std::string &form : forms) {
        SCOPED_TRACE(form);
        if (!have_v6 && form.find("::") != std::string::npos)
            continue;
        // Both commands get the same port, one after the other. It has to be the same because a
        // refusal quotes the endpoint, and the two texts are compared.
        int port = free_port();
        ASSERT_GT(port, 0);
        const std::string endpoint = form + std::to_string(port);
        // Which loopback addresses reach a server: 4 for 127.0.0.1, 6 for ::1.
        auto reached = [&](const std::vector<std::string> &argv) {
            // Starts the command and reports how it can be reached: "4", "6", "46", "refused: "
            // with the error text if it ended by itself, or an empty string if it runs but never
            // answers. The process has ended before this returns, so the port is free for the
            // second command.
            auto p = unit.start(argv);
            std::string where;
            // Up to 150 passes with 20 ms between them, so about three seconds. Both address
            // families are tried in the same pass, and the loop ends after the first pass in which
            // either of them answers.
            for (int i = 0; i < 150 && where.empty() && p->running(); ++i) {
                for (bool v6 : {false, true}) {
                    if (v6 && !have_v6)
                        continue;
                    int fd = connect_to(port, v6);
                    if (fd >= 0) {
                        close(fd);
                        where += v6 ? "6" : "4";
                    }
                }
                if (where.empty())
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!p->running())
                return "refused: " + after_banner(p->wait().err);
            p->signal(SIGINT);
            p->wait();
            return where;
        };
        const std::string status = reached({ZARN_TOOL_BIN, "-W", endpoint});
        const std::string metrics = reached({ZARN_TOOL_BIN, "--prometheus", endpoint});
        EXPECT_EQ(metrics, status);
        // Equal results alone would also come from two servers that cannot be reached. This form
        // must work on any machine, so it ties the comparison to a known answer.
        if (form == "tcp://127.0.0.1:") {
            EXPECT_NE(status.find('4'), std::string::npos) << status;
        }
    }
}

// A scraper that connects while the endpoint starts is answered: the first
// connection that is accepted at all gets a reply. (The endpoint's address is
// resolved by binding it in the messaging library; a listener there on the
// endpoint's own port took such a connection and closed it unanswered.)
TEST_F(Metrics, ClientConnectingDuringStartUpIsAnswered)
{
    populate(unit, 1, "41500");
    // Whether the connection falls into the start-up phase is a matter of timing, so the attempt
    // is repeated with a new process and port each time.
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        int port = free_port();
        ASSERT_GT(port, 0);
        // Started directly and not through serve: serve connects once to see whether the endpoint
        // is up and closes that connection, which would use up the very connection this test is
        // about.
        auto p = unit.start({ZARN_TOOL_BIN, "--prometheus", "tcp://127.0.0.1:" + std::to_string(port)});
        int fd = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // Tries again without a pause, to be accepted at the earliest possible moment.
        while (fd < 0 && p->running() && std::chrono::steady_clock::now() < deadline)
            fd = connect_to(port);
        ASSERT_GE(fd, 0) << "never accepted a connection: " << p->err_so_far();
        const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
        // MSG_NOSIGNAL turns a connection already closed by the server into a failed send. Without
        // it, SIGPIPE would end the whole test program.
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char head[16] = {};
        // Reads 15 bytes, just the length of "HTTP/1.1 200 OK", and MSG_WAITALL waits for all of
        // them unless the peer closes or the ten seconds pass. The check below skips the eighth
        // character, so either minor version of HTTP/1 is accepted. A close without a reply leaves
        // got empty.
        const ssize_t n = recv(fd, head, sizeof(head) - 1, MSG_WAITALL);
        close(fd);
        const std::string got(head, n > 0 ? static_cast<std::size_t>(n) : 0);
        EXPECT_TRUE(got.rfind("HTTP/1.", 0) == 0 && got.substr(8) == " 200 OK")
            << "the first connection accepted was answered with \"" << got << "\"";
        p->signal(SIGINT);
        EXPECT_EQ(p->wait().status, 0);
    }
}

// The new long option takes no abbreviation away from the documented ones.
TEST_F(Metrics, ShortestAbbreviationsStillWork)
{
    // The register starts at 0xa5. With the mask 0x0f, only the low four bits of 0x5a are written:
    // (0xa5 & 0xf0) | (0x5a & 0x0f) = 0xaa. The output shows the masked value, 0x0a.
    unit.set_reg(kMainUio, 0x20, 0xa5);
    auto r = tool({"--m", "0f", "--wr", "20", "5a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "(write 0x00000020) & 0x0000000f  = 0x0000000a\n");
    EXPECT_EQ(unit.reg(kMainUio, 0x20), 0xaau);
}

// ---- a real Prometheus server scraping two units ---------------------------------

class Prometheus {
public:
    // job holds settings for the scrape job (scheme, tls_config, basic_auth),
    // indented as its members.
    Prometheus(const std::string &dir, const std::vector<std::pair<std::string, int>> &targets,
               const std::string &job = "")
    {
        // Writes a configuration that scrapes every target once a second, then starts the server
        // as a child process with its data and log in dir. The constructor does not wait for it to
        // come up; wait_for makes up for that by polling.
        port_ = free_port();
        std::ofstream cfg(dir + "/prometheus.yml");
        // job goes between job_name and static_configs, so its lines need four spaces of
        // indentation to belong to the same scrape job. Empty text leaves a plain HTTP job.
        cfg << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
               "scrape_configs:\n  - job_name: zarn\n"
            << job << "    static_configs:\n";
        // Each target gets an entry of its own because the unit label differs: {"a", port} becomes
        // a target with the label unit: a. query uses that label as the key of its results.
        for (const auto &t : targets)
            cfg << "      - targets: ['127.0.0.1:" << t.second << "']\n        labels: {unit: " << t.first
                << "}\n";
        // Closed before the fork, so the file is complete on disk when the server reads it and the
        // child inherits no unwritten buffer.
        cfg.close();
        const std::string config = "--config.file=" + dir + "/prometheus.yml";
        const std::string data = "--storage.tsdb.path=" + dir + "/data";
        const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
        const std::string log = dir + "/prometheus.log";
        // The argument strings were built before this point, so the child only opens the log,
        // redirects its output and executes the server.
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(kPrometheus, kPrometheus, config.c_str(), data.c_str(), listen.c_str(), "--log.level=warn",
                  static_cast<char *>(nullptr));
            // Reached only if execl fails. _exit ends the child without running the test program's
            // exit handlers or flushing its copied buffers.
            _exit(127);
        }
    }
    ~Prometheus()
    {
        // pid_ is -1 when fork failed. Passing that on to kill would signal every process this
        // user may signal.
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        // Gives the server up to ten seconds (100 times 100 ms) to stop after SIGTERM. waitpid
        // also collects the exit status, so no zombie is left in either branch.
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
        // "-G" with "--data-urlencode" puts the expression into the URL in encoded form; braces,
        // quotes and equals signs in a selector would not survive there as they are.
        auto r = zarn_test::run_program({"/usr/bin/curl", "-sS", "--max-time", "5", "-G",
                                         "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query",
                                         "--data-urlencode", "query=" + promql});
        std::map<std::string, std::string> values;
        // Parsing without exceptions: while the server is still starting, the output is empty or
        // no JSON, and the result is an empty map. To wait_for that is just a value that does not
        // match yet.
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        if (j.is_discarded() || j.value("status", "") != "success")
            return values;
        // An instant query gives each series as a pair of time and value, with the value as a
        // string, so results are compared as text, such as "41.5". A series without a unit label
        // is stored under the empty key, and of two with the same label the later one stays.
        for (const auto &series : j["data"]["result"])
            values[series["metric"].value("unit", "")] = series["value"][1].get<std::string>();
        return values;
    }

    // Polls until the query gives exactly `want` (or the deadline passes).
    bool wait_for(const std::string &promql, const std::map<std::string, std::string> &want,
                  std::chrono::steady_clock::time_point deadline, std::map<std::string, std::string> *last) const
    {
        // The whole map has to match, so a unit not scraped yet keeps the loop going. last holds
        // the latest result for the failure message; if the deadline has already passed, it is
        // left untouched.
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

// The two units differ in the radio counter (11 and 22) and in the LMS7002 reading, so values
// mixed up between the targets would be noticed. Both run with the simulated bus, otherwise the
// final check for zero scrape errors could not hold.
TEST_F(Metrics, ScrapedByARealPrometheus)
{
    if (access(kPrometheus, X_OK) != 0)
        GTEST_SKIP() << "prometheus is not installed";
    zarn_test::SimulatedUnit other;
    // The fixture prepares only its own unit; this second one needs its register block added
    // before populate gives it values.
    other.add_uio(kMainUio, "uio_vela020\n");
    populate(unit, 11, "41500");
    populate(other, 22, "38250");
    int port_a = free_port();
    auto a = serve(unit, "tcp://127.0.0.1:" + std::to_string(port_a), port_a, bus_env(unit));
    int port_b = free_port();
    auto b = serve(other, "tcp://127.0.0.1:" + std::to_string(port_b), port_b, bus_env(other));

    Prometheus prom(unit.path(""), {{"a", port_a}, {"b", port_b}});
    // One deadline for all the waits below: together they may take 60 seconds, and a slow start of
    // the server leaves less time for the later ones.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::map<std::string, std::string> last;
    const std::string radio_rx = "zarn_fifo_packets_total{fifo=\"radio\",direction=\"rx\"}";
    EXPECT_TRUE(prom.wait_for(radio_rx, {{"a", "11"}, {"b", "22"}}, deadline, &last))
        << "last: " << nlohmann::json(last).dump();
    EXPECT_TRUE(prom.wait_for("zarn_temperature_celsius{sensor=\"LMS7002\"}", {{"a", "41.5"}, {"b", "38.25"}},
                              deadline, &last))
        << "last: " << nlohmann::json(last).dump();
    // The selector asks for the label 42, made from the driver's 0x0000002a. The sample's own
    // value is always 1, as the information is in its labels.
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

// ---- TLS and basic authentication (--web.config.file) ---------------------------

namespace tool_test {
namespace {

// A bcrypt hash of password with the prefix ("$2y$" as htpasswd -B writes
// it, or "$2b$"), cost 5, through the C library's crypt.
std::string bcrypt(const std::string &password, const char *prefix)
{
    // With no random bytes passed in, the library takes its own, so every call gives a different
    // salt and hash. Failures return a bracketed text in place of a hash, which no password can
    // match.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(prefix, 5, nullptr, 0, salt, sizeof(salt)) == nullptr)
        return "<no salt>";
    struct crypt_data data {};
    const char *h = crypt_rn(password.c_str(), salt, &data, sizeof(data));
    return h != nullptr ? h : "<no hash>";
}

// Certificates made with openssl: a CA, the server's (for 127.0.0.1 and
// localhost), a client's from the CA, a client's signed by nobody, and a
// second CA with a server certificate of its own.
void make_certificates(const std::string &dir)
{
    // The directory is passed as $0, and the script changes into it, so all files end up there
    // under bare names. "set -e" stops at the first failing command and makes the status checked
    // below non-zero. Both server certificates use server.ext and so are valid for the same
    // address: they differ in the CA alone, which is how the renewal test tells them apart.
    const std::string script = R"(set -e
cd "$0"
ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -x509 $ec -days 3650 -subj /CN=zarn-test-ca -keyout ca.key -out ca.pem
openssl req -x509 $ec -days 3650 -subj /CN=zarn-test-ca2 -keyout ca2.key -out ca2.pem
for who in server server2 client; do
    openssl req $ec -subj /CN=$who -keyout $who.key -out $who.csr
done
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' > server.ext
printf 'extendedKeyUsage=clientAuth\n' > client.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -extfile server.ext -out server.pem
openssl x509 -req -in server2.csr -CA ca2.pem -CAkey ca2.key -CAcreateserial -days 3650 -extfile server.ext -out server2.pem
openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -extfile client.ext -out client.pem
openssl req -x509 $ec -days 3650 -subj /CN=rogue -keyout rogue.key -out rogue.pem
)";
    auto r = zarn_test::run_program({"/bin/bash", "-c", script, dir});
    ASSERT_EQ(r.status, 0) << r.err;
}

// Adds to Metrics a directory "web" holding the certificates and web.yml, and two users whose
// hashes carry different prefixes. A test puts its configuration together from tls_block and
// users, writes it with write_config, starts the tool with serve_with_config and looks at the
// outcome through code. The configuration must be written before the server starts, since an
// unusable one ends the tool at once.
class MetricsTls : public Metrics {
protected:
    void SetUp() override
    {
        Metrics::SetUp();
        // A skip in the base class's SetUp returns only from that function, so it has to be asked
        // for here before doing further work.
        if (IsSkipped())
            return;
        populate(unit, 1, "41500");
        dir_ = unit.path("web");
        // The directory has to exist before make_certificates, whose script changes into it.
        unit.make_dir("web");
        make_certificates(dir_);
        alice_ = bcrypt("wonderland", "$2y$");
        bob_ = bcrypt("builder", "$2b$");
    }

    void write_config(const std::string &text) { unit.write_file("web/web.yml", text); }
    std::string config_path() const { return dir_ + "/web.yml"; }

    std::string tls_block(const std::string &extra = "") const
    {
        // extra is appended directly below key_file, so its lines need two spaces of indentation
        // to count as members of tls_server_config. The file names are bare: they lie beside
        // web.yml.
        return "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n" + extra;
    }
    std::string users() const
    {
        // One hash is written plain and the other in quotes, so both ways of writing it in YAML
        // are read. The block starts at the left margin and can follow tls_block.
        return "basic_auth_users:\n  alice: " + alice_ + "\n  bob: '" + bob_ + "'\n";
    }

    std::unique_ptr<zarn_test::UnitProcess> serve_with_config(int port)
    {
        // serve only waits for a TCP connection to be accepted, which works the same with and
        // without TLS.
        return serve(unit, "tcp://127.0.0.1:" + std::to_string(port), port, {},
                     {"--web.config.file=" + config_path()});
    }

    // HTTP status of a scrape over TLS (curl's code, "000" when the
    // connection or handshake failed), with curl's extra arguments.
    std::string code(int port, std::vector<std::string> args, const char *scheme = "https")
    {
        // The test's own arguments come after these, and curl lets the last value of an option
        // win. A case can therefore name another CA by passing "--cacert" again.
        std::vector<std::string> all = {"-o", "/dev/null", "-w", "%{http_code}", "--cacert", dir_ + "/ca.pem"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/metrics");
        return curl(all).out;
    }

    std::string dir_, alice_, bob_;
};

TEST_F(MetricsTls, BasicAuthenticationOverTls)
{
    write_config(tls_block() + users());
    int port = free_port();
    auto p = serve_with_config(port);

    auto ok = curl({"--cacert", dir_ + "/ca.pem", "-u", "alice:wonderland",
                    "https://127.0.0.1:" + std::to_string(port) + "/metrics"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("zarn_fifo_packets_total{fifo=\"radio\",direction=\"rx\"} 1\n"), std::string::npos) << ok.out;

    // The refused cases come close to valid ones: the other user's password, a leading part of the
    // right one, and a valid password under an unknown name.
    struct Case {
        const char *label;
        std::vector<std::string> args;
        const char *code;
    } cases[] = {
        {"htpasswd_2y_hash", {"-u", "alice:wonderland"}, "200"},
        {"2b_hash", {"-u", "bob:builder"}, "200"},
        {"wrong_password", {"-u", "alice:builder"}, "401"},
        {"empty_password", {"-u", "alice:"}, "401"},
        {"unknown_user", {"-u", "carol:wonderland"}, "401"},
        {"password_prefix", {"-u", "alice:wonder"}, "401"},
        {"no_credentials", {}, "401"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(code(port, c.args), c.code);
    }
    // The refusal says how to authenticate.
    auto denied = curl({"-D", "-", "-o", "/dev/null", "--cacert", dir_ + "/ca.pem", "-u", "alice:x",
                        "https://127.0.0.1:" + std::to_string(port) + "/metrics"});
    // The headers go to stdout and the body is dropped, so the output starts with the status line.
    EXPECT_EQ(denied.out.rfind("HTTP/1.1 401", 0), 0u) << denied.out;
    EXPECT_NE(denied.out.find("WWW-Authenticate: Basic realm=\"zarn_tool\""), std::string::npos) << denied.out;
    // No plain HTTP on a TLS endpoint.
    EXPECT_NE(code(port, {"-u", "alice:wonderland"}, "http"), "200");

    p->signal(SIGINT);
    auto r = p->wait();
    EXPECT_EQ(r.status, 0);
    // Checked after the process has ended, so the whole of its error output is covered. Neither a
    // hash, nor the beginning common to bcrypt hashes, nor a private key may show up in it, even
    // after failed logins.
    for (const std::string &secret : {alice_, bob_, std::string("PRIVATE KEY"), std::string("$2")})
        EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
}

// Basic authentication without TLS (as the exporters allow it).
TEST_F(MetricsTls, BasicAuthenticationOverPlainHttp)
{
    write_config(users());
    int port = free_port();
    auto p = serve_with_config(port);
    EXPECT_EQ(code(port, {"-u", "alice:wonderland"}, "http"), "200");
    EXPECT_EQ(code(port, {"-u", "alice:nope"}, "http"), "401");
    EXPECT_EQ(code(port, {}, "http"), "401");
}

TEST_F(MetricsTls, MinimumVersionRefusesOlderHandshakes)
{
    write_config(tls_block("  min_version: TLS13\n"));
    int port = free_port();
    auto p = serve_with_config(port);
    EXPECT_EQ(code(port, {"--tlsv1.3"}), "200");
    // "--tlsv1.2" sets only the lowest version curl offers; "--tls-max" is needed as well to keep
    // it from negotiating TLS 1.3.
    EXPECT_EQ(code(port, {"--tlsv1.2", "--tls-max", "1.2"}), "000") << "a TLS 1.2 handshake was taken";

    // TLS 1.2 is the floor without min_version.
    write_config(tls_block());
    // The second server gets a port of its own because the first is still running. That one may
    // pick up the rewritten file too, but nothing is asked of it any more.
    int port2 = free_port();
    auto p2 = serve_with_config(port2);
    EXPECT_EQ(code(port2, {"--tlsv1.2", "--tls-max", "1.2"}), "200");
    EXPECT_EQ(code(port2, {"--tlsv1.1", "--tls-max", "1.1"}), "000");
}

TEST_F(MetricsTls, ClientCertificatesAsTheFileSays)
{
    const std::vector<std::string> none = {};
    const std::vector<std::string> from_ca = {"--cert", dir_ + "/client.pem", "--key", dir_ + "/client.key"};
    const std::vector<std::string> rogue = {"--cert", dir_ + "/rogue.pem", "--key", dir_ + "/rogue.key"};
    // The expected code for a client without a certificate, with one from the CA and with a
    // self-signed one; "000" means the handshake failed. The two types that verify need a CA file
    // and refuse the self-signed certificate, and the first also refuses a client without one.
    // RequireAnyClientCert wants a certificate but takes any, and the last two accept all three
    // clients.
    struct Case {
        const char *auth_type;
        bool ca;
        const char *without, *with_ca_cert, *with_rogue_cert;
    } cases[] = {
        {"RequireAndVerifyClientCert", true, "000", "200", "000"},
        {"VerifyClientCertIfGiven", true, "200", "200", "000"},
        {"RequireAnyClientCert", false, "000", "200", "200"},
        {"RequestClientCert", false, "200", "200", "200"},
        {"NoClientCert", false, "200", "200", "200"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.auth_type);
        write_config(tls_block(std::string("  client_auth_type: ") + c.auth_type + "\n" +
                               (c.ca ? "  client_ca_file: ca.pem\n" : "")));
        int port = free_port();
        auto p = serve_with_config(port);
        EXPECT_EQ(code(port, none), c.without) << "without a client certificate";
        EXPECT_EQ(code(port, from_ca), c.with_ca_cert) << "with the CA's client certificate";
        EXPECT_EQ(code(port, rogue), c.with_rogue_cert) << "with a certificate from no known CA";
        // Stopped before the next case rewrites web.yml, so a server never sees the configuration
        // of another case.
        p->signal(SIGINT);
        EXPECT_EQ(p->wait().status, 0);
    }
}

// The file and the files it names are read again when they change: a new
// user list, a renewed certificate, TLS switched on. A file that cannot be
// used keeps the last good configuration and says so once.
TEST_F(MetricsTls, ChangesTakeEffectWithoutARestart)
{
    write_config(users());
    int port = free_port();
    auto p = serve_with_config(port);
    ASSERT_EQ(code(port, {"-u", "alice:wonderland"}, "http"), "200");
    // Polls every 200 ms, up to 50 times, and returns the last code seen, so a failure shows what
    // came instead. The wait comes first, since the file has only just changed.
    auto eventually = [&](const std::vector<std::string> &args, const char *scheme, const std::string &want) {
        std::string got;
        for (int i = 0; i < 50 && got != want; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            got = code(port, args, scheme);
        }
        return got;
    };

    const std::string carol = bcrypt("looking-glass", "$2y$");
    write_config("basic_auth_users:\n  carol: " + carol + "\n");
    EXPECT_EQ(eventually({"-u", "carol:looking-glass"}, "http", "200"), "200") << "a new user";
    // Needs no polling: the new user's success shows that the new list is in force, and it
    // replaces the old one as a whole.
    EXPECT_EQ(code(port, {"-u", "alice:wonderland"}, "http"), "401") << "a user taken out";

    // Unparseable, then gone: the last good configuration stays.
    write_config("basic_auth_users: [unclosed\n");
    // There is no change to poll for when the old configuration is meant to stay. The fixed wait
    // gives the server time to notice the file and reject it before the next scrape is judged.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(code(port, {"-u", "carol:looking-glass"}, "http"), "200");
    unit.remove("web/web.yml");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(code(port, {"-u", "carol:looking-glass"}, "http"), "200");
    // A configuration file that has disappeared must not switch authentication off.
    EXPECT_EQ(code(port, {}, "http"), "401");
    const std::string err = after_banner(p->err_so_far());
    const std::string kept = kYellow + "Web configuration not reloaded, the last good one stays in use: " + config_path();
    EXPECT_NE(err.find(kept), std::string::npos) << err;
    std::size_t said = 0;
    // Counts how often the message was printed. Two changes were rejected, the unparseable file
    // and the missing one, so two messages are expected although the server had several seconds to
    // repeat them.
    for (std::size_t at = err.find(kept); at != std::string::npos; at = err.find(kept, at + 1))
        ++said;
    EXPECT_EQ(said, 2u) << "once per change of the file: " << err;

    // Back, with TLS switched on.
    write_config(tls_block() + "basic_auth_users:\n  carol: " + carol + "\n");
    // The same port changes from HTTP to HTTPS within the running process. The check after it
    // shows that plain HTTP no longer gets through.
    EXPECT_EQ(eventually({"-u", "carol:looking-glass"}, "https", "200"), "200") << "TLS switched on";
    EXPECT_NE(code(port, {"-u", "carol:looking-glass"}, "http"), "200");

    // A renewed certificate (from another CA here, so it shows) replaces
    // the old file.
    unit.write_file("web/server.pem", unit.read_file("web/server2.pem"));
    unit.write_file("web/server.key", unit.read_file("web/server2.key"));
    EXPECT_EQ(eventually({"-u", "carol:looking-glass", "--cacert", dir_ + "/ca2.pem"}, "https", "200"), "200")
        << "the renewed certificate";
    // This call trusts the first CA alone, so it can succeed only if the old certificate is still
    // presented.
    EXPECT_EQ(code(port, {"-u", "carol:looking-glass"}), "000") << "the old certificate is still served";

    p->signal(SIGINT);
    auto r = p->wait();
    EXPECT_EQ(r.status, 0);
    for (const std::string &secret : {alice_, carol, std::string("PRIVATE KEY"), std::string("$2")})
        EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
}

// A configuration that cannot be used at the start: a clear error, status 1,
// and nothing ever listened.
TEST_F(MetricsTls, UnusableConfigurationAtStartListensNowhere)
{
    // Each case breaks one thing in an otherwise plausible configuration. says is a part of the
    // message that names the cause, so the error must point to the setting, user or file
    // concerned.
    struct Case {
        const char *label;
        std::string file;  // empty: no file at all
        std::string says;
    } cases[] = {
        {"missing_file", "", "No such file or directory"},
        {"not_yaml", "tls_server_config: [\n", "line"},
        {"unknown_setting", "tls_server_confg:\n  cert_file: server.pem\n", "tls_server_confg is not a known setting"},
        {"unsupported_tls_setting", tls_block("  client_allowed_sans: [a]\n"),
         "tls_server_config.client_allowed_sans is not supported"},
        {"not_bcrypt", "basic_auth_users:\n  alice: wonderland\n", "the password of 'alice' is not a bcrypt hash"},
        {"no_key_file", "tls_server_config:\n  cert_file: server.pem\n", "no key_file"},
        {"cert_file_missing", "tls_server_config:\n  cert_file: nope.pem\n  key_file: server.key\n", "nope.pem"},
        {"key_of_another_cert", "tls_server_config:\n  cert_file: server.pem\n  key_file: client.key\n",
         "cert_file and key_file"},
        {"verify_without_ca", tls_block("  client_auth_type: RequireAndVerifyClientCert\n"), "needs a client_ca_file"},
        {"bad_auth_type", tls_block("  client_auth_type: Sometimes\n"), "client_auth_type 'Sometimes'"},
        {"bad_min_version", tls_block("  min_version: TLS14\n"), "min_version 'TLS14'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The file of the previous case is removed first; otherwise the case without a file would
        // find the old one.
        unit.remove("web/web.yml");
        if (!c.file.empty())
            write_config(c.file);
        int port = free_port();
        auto r = tool({"--prometheus", "tcp://127.0.0.1:" + std::to_string(port),
                       "--web.config.file=" + config_path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string err = after_banner(r.err);
        // The message must come first after the banner. As on the running server, no part of a
        // hash may be printed.
        EXPECT_EQ(err.rfind(kRed + "Web configuration unusable: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(err.find("$2"), std::string::npos) << err;
        EXPECT_LT(connect_to(port), 0);
    }
}

// The option in both spellings, anywhere on the line; the abbreviations of
// the other long options mean what they meant.
TEST_F(MetricsTls, OptionSpellingsAndAbbreviations)
{
    write_config(users());
    for (bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "value as the next word" : "value after =");
        int port = free_port();
        // Both spellings have to lead to the same server. The 401 shows that the file was really
        // read: had the option been ignored, a scrape without credentials would get 200.
        std::vector<std::string> extra =
            separate ? std::vector<std::string>{"--web.config.file", config_path()}
                     : std::vector<std::string>{"--web.config.file=" + config_path()};
        auto p = serve(unit, "tcp://127.0.0.1:" + std::to_string(port), port, {}, extra);
        EXPECT_EQ(code(port, {}, "http"), "401");
        EXPECT_EQ(code(port, {"-u", "alice:wonderland"}, "http"), "200");
    }
    // Missing value.
    auto r = tool({"--prometheus", "tcp://127.0.0.1:1", "--web.config.file"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(after_banner(r.err).find("option '--web.config.file' requires an argument"), std::string::npos)
        << r.err;
    // "--we" and "--web" are still --webserver, "--wr" still --write.
    for (const char *abbrev : {"--we", "--web", "--webs"}) {
        auto w = tool({abbrev, "nonsense"});
        EXPECT_EQ(w.status, 1) << abbrev;
        EXPECT_EQ(after_banner(w.err), "Couldn't bind address: 'nonsense'\n") << abbrev;
    }
    unit.set_reg(kMainUio, 0x20, 0);
    auto wr = tool({"--wr", "20", "5a"});
    EXPECT_EQ(wr.status, 0) << wr.err;
    EXPECT_EQ(unit.reg(kMainUio, 0x20), 0x5au);
    // An abbreviation of the new option is no option.
    auto ab = tool({"--web.config", config_path(), "--prometheus", "tcp://127.0.0.1:1"});
    EXPECT_EQ(ab.status, 1);
}

// The whole chain with a real client: Prometheus checks the server's certificate against the test
// CA and logs in as bob, whose hash has the "$2b$" prefix.
TEST_F(MetricsTls, ScrapedByARealPrometheusOverTlsWithBasicAuth)
{
    if (access("/usr/bin/prometheus", X_OK) != 0)
        GTEST_SKIP() << "prometheus is not installed";
    write_config(tls_block() + users());
    int port = free_port();
    auto p = serve(unit, "tcp://127.0.0.1:" + std::to_string(port), port, bus_env(unit),
                   {"--web.config.file=" + config_path()});
    // Indented by four spaces, as the Prometheus class expects of its job text. The CA file is
    // given with its full path.
    const std::string job = "    scheme: https\n    tls_config:\n      ca_file: " + dir_ +
                            "/ca.pem\n    basic_auth:\n      username: bob\n      password: builder\n";
    Prometheus prom(unit.path(""), {{"a", port}}, job);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::map<std::string, std::string> last;
    // Prometheus itself records "up" for every target, with 1 for a successful scrape. Waiting for
    // it first separates a failed handshake or login from a wrong metric value.
    EXPECT_TRUE(prom.wait_for("up", {{"a", "1"}}, deadline, &last)) << "last: " << nlohmann::json(last).dump();
    EXPECT_TRUE(prom.wait_for("zarn_fifo_packets_total{fifo=\"radio\",direction=\"rx\"}", {{"a", "1"}}, deadline,
                              &last))
        << "last: " << nlohmann::json(last).dump();
    unit.set_reg(kMainUio, 0x80, 777);
    EXPECT_TRUE(prom.wait_for("zarn_fifo_packets_total{fifo=\"radio\",direction=\"rx\"}", {{"a", "777"}}, deadline,
                              &last))
        << "last: " << nlohmann::json(last).dump();
}

} // namespace
} // namespace tool_test
