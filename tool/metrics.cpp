// Metrics endpoint for fleet monitoring: the values of the status report,
// the temperatures and the oscillator state in the Prometheus text
// exposition format (version 0.0.4), served over HTTP by cpp-httplib.
//
// Every scrape reads the registers, sysfs files and the oscillator afresh. A
// value that cannot be read is left out of that scrape (never shown as 0) and
// counted in zarn_scrape_errors_total.

#include "zarn_tool.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <linux/i2c-dev.h>

#include <httplib.h>

#include "console.h"
#include "sit5356_i2c.h"
#include "uio.h"

namespace {

const char kOscBus[] = "/dev/i2c-0";
constexpr int kOscAddr = 97;
const char *const kBoardSensors[2] = {"LMS7002", "TX Amplifiers"};

const char kContentType[] = "text/plain; version=0.0.4";

// Limits: requests are a line and a few headers; scrapers keep one
// connection open and ask once per interval.
constexpr int kWorkers = 4;            // connections served at once
constexpr std::size_t kBodyMax = 1024;  // a GET carries no body
constexpr time_t kIoTimeoutS = 5;
constexpr std::size_t kKeepAliveMax = 1000;

std::atomic<unsigned long long> g_scrape_errors{0};

// ---- reading the values -------------------------------------------------------

// Label values are quoted; backslash, quote and newline are escaped, and any
// byte that is not printable ASCII is shown as '?' so the text stays UTF-8.
std::string label_value(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c > 0x7e)
            out += '?';
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string number(double v)
{
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    return std::string(buf, res.ptr);
}

// Board sensor reading in degrees Celsius, read as -t reads it.
bool board_temperature(const char *name, double *celsius)
{
    char dir[200];
    if (find_hwmon_dir(name, dir) != 0)
        return false;
    return read_hwmon_input((std::string(dir) + "/temp1_input").c_str(), celsius) == hwmon_reading::ok;
}

// The oscillator's output-enable bit; the bus is opened quietly (a unit
// without the chip must not fill the log once per scrape).
bool oscillator_enabled(int *enabled)
{
    int fd = ::open(kOscBus, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = false;
    if (::ioctl(fd, I2C_SLAVE, static_cast<long>(kOscAddr)) == 0) {
        uint8_t oe = 0;
        if (sit5356_get_oe(fd, &oe) >= 0) {
            *enabled = oe;
            ok = true;
        }
    }
    ::close(fd);
    return ok;
}

// The register window and the driver's files stay open between scrapes, as
// the status endpoint keeps them, and are read afresh by one scrape at a
// time.
struct kept_sources {
    std::mutex lock;
    status_source source;
};

kept_sources &driver_files()
{
    static kept_sources files;
    return files;
}

struct Family {
    const char *name, *type, *help;
};

void header(std::string &out, const Family &f)
{
    out += "# HELP ";
    out += f.name;
    out += ' ';
    out += f.help;
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += f.type;
    out += '\n';
}

const Family kPackets = {"zarn_fifo_packets_total", "counter",
                         "Packets counted by the fabric's FIFOs, by FIFO side and direction."};
const Family kGateway = {"zarn_gateway_info", "gauge",
                         "Last gateway values seen by the PL Ethernet driver, as labels."};
const Family kTemperature = {"zarn_temperature_celsius", "gauge", "Temperature of a sensor in degrees Celsius."};
const Family kOscillator = {"zarn_oscillator_output_enabled", "gauge",
                            "1 when the SiT5356 oscillator's output is enabled, 0 when disabled."};
const Family kErrors = {"zarn_scrape_errors_total", "counter",
                        "Values that could not be read and were left out of a scrape."};

} // namespace

std::string zarn_tool_metrics_text()
{
    unsigned errors = 0;
    std::string out;

    zarn_tool_vela_status_t status;
    last_gateway_values gw;
    zarn_hex::outcome how[3];
    int status_rc;
    {
        kept_sources &files = driver_files();
        std::lock_guard<std::mutex> lock(files.lock);
        status_rc = files.source.snapshot(&status);
        files.source.gateway_values(gw, how);
    }
    if (status_rc == 0) {
        header(out, kPackets);
        const struct {
            const char *fifo, *direction;
            uint32_t value;
        } counters[] = {
            {"radio", "rx", status.pkts.radio_rx},
            {"radio", "tx", status.pkts.radio_tx},
            {"cpu", "rx", status.pkts.cpu_rx},
            {"cpu", "tx", status.pkts.cpu_tx},
        };
        for (const auto &c : counters) {
            out += kPackets.name;
            out += "{fifo=\"";
            out += c.fifo;
            out += "\",direction=\"";
            out += c.direction;
            out += "\"} ";
            out += std::to_string(c.value);
            out += '\n';
        }
    } else {
        errors += 4;
    }

    // The info metric needs all four values; each missing one is an error.
    // The driver writes "0x%.8x\n": a number without hexadecimal digits (its
    // file missing or empty, or no digits in it), or with more than 32 bits of
    // them, is no value; so is an empty address.
    bool gw_ok = true;
    for (zarn_hex::outcome o : how) {
        if (o != zarn_hex::outcome::ok) {
            ++errors;
            gw_ok = false;
        }
    }
    if (gw.gateway_addr.empty()) {
        ++errors;
        gw_ok = false;
    }
    if (gw_ok) {
        header(out, kGateway);
        out += kGateway.name;
        out += "{gateway_tag=\"" + std::to_string(gw.gateway_tag) + "\",gateway_ep=\"" +
               std::to_string(gw.gateway_ep) + "\",local_tag=\"" + std::to_string(gw.local_tag) +
               "\",gateway_addr=\"" + label_value(gw.gateway_addr) + "\"} 1\n";
    }

    std::string temps;
    try {
        temps += std::string(kTemperature.name) + "{sensor=\"zynq\"} " + number(readSensor("in_temp0")) + '\n';
    } catch (const std::exception &) {
        ++errors;
    }
    for (const char *sensor : kBoardSensors) {
        double c = 0;
        if (board_temperature(sensor, &c))
            temps += std::string(kTemperature.name) + "{sensor=\"" + label_value(sensor) + "\"} " + number(c) + '\n';
        else
            ++errors;
    }
    if (!temps.empty()) {
        header(out, kTemperature);
        out += temps;
    }

    int oe = 0;
    if (oscillator_enabled(&oe)) {
        header(out, kOscillator);
        out += kOscillator.name;
        out += oe ? " 1\n" : " 0\n";
    } else {
        ++errors;
    }

    const unsigned long long total = g_scrape_errors.fetch_add(errors) + errors;
    header(out, kErrors);
    out += kErrors.name;
    out += ' ';
    out += std::to_string(total);
    out += '\n';
    return out;
}

namespace {

// ---- connection limit -----------------------------------------------------------

// Connections beyond the workers are not queued behind slow ones: they are
// served by one overflow thread that answers 503 at once.
thread_local bool t_overflow = false;

class LimitedQueue : public httplib::TaskQueue {
public:
    LimitedQueue()
    {
        for (int i = 0; i < kWorkers; ++i)
            threads_.emplace_back([this] { run(false); });
        threads_.emplace_back([this] { run(true); });
    }
    ~LimitedQueue() override = default;

    void enqueue(std::function<void()> fn) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (busy_ + jobs_.size() < static_cast<std::size_t>(kWorkers))
                jobs_.push_back(std::move(fn));
            else
                overflow_.push_back(std::move(fn));
        }
        cond_.notify_all();
    }

    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cond_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }

private:
    void run(bool overflow)
    {
        t_overflow = overflow;
        std::deque<std::function<void()>> &queue = overflow ? overflow_ : jobs_;
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cond_.wait(lock, [&] { return stop_ || !queue.empty(); });
                if (queue.empty())
                    return;  // stopping, nothing left
                fn = std::move(queue.front());
                queue.pop_front();
                if (!overflow)
                    ++busy_;
            }
            fn();
            if (!overflow) {
                std::lock_guard<std::mutex> lock(mutex_);
                --busy_;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::function<void()>> jobs_, overflow_;
    std::size_t busy_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// "tcp://HOST:PORT" as -W takes it: "*" for every address, a bracketed IPv6
// address, an IPv4 address or a host name.
bool split_endpoint(const std::string &addr, std::vector<std::string> *hosts, int *port)
{
    const std::string scheme = "tcp://";
    if (addr.compare(0, scheme.size(), scheme) != 0)
        return false;
    std::string rest = addr.substr(scheme.size());
    std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string host = rest.substr(0, colon), port_text = rest.substr(colon + 1);
    if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *port = std::atoi(port_text.c_str());
    if (*port < 1 || *port > 65535)
        return false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host == "*")
        *hosts = {"::", "0.0.0.0"};  // both families where IPv6 exists
    else
        *hosts = {host};
    return !host.empty();
}

void socket_options(int sock)
{
    int yes = 1;
    // Address reuse for a quick restart, but never port sharing: a second
    // server on the same port must fail to bind.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    int no = 0;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));  // fails harmlessly on IPv4
}

} // namespace

int serve_metrics(const char *addr)
{
    std::vector<std::string> hosts;
    int port = 0;
    if (!split_endpoint(addr, &hosts, &port)) {
        std::fprintf(stderr, "Couldn't bind address: '%s'\n", addr);
        return 1;
    }

    // Every thread started from here on leaves SIGINT to this one.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

    httplib::Server server;
    server.new_task_queue = [] { return new LimitedQueue; };
    server.set_socket_options(socket_options);
    server.set_payload_max_length(kBodyMax);
    server.set_read_timeout(kIoTimeoutS, 0);
    server.set_write_timeout(kIoTimeoutS, 0);
    server.set_keep_alive_timeout(kIoTimeoutS);
    server.set_keep_alive_max_count(kKeepAliveMax);

    server.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        if (t_overflow) {
            res.status = 503;
            res.set_header("Retry-After", "1");
            res.set_header("Connection", "close");
            res.set_content("too many connections\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.path != "/metrics") {
            res.status = 404;
            res.set_content("not found\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD");
            res.set_content("method not allowed\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/metrics", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(zarn_tool_metrics_text(), kContentType);
    });

    bool bound = false;
    for (const std::string &host : hosts) {
        if (server.bind_to_port(host.c_str(), port)) {
            bound = true;
            break;
        }
    }
    if (!bound) {
        std::fprintf(stderr, "Couldn't bind address: '%s'\n", addr);
        pthread_sigmask(SIG_UNBLOCK, &stop_set, nullptr);
        return 1;
    }

    std::thread listener([&server] { server.listen_after_bind(); });
    int sig = 0;
    sigwait(&stop_set, &sig);
    server.stop();
    listener.join();
    std::printf("exiting metrics server\n");
    std::fflush(stdout);
    return 0;
}
