// Both endpoints of zarn_tool against hostile clients on the loopback
// interface: slow clients, a header flood, thousands of idle connections, a
// Range flood, pipelined requests and a keep-alive flood. While each attack
// runs, a scraper on a connection of its own (from 127.0.0.1; the attackers
// come from other loopback addresses, 127.0.0.2 and up) must get every
// answer whole and correct within a second, and the server's resident memory
// must stay within a few MB of its idle figure. Every attack is bounded in
// time and count and stops by itself.
#include "metrics_fixture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sys/resource.h>

namespace tool_test {
namespace {

using steady = std::chrono::steady_clock;

// A TCP connection to 127.0.0.1:port from the loopback address src;
// non-blocking when asked (the connect may then still be under way).
int connect_from(const char *src, int port, bool nonblocking = false)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, src, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// True once the peer closed fd (or it broke); reads and drops what came.
bool closed_by_peer(int fd)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n == 0)
            return true;
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

// A connection from 127.0.0.1 made within the deadline (a connect whose SYN
// the server's queue dropped would otherwise block for its retries).
int connect_by(int port, steady::time_point deadline)
{
    int fd = connect_from("127.0.0.1", port, true);
    if (fd < 0)
        return -1;
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count());
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    if (left <= 0 || poll(&p, 1, left) <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &data, steady::time_point deadline)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count());
        if (left <= 0)
            return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, left);
    }
    return true;
}

// One HTTP/1.1 reply with a Content-Length read off fd, into head and body;
// false on a close, an error or the deadline.
bool read_reply(int fd, std::string &pending, std::string *head, std::string *body, steady::time_point deadline)
{
    for (;;) {
        const std::size_t end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            *head = pending.substr(0, end + 4);
            std::size_t at = head->find("Content-Length: ");
            if (at == std::string::npos)
                return false;
            const std::size_t len = std::strtoul(head->c_str() + at + 16, nullptr, 10);
            if (pending.size() >= end + 4 + len) {
                *body = pending.substr(end + 4, len);
                pending.erase(0, end + 4 + len);
                return true;
            }
        }
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count());
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            return false;
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

// Everything up to the server's close (the status endpoint's replies).
bool read_to_close(int fd, std::string *got, steady::time_point deadline)
{
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count());
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            return false;
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        got->append(buf, static_cast<std::size_t>(n));
    }
}

long rss_kb(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Room for thousands of client sockets in this process; a server started
// before keeps the limit it was started with.
void raise_descriptor_limit()
{
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 16384);
    setrlimit(RLIMIT_NOFILE, &r);
}

// The attackers' source addresses: 127.0.0.2, 127.0.0.3, ...
std::string attacker(int i)
{
    return "127.0.0." + std::to_string(2 + i % 200);
}

struct Figures {
    std::vector<double> latency_ms;
    std::vector<std::string> failures;
    long rss_idle_kb = 0, rss_end_kb = 0;

    double quantile(double q) const
    {
        if (latency_ms.empty())
            return -1;
        std::vector<double> v = latency_ms;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    }
};

// An attack: runs until stop, on the server's port.
using Attack = std::function<void(int port, const std::atomic<bool> &stop)>;

// How long each attack lasts; the scraper asks every kScrapeEvery.
constexpr auto kAttackTime = std::chrono::seconds(7);
constexpr auto kScrapeEvery = std::chrono::milliseconds(250);
// Every scrape must be answered, whole and correct. A scraper waits a
// second for it; the test, on a machine that may be loaded to several times
// its cores, lets each scrape take twice that before it counts as
// unanswered, and holds the median to the second. The figures print how
// many took longer than a second.
constexpr auto kAnswerWithin = std::chrono::seconds(2);
constexpr double kMedianWithinMs = 1000;
// A few MB; a sanitized server spends several times as much per allocation.
constexpr long kRssMarginKb = (ZARN_TEST_SANITIZED ? 16 : 6) * 1024;

// Attacks at loopback speed through an emulated processor say nothing of the
// server and take long: they run where the programs run natively.
#define SKIP_WHEN_EMULATED()                                                       \
    do {                                                                           \
        if (ZARN_TEST_EMULATED)                                                    \
            GTEST_SKIP() << "attack tests run on the build machine's own programs"; \
    } while (0)

// ---- attacks ----------------------------------------------------------------

// Connections that send a request one byte every two seconds, more of them
// than any pool of workers, from four addresses; closed ones come back.
Attack slow_clients(std::atomic<int> *closed_within_deadline)
{
    return [closed_within_deadline](int port, const std::atomic<bool> &stop) {
        const std::string request = "GET /metrics HTTP/1.1\r\nHost: unit\r\nUser-Agent: slow\r\n\r\n";
        struct Slow {
            int fd;
            std::size_t sent;
            steady::time_point opened;
        };
        std::vector<Slow> conns;
        for (int i = 0; i < 16; ++i)
            conns.push_back({connect_from(attacker(i % 4).c_str(), port, true), 0, steady::now()});
        while (!stop) {
            for (Slow &c : conns) {
                if (c.fd >= 0 && closed_by_peer(c.fd)) {
                    if (steady::now() - c.opened < std::chrono::seconds(9))
                        ++*closed_within_deadline;
                    close(c.fd);
                    c = {connect_from(attacker((&c - conns.data()) % 4).c_str(), port, true), 0, steady::now()};
                }
                if (c.fd >= 0 && c.sent < request.size() &&
                    send(c.fd, request.data() + c.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                    ++c.sent;
            }
            for (int i = 0; i < 20 && !stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (Slow &c : conns)
            if (c.fd >= 0)
                close(c.fd);
    };
}

// Header lines without end on four connections, as fast as the server takes
// them; a connection the server closes is opened again.
Attack header_flood()
{
    return [](int port, const std::atomic<bool> &stop) {
        const std::string line = "X-Flood: " + std::string(1000, 'a') + "\r\n";
        std::vector<int> fds;
        for (int i = 0; i < 4; ++i)
            fds.push_back(-1);
        while (!stop) {
            for (int &fd : fds) {
                if (fd < 0) {
                    fd = connect_from(attacker(0).c_str(), port, true);
                    if (fd >= 0)
                        (void)send_all(fd, "GET /metrics HTTP/1.1\r\nHost: unit\r\n", steady::now() + std::chrono::milliseconds(50));
                    continue;
                }
                if (closed_by_peer(fd) || !send_all(fd, line, steady::now() + std::chrono::milliseconds(20))) {
                    close(fd);
                    fd = -1;
                }
            }
        }
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    };
}

// Thousands of connections that never send, from 200 addresses; every
// second up to 100 of those the server closed are opened again.
Attack idle_flood(int count)
{
    return [count](int port, const std::atomic<bool> &stop) {
        std::vector<int> fds;
        for (int i = 0; i < count && !stop; ++i)
            fds.push_back(connect_from(attacker(i).c_str(), port, true));
        while (!stop) {
            for (int i = 0; i < 10 && !stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            int reopened = 0;
            for (std::size_t i = 0; i < fds.size() && !stop && reopened < 100; ++i) {
                if (fds[i] >= 0 && !closed_by_peer(fds[i]))
                    continue;
                ++reopened;
                if (fds[i] >= 0)
                    close(fds[i]);
                fds[i] = connect_from(attacker(static_cast<int>(i)).c_str(), port, true);
            }
        }
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    };
}

// Requests asking for thousands of overlapping ranges (8 KB of "0-,"), on
// keep-alive connections; the largest reply is kept.
Attack range_flood(std::atomic<std::size_t> *largest, std::atomic<int> *partial)
{
    return [largest, partial](int port, const std::atomic<bool> &stop) {
        // (Just under 8 KB: a longer header line may be refused whole.)
        std::string ranges = "bytes=0-";
        while (ranges.size() < 8000)
            ranges += ",0-";
        const std::string request = "GET /metrics HTTP/1.1\r\nHost: unit\r\nRange: " + ranges + "\r\n\r\n";
        int fd = -1;
        std::string pending, head, body;
        while (!stop) {
            if (fd < 0) {
                fd = connect_from(attacker(0).c_str(), port);
                pending.clear();
            }
            const auto deadline = steady::now() + std::chrono::seconds(2);
            if (fd < 0 || !send_all(fd, request, deadline) || !read_reply(fd, pending, &head, &body, deadline)) {
                if (fd >= 0)
                    close(fd);
                fd = -1;
                continue;
            }
            if (head.find(" 206 ") != std::string::npos)
                ++*partial;
            std::size_t size = head.size() + body.size();
            if (size > *largest)
                *largest = size;
        }
        if (fd >= 0)
            close(fd);
    };
}

// A hundred requests in one write, again and again, on two connections.
Attack pipelined(std::atomic<int> *answered)
{
    return [answered](int port, const std::atomic<bool> &stop) {
        std::string burst;
        for (int i = 0; i < 100; ++i)
            burst += "GET /metrics HTTP/1.1\r\nHost: unit\r\n\r\n";
        while (!stop) {
            for (int c = 0; c < 2 && !stop; ++c) {
                int fd = connect_from(attacker(c).c_str(), port);
                if (fd < 0)
                    continue;
                const auto deadline = steady::now() + std::chrono::seconds(3);
                std::string pending, head, body;
                if (send_all(fd, burst, deadline))
                    while (!stop && read_reply(fd, pending, &head, &body, deadline))
                        ++*answered;
                close(fd);
            }
        }
    };
}

// Eight keep-alive connections asking back to back.
Attack keep_alive_flood(std::atomic<int> *answered)
{
    return [answered](int port, const std::atomic<bool> &stop) {
        std::vector<std::thread> clients;
        for (int c = 0; c < 8; ++c)
            clients.emplace_back([&stop, answered, port] {
                const std::string request = "GET /metrics HTTP/1.1\r\nHost: unit\r\n\r\n";
                int fd = -1;
                std::string pending, head, body;
                while (!stop) {
                    if (fd < 0) {
                        fd = connect_from(attacker(0).c_str(), port);
                        pending.clear();
                    }
                    const auto deadline = steady::now() + std::chrono::seconds(2);
                    if (fd < 0 || !send_all(fd, request, deadline) || !read_reply(fd, pending, &head, &body, deadline)) {
                        if (fd >= 0)
                            close(fd);
                        fd = -1;
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        continue;
                    }
                    ++*answered;
                }
                if (fd >= 0)
                    close(fd);
            });
        for (std::thread &t : clients)
            t.join();
    };
}

// ---- the scrapers -------------------------------------------------------------

// A new connection for every scrape (a scraper that comes at intervals
// longer than the server keeps connections), or Prometheus' way with
// keep_alive: one connection, opened again (and the scrape asked again once)
// when the server has closed it.
class MetricsScraper {
public:
    MetricsScraper(int port, std::string expected, bool keep_alive = false)
        : port_(port), expected_(std::move(expected)), keep_alive_(keep_alive)
    {
    }
    ~MetricsScraper()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    // The answer's time, or an empty text and the failure.
    std::string scrape(double *ms)
    {
        const auto start = steady::now();
        const auto deadline = start + kAnswerWithin;
        std::string why;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0) {
                fd_ = connect_by(port_, deadline);
                pending_.clear();
            }
            std::string head, body;
            if (fd_ >= 0 && send_all(fd_, "GET /metrics HTTP/1.1\r\nHost: unit\r\n\r\n", deadline) &&
                read_reply(fd_, pending_, &head, &body, deadline)) {
                *ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
                if (!keep_alive_) {
                    close(fd_);
                    fd_ = -1;
                }
                if (head.rfind("HTTP/1.1 200 OK\r\n", 0) != 0)
                    return "status: " + head.substr(0, head.find('\r'));
                if (body != expected_)
                    return "body: " + body;
                return "";
            }
            why = steady::now() >= deadline ? "no answer within 2 s" : "connection closed";
            if (fd_ >= 0)
                close(fd_);
            fd_ = -1;
            if (steady::now() >= deadline)
                break;
        }
        return why;
    }

private:
    int port_;
    std::string expected_;
    bool keep_alive_;
    int fd_ = -1;
    std::string pending_;
};

// The status endpoint: a new connection per request, closed by the server.
std::string status_scrape(int port, const std::string &expected, double *ms)
{
    const auto start = steady::now();
    const auto deadline = start + kAnswerWithin;
    int fd = connect_by(port, deadline);
    if (fd < 0)
        return "no connection within 2 s";
    std::string got;
    bool whole = send_all(fd, "GET / HTTP/1.1\r\nHost: unit\r\n\r\n", deadline) && read_to_close(fd, &got, deadline);
    close(fd);
    if (!whole)
        return "no whole answer within 2 s (got " + std::to_string(got.size()) + " bytes)";
    *ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
    return got == expected ? "" : "answer: " + got;
}

// Runs attack for kAttackTime while scrape() is called every kScrapeEvery;
// RSS of pid idle (before) and at the end.
Figures under_attack(int pid, int port, const Attack &attack, const std::function<std::string(double *)> &scrape)
{
    Figures f;
    for (int i = 0; i < 3; ++i) {
        double ms;
        scrape(&ms);
    }
    f.rss_idle_kb = rss_kb(pid);
    std::atomic<bool> stop{false};
    std::thread t([&] { attack(port, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it take hold
    const auto end = steady::now() + kAttackTime;
    int n = 0;
    while (steady::now() < end) {
        const auto next = steady::now() + kScrapeEvery;
        double ms = 0;
        std::string why = scrape(&ms);
        if (why.empty())
            f.latency_ms.push_back(ms);
        else
            f.failures.push_back("scrape " + std::to_string(n) + ": " + why.substr(0, 200));
        ++n;
        std::this_thread::sleep_until(next);
    }
    f.rss_end_kb = rss_kb(pid);
    stop = true;
    t.join();
    return f;
}

void check(const Figures &f, const char *what)
{
    // The figures for the record, whatever the verdict.
    const auto over_a_second =
        std::count_if(f.latency_ms.begin(), f.latency_ms.end(), [](double ms) { return ms > 1000; });
    std::printf("[ figures ] %s: %zu scrapes, latency median %.1f ms, p99 %.1f ms, max %.1f ms, %ld over 1 s; "
                "RSS idle %ld kB, at the end %ld kB\n",
                what, f.latency_ms.size() + f.failures.size(), f.quantile(0.5), f.quantile(0.99), f.quantile(1.0),
                static_cast<long>(over_a_second), f.rss_idle_kb, f.rss_end_kb);
    EXPECT_TRUE(f.failures.empty()) << f.failures.size() << " scrapes failed, the first: " << f.failures.front();
    EXPECT_GE(f.latency_ms.size(), 10u);
    EXPECT_LT(f.quantile(0.5), kMedianWithinMs);
    EXPECT_GT(f.rss_idle_kb, 0);
    EXPECT_LT(f.rss_end_kb - f.rss_idle_kb, kRssMarginKb) << "resident memory grew under the attack";
}

// ---- the metrics endpoint ------------------------------------------------------

class HostileMetrics : public Metrics {
protected:
    void SetUp() override
    {
        SKIP_WHEN_EMULATED();
        Metrics::SetUp();
        if (IsSkipped())
            return;
        populate(unit, 1, "41500");
        port_ = free_port();
        ASSERT_GT(port_, 0);
        zarn_test::Env env = bus_env(unit);
        // Freed memory is reused at once, so the figure is the server's, not
        // the sanitizer's quarantine.
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0:quarantine_size_mb=1";
        server_ = serve(unit, "tcp://127.0.0.1:" + std::to_string(port_), port_, env);
        auto r = curl({url(port_)});
        ASSERT_EQ(r.status, 0) << r.err;
        expected_ = r.out;
        // Every value readable: every scrape's text is the same.
        ASSERT_NE(expected_.find("zarn_oscillator_output_enabled 1\n"), std::string::npos) << expected_;
        ASSERT_NE(expected_.find("zarn_scrape_errors_total 0\n"), std::string::npos) << expected_;
        raise_descriptor_limit();
    }

    void TearDown() override
    {
        if (server_) {
            EXPECT_TRUE(server_->running()) << server_->err_so_far();
            server_->signal(SIGINT);
            EXPECT_EQ(server_->wait().status, 0);
        }
    }

    Figures attack(const Attack &a)
    {
        MetricsScraper scraper(port_, expected_);
        return under_attack(server_->pid(), port_, a, [&](double *ms) { return scraper.scrape(ms); });
    }

    int port_ = -1;
    std::string expected_;
    std::unique_ptr<zarn_test::UnitProcess> server_;
};

TEST_F(HostileMetrics, Idle)
{
    // No attack: the reference figures.
    check(attack([](int, const std::atomic<bool> &) {}), "metrics, idle");
}

TEST_F(HostileMetrics, SlowClients)
{
    std::atomic<int> closed{0};
    check(attack(slow_clients(&closed)), "metrics, slow clients");
    // A request that trickles in is cut off as a whole, not per read.
    EXPECT_GT(closed.load(), 0) << "no slow connection was closed by its deadline";
}

TEST_F(HostileMetrics, HeaderFlood)
{
    check(attack(header_flood()), "metrics, header flood");
}

TEST_F(HostileMetrics, ThousandsOfIdleConnections)
{
    check(attack(idle_flood(3000)), "metrics, 3000 idle connections");
}

TEST_F(HostileMetrics, RangeFlood)
{
    std::atomic<std::size_t> largest{0};
    std::atomic<int> partial{0};
    check(attack(range_flood(&largest, &partial)), "metrics, Range flood");
    EXPECT_GT(largest.load(), 0u) << "no Range request was answered";
    EXPECT_LT(largest.load(), 4096u) << "a Range request made the reply grow";
    EXPECT_EQ(partial.load(), 0) << "ranges were served";
}

TEST_F(HostileMetrics, PipelinedRequests)
{
    std::atomic<int> answered{0};
    check(attack(pipelined(&answered)), "metrics, pipelined requests");
    EXPECT_GT(answered.load(), 100) << "pipelined requests were not answered";
}

TEST_F(HostileMetrics, KeepAliveFlood)
{
    std::atomic<int> answered{0};
    check(attack(keep_alive_flood(&answered)), "metrics, keep-alive flood");
    EXPECT_GT(answered.load(), 100);
}

// One address gets at most a handful of connections; others are still
// served. Eight connections from one address are all served at once (a
// scraper needs one or two).
TEST_F(HostileMetrics, ConnectionsPerAddressAreBounded)
{
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) {
        int fd = connect_from("127.0.0.2", port_);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    std::string pending, head, body;
    for (int fd : held) {
        ASSERT_TRUE(send_all(fd, "GET /metrics HTTP/1.1\r\nHost: unit\r\n\r\n", steady::now() + std::chrono::seconds(2)));
        ASSERT_TRUE(read_reply(fd, pending, &head, &body, steady::now() + std::chrono::seconds(2)));
        EXPECT_EQ(body, expected_);
    }
    // The ninth from that address is closed without an answer.
    int ninth = connect_from("127.0.0.2", port_);
    ASSERT_GE(ninth, 0);
    send_all(ninth, "GET /metrics HTTP/1.1\r\nHost: unit\r\n\r\n", steady::now() + std::chrono::seconds(2));
    bool closed = false;
    std::string got;
    for (int i = 0; i < 50 && !closed; ++i) {
        pollfd p{ninth, POLLIN, 0};
        poll(&p, 1, 100);
        char buf[4096];
        ssize_t n = recv(ninth, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0)
            got.append(buf, static_cast<std::size_t>(n));
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    EXPECT_TRUE(closed) << "the ninth connection from one address is still open";
    EXPECT_EQ(got, "");
    close(ninth);
    // Another address is served.
    MetricsScraper other(port_, expected_);
    double ms;
    EXPECT_EQ(other.scrape(&ms), "");
    for (int fd : held)
        close(fd);
}

// The reply to a keep-alive scrape leaves in one piece at once: no wait for
// the client's acknowledgement of the header (Nagle's algorithm).
TEST_F(HostileMetrics, KeepAliveScrapesAreNotHeldBack)
{
    MetricsScraper scraper(port_, expected_, true);
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        double ms = 0;
        ASSERT_EQ(scraper.scrape(&ms), "");
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    // 40 ms is the delayed-ACK wait a reply sent in two pieces meets.
    EXPECT_LT(times[times.size() / 2], 30.0) << "median of 20 keep-alive scrapes";
}

// ---- the status endpoint ----------------------------------------------------------

class HostileStatus : public ToolTest {
protected:
    void SetUp() override
    {
        SKIP_WHEN_EMULATED();
        ToolTest::SetUp();
        if (IsSkipped())
            return;
        unit.set_reg(kMainUio, 0x80, 1);
        driver_files("0x0000002a\n", "0x00000003\n", "0x00000005\n", "0x00000007\n");
        auto j = tool({"-j"});
        ASSERT_EQ(j.status, 0);
        expected_ = "HTTP/1.1 200 OK\nContent-Type: application/json; charset=utf-8\n\n" +
                    j.out.substr(0, j.out.size() - 1);
        port_ = free_port();
        ASSERT_GT(port_, 0);
        zarn_test::Env env = {{"ASAN_OPTIONS", "quarantine_size_mb=1"}};
        server_ = unit.start({ZARN_TOOL_BIN, "-W", "tcp://127.0.0.1:" + std::to_string(port_)}, env);
        const auto deadline = steady::now() + std::chrono::seconds(15);
        double ms;
        while (steady::now() < deadline && status_scrape(port_, expected_, &ms) != "")
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(status_scrape(port_, expected_, &ms), "") << server_->err_so_far();
        // The server keeps the descriptor limit it was started with.
        raise_descriptor_limit();
    }

    void TearDown() override
    {
        if (server_) {
            EXPECT_TRUE(server_->running());
            server_->signal(SIGINT);
            EXPECT_EQ(server_->wait().status, 0);
        }
    }

    int port_ = -1;
    std::string expected_;
    std::unique_ptr<zarn_test::UnitProcess> server_;
};

TEST_F(HostileStatus, ThousandsOfIdleConnections)
{
    Figures f = under_attack(server_->pid(), port_, idle_flood(3000),
                             [&](double *ms) { return status_scrape(port_, expected_, ms); });
    check(f, "status endpoint, 3000 idle connections");
}

// A connection that sends nothing is closed after a few seconds, not kept
// for ever; one that sends is answered as ever.
TEST_F(HostileStatus, SilentConnectionIsClosedAfterTheIdleTime)
{
    const auto opened = steady::now();
    int fd = connect_from("127.0.0.2", port_);
    ASSERT_GE(fd, 0);
    std::string got;
    EXPECT_TRUE(read_to_close(fd, &got, steady::now() + std::chrono::seconds(12))) << "still open after 12 s";
    const double after = std::chrono::duration<double>(steady::now() - opened).count();
    EXPECT_EQ(got, "");
    EXPECT_GE(after, 4.0) << "closed before the idle time";
    close(fd);
    double ms;
    EXPECT_EQ(status_scrape(port_, expected_, &ms), "");
}

// Past the bound, every new connection closes the oldest silent one: the
// first of 300 goes at once, the newest stay, and a client is answered.
TEST_F(HostileStatus, OldestSilentConnectionMakesRoom)
{
    std::vector<int> fds;
    for (int i = 0; i < 300; ++i) {
        int fd = connect_from(attacker(i).c_str(), port_);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // well inside the idle time
    int oldest_closed = 0, newest_closed = 0;
    for (int i = 0; i < 50; ++i)
        oldest_closed += closed_by_peer(fds[i]) ? 1 : 0;
    for (int i = 0; i < 20; ++i)
        newest_closed += closed_by_peer(fds[fds.size() - 1 - i]) ? 1 : 0;
    EXPECT_EQ(oldest_closed, 50) << "the oldest silent connections are still open";
    EXPECT_EQ(newest_closed, 0) << "the newest silent connections were closed";
    double ms;
    EXPECT_EQ(status_scrape(port_, expected_, &ms), "");
    for (int fd : fds)
        close(fd);
}

} // namespace
} // namespace tool_test
