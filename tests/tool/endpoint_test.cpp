// The status web endpoint (-W) with real clients on the loopback interface.
#include "tool_fixture.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <functional>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <vector>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tool_test {
namespace {

const std::string kHeader = "HTTP/1.1 200 OK\nContent-Type: application/json; charset=utf-8\n\n";

// Sends data and collects everything until the server closes (or 5 s pass).
std::string exchange(int port, const std::string &data, bool v6 = false)
{
    int fd = connect_to(port, v6);
    if (fd < 0)
        return "<connect failed>";
    if (!data.empty() && send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) {
        close(fd);
        return "<send failed>";
    }
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            got += "<no close>";
            break;
        }
    }
    close(fd);
    return got;
}

class Endpoint : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        if (IsSkipped())
            return;
        unit.set_reg(kMainUio, 0x80, 1);
        unit.set_reg(kMainUio, 0x84, 2);
        unit.set_reg(kMainUio, 0x98, 3);
        unit.set_reg(kMainUio, 0x9c, 4);
        driver_files("0x0000002a\n", "0x00000003\n", "0x00000005\n", "0x00000007\n");
    }

    // Starts the server and waits until its loop has answered once, so that
    // its SIGINT handler is in place.
    std::unique_ptr<zarn_test::UnitProcess> serve(const std::string &endpoint, int port, bool v6 = false)
    {
        auto p = unit.start({ZARN_TOOL_BIN, "-W", endpoint});
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline && p->running()) {
            int fd = connect_to(port, v6);
            if (fd >= 0) {
                close(fd);
                std::string reply = exchange(port, "GET / HTTP/1.1\r\n\r\n", v6);
                if (reply.compare(0, kHeader.size(), kHeader) == 0)
                    return p;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "server did not come up: " << p->err_so_far();
        return p;
    }

    std::string json_body()
    {
        auto r = tool({"-j"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.back(), '\n');
        return r.out.substr(0, r.out.size() - 1);
    }

    zarn_test::RunResult curl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--max-time", "10"});
        return zarn_test::run_program(args);
    }
};

TEST_F(Endpoint, AnyRequestGetsHeaderAndTheJsonDocumentThenClose)
{
    int port = free_port();
    ASSERT_GT(port, 0);
    auto p = serve("tcp://127.0.0.1:" + std::to_string(port), port);
    std::string body = json_body();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/status";

    auto get = curl({url});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, body);

    auto post = curl({"-X", "POST", "--data", "a=1&b=2", url});
    EXPECT_EQ(post.status, 0) << post.err;
    EXPECT_EQ(post.out, body);

    // Byte for byte on the wire: the 63-byte header, the compact document,
    // then the server closes.
    EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\nHost: unit\r\n\r\n"), kHeader + body);
    EXPECT_EQ(exchange(port, "not http at all\n"), kHeader + body);

    p->signal(SIGINT);
    auto r = p->wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "exiting loop for json server \n");
}

TEST_F(Endpoint, EveryReplyIsAFreshSnapshot)
{
    int port = free_port();
    auto p = serve("tcp://127.0.0.1:" + std::to_string(port), port);
    unit.set_reg(kMainUio, 0x80, 1000);
    unit.write_file("sys/zarn_pl_eth/last_gateway_addr", "0x00abcdef\n");
    std::string reply = exchange(port, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_NE(reply.find("\"radio\":{\"rx\":1000,\"tx\":2}"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"gateway_addr\":\"0x00abcdef\""), std::string::npos) << reply;
}

TEST_F(Endpoint, ConnectAndCloseWithoutDataGetsNothingAndPrintsNothing)
{
    int port = free_port();
    auto p = serve("tcp://127.0.0.1:" + std::to_string(port), port);
    std::string out_before = p->out_so_far(), err_before = p->err_so_far();

    // A peer that sends nothing and waits gets no data; closing it is quiet.
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    pollfd pf{fd, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 400), 0) << "the server sent something unasked";
    close(fd);
    for (int i = 0; i < 5; ++i)
        close(connect_to(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    EXPECT_EQ(p->out_so_far(), out_before);
    EXPECT_EQ(p->err_so_far(), err_before);
    EXPECT_TRUE(p->running());
    EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), kHeader + json_body());
}

TEST_F(Endpoint, ShortRequestSplitAcrossSendsIsStillAnswered)
{
    int port = free_port();
    auto p = serve("tcp://127.0.0.1:" + std::to_string(port), port);
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "GET", 3, MSG_NOSIGNAL), 3);
    std::string got;
    for (;;) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 5000) <= 0)
            break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    EXPECT_EQ(got, kHeader + json_body());
    EXPECT_TRUE(p->running());
}

// Clients that reset their connection before reading make the reply's sends
// fail or go nowhere; the loop goes on and the next request is answered
// exactly.
TEST_F(Endpoint, ResetClientsDoNotStopTheLoop)
{
    int port = free_port();
    auto p = serve("tcp://127.0.0.1:" + std::to_string(port), port);
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    for (int i = 0; i < 200; ++i) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0) << "client " << i;
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        linger reset{1, 0};  // close() sends RST instead of FIN
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        close(fd);
    }
    EXPECT_EQ(exchange(port, request), kHeader + json_body());
    EXPECT_TRUE(p->running());
    // Whatever was said about the failed sends are "zmq error: " lines.
    std::istringstream err(after_banner(p->err_so_far()));
    for (std::string line; std::getline(err, line);)
        EXPECT_EQ(line.rfind("zmq error: ", 0), 0u) << line;
    p->signal(SIGINT);
    auto end = p->wait();
    EXPECT_EQ(end.status, 0) << end.err << end.out;
}

// A request in two pieces far apart: the first piece alone is answered with
// the whole reply and the connection is closed behind it, so the second piece
// finds no connection to answer on; the server goes on serving.
TEST_F(Endpoint, RequestInTwoPiecesFarApartIsAnsweredOnceWhole)
{
    int port = free_port();
    auto p = serve("tcp://127.0.0.1:" + std::to_string(port), port);
    const std::string expected = kHeader + json_body();
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "GET / HT", 8, MSG_NOSIGNAL), 8);
    auto read_all = [fd] {
        std::string got;
        for (;;) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 5000) <= 0)
                return got + "<no close>";
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                return got;
            got.append(buf, static_cast<std::size_t>(n));
        }
    };
    EXPECT_EQ(read_all(), expected);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string rest = "TP/1.1\r\n\r\n";
    (void)send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);  // meets a closed connection
    EXPECT_EQ(read_all(), "");
    close(fd);
    EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), expected);
    EXPECT_TRUE(p->running());
}

// Twenty clients at once: each gets exactly one whole header and document.
TEST_F(Endpoint, ParallelClientsEachGetOneWholeReply)
{
    int port = free_port();
    auto p = serve("tcp://127.0.0.1:" + std::to_string(port), port);
    const std::string expected = kHeader + json_body();
    std::vector<std::string> replies(20);
    std::vector<std::thread> clients;
    for (std::string &reply : replies)
        clients.emplace_back([&reply, port] { reply = exchange(port, "GET / HTTP/1.1\r\n\r\n"); });
    for (std::thread &t : clients)
        t.join();
    for (std::size_t i = 0; i < replies.size(); ++i)
        EXPECT_EQ(replies[i], expected) << "client " << i;
}

// The usual endpoint form binds every address: reached over both loopbacks.
TEST_F(Endpoint, WildcardEndpointIsReachedOverIpv4AndIpv6)
{
    int port = free_port();
    ASSERT_GT(port, 0);
    auto p = serve("tcp://*:" + std::to_string(port), port);
    const std::string expected = kHeader + json_body();
    EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), expected);
    if (free_port(true) > 0) {
        EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n", true), expected);
    }
    p->signal(SIGINT);
    auto end = p->wait();
    EXPECT_EQ(end.status, 0) << end.err << end.out;
}

TEST_F(Endpoint, PortInUseIsRefused)
{
    // Hold the port with a listening socket of our own.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), len), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
    std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    auto r = tool({"-W", endpoint});
    close(holder);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(after_banner(r.err), "Couldn't bind address: '" + endpoint + "'\n");
}

TEST_F(Endpoint, MalformedEndpointIsRefused)
{
    for (const std::string endpoint : {"nonsense", "tcp://127.0.0.1:notaport", "udp://x:1"}) {
        auto r = tool({"--webserver", endpoint});
        EXPECT_EQ(r.status, 1) << endpoint;
        EXPECT_EQ(after_banner(r.err), "Couldn't bind address: '" + endpoint + "'\n");
    }
}

TEST_F(Endpoint, SigtermEndsByDefaultActionWithoutTheClosingLine)
{
    int port = free_port();
    auto p = serve("tcp://127.0.0.1:" + std::to_string(port), port);
    p->signal(SIGTERM);
    auto r = p->wait();
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.out, "");
}

TEST_F(Endpoint, SigintWhileIdleStopsWithinAPoll)
{
    int port = free_port();
    auto p = serve("tcp://127.0.0.1:" + std::to_string(port), port);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    p->signal(SIGINT);
    auto r = p->wait(5000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "exiting loop for json server \n");
    // The only thing after the banner may be the interrupted poll.
    std::string rest = after_banner(r.err);
    EXPECT_TRUE(rest.empty() || rest == "zmq error: Interrupted system call\n") << rest;
    // The port is free again.
    EXPECT_LT(connect_to(port), 0);
}

TEST_F(Endpoint, UnmappableRegistersStopTheServer)
{
    int port = free_port();
    auto p = serve("tcp://127.0.0.1:" + std::to_string(port), port);
    unit.remove("sys/class/uio/uio0");
    std::string reply = exchange(port, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply, "");
    auto r = p->wait(5000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string rest = after_banner(r.err);
    EXPECT_EQ(rest, "Couldn't map regs?\n");
}

TEST_F(Endpoint, ServesOnIpv6Loopback)
{
    int port = free_port(true);
    if (port <= 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    auto p = serve("tcp://[::1]:" + std::to_string(port), port, true);
    auto get = curl({"-g", "http://[::1]:" + std::to_string(port) + "/"});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, json_body());
    p->signal(SIGINT);
    auto end = p->wait();
    EXPECT_EQ(end.status, 0) << end.err << end.out;
}

} // namespace
} // namespace tool_test

namespace tool_test {
namespace {

// With no descriptor to spare the messaging library cannot make its socket;
// the server reports it and ends with a failure status instead of aborting.
TEST(EndpointStart, SocketCreationFailureEndsInOrder)
{
    auto r = zarn_test::run_program({"/usr/bin/prlimit", "--nofile=4:4", ZARN_TOOL_BIN, "-W", "tcp://127.0.0.1:1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(kRed + "Couldn't create stream socket: Too many open files\n" + kReset), std::string::npos)
        << r.err;
}

} // namespace
} // namespace tool_test

namespace tool_test {
namespace {

// A running server keeps the register window and the driver's files open
// between requests; what changes between two requests must show in the
// second reply exactly as a fresh -j run on the same unit shows it.
class EndpointBetweenRequests : public Endpoint {
protected:
    void SetUp() override
    {
        Endpoint::SetUp();
        if (IsSkipped())
            return;
        port_ = free_port();
        ASSERT_GT(port_, 0);
        server_ = serve("tcp://127.0.0.1:" + std::to_string(port_), port_);
    }

    void TearDown() override
    {
        if (server_) {
            EXPECT_TRUE(server_->running());
            server_->signal(SIGINT);
            EXPECT_EQ(server_->wait().status, 0);
        }
    }

    // The next reply's document, checked against -j on the unit as it is now.
    std::string next_document()
    {
        std::string reply = exchange(port_, "GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply, kHeader + json_body());
        return reply.compare(0, kHeader.size(), kHeader) == 0 ? reply.substr(kHeader.size()) : reply;
    }

    nlohmann::json extra() { return nlohmann::json::parse(next_document()).at("extra"); }
    nlohmann::json radio() { return nlohmann::json::parse(next_document()).at("pkts").at("fifo").at("radio"); }

    int port_ = -1;
    std::unique_ptr<zarn_test::UnitProcess> server_;
};

TEST_F(EndpointBetweenRequests, DriverFilesThatGoAndComeAreSeenAtTheNextRequest)
{
    const std::string dir = "sys/zarn_pl_eth/";
    struct Step {
        const char *what;
        std::function<void(zarn_test::SimulatedUnit &)> change;
        uint32_t tag, ep, local;
        std::string addr;
    };
    const std::vector<Step> steps = {
        {"as loaded", [](zarn_test::SimulatedUnit &) {}, 42, 3, 5, "0x00000007"},
        {"driver unloaded", [&](zarn_test::SimulatedUnit &u) { u.remove(dir); }, 0, 0, 0, ""},
        {"still unloaded", [](zarn_test::SimulatedUnit &) {}, 0, 0, 0, ""},
        {"driver loaded again",
         [&](zarn_test::SimulatedUnit &u) {
             u.write_file(dir + "last_gateway_tag", "0x000000ff\n");
             u.write_file(dir + "last_gateway_ep", "0x00000010\n");
             u.write_file(dir + "last_local_tag", "0x00000011\n");
             u.write_file(dir + "last_gateway_addr", "0x00abcdef\n");
         },
         255, 16, 17, "0x00abcdef"},
        {"values rewritten in place",
         [&](zarn_test::SimulatedUnit &u) {
             u.write_file(dir + "last_gateway_tag", "0x00000001\n");
             u.write_file(dir + "last_gateway_addr", "0x00000002\n");
         },
         1, 16, 17, "0x00000002"},
        {"one file gone", [&](zarn_test::SimulatedUnit &u) { u.remove(dir + "last_gateway_ep"); }, 1, 0, 17,
         "0x00000002"},
        {"address file gone", [&](zarn_test::SimulatedUnit &u) { u.remove(dir + "last_gateway_addr"); }, 1, 0,
         17, ""},
        {"files replaced by new ones",
         [&](zarn_test::SimulatedUnit &u) {
             u.remove(dir + "last_local_tag");
             u.write_file(dir + "last_local_tag", "0x00000033\n");
             u.write_file(dir + "last_gateway_ep", "0x00000044\n");
             u.write_file(dir + "last_gateway_addr", "0x00000055\n");
         },
         1, 0x44, 0x33, "0x00000055"},
        {"empty files", [&](zarn_test::SimulatedUnit &u) {
             u.write_file(dir + "last_gateway_tag", "");
             u.write_file(dir + "last_gateway_addr", "");
         },
         0, 0x44, 0x33, ""},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change(unit);
        nlohmann::json e = extra();
        EXPECT_EQ(e.at("gateway_tag"), step.tag);
        EXPECT_EQ(e.at("gateway_ep"), step.ep);
        EXPECT_EQ(e.at("local_tag"), step.local);
        EXPECT_EQ(e.at("gateway_addr"), step.addr);
    }
}

TEST_F(EndpointBetweenRequests, RegisterChangesAreSeenAtTheNextRequest)
{
    for (uint32_t v : {7u, 0u, 4294967295u, 123456u}) {
        unit.set_reg(kMainUio, 0x80, v);
        unit.set_reg(kMainUio, 0x84, v / 2);
        nlohmann::json r = radio();
        EXPECT_EQ(r.at("rx"), v);
        EXPECT_EQ(r.at("tx"), v / 2);
    }
}

// The block is found by its name at every request, the lowest-numbered
// device of that name winning: a block that went away and came back, or
// moved, is read where it is now, never through the window of the old one.
TEST_F(EndpointBetweenRequests, RegisterBlockReplacedOrMovedIsReadWhereItIsNow)
{
    EXPECT_EQ(radio().at("rx"), 1);

    unit.remove("dev/uio0");
    unit.add_uio(kMainUio, "uio_vela020\n");
    unit.set_reg(kMainUio, 0x80, 500);
    EXPECT_EQ(radio().at("rx"), 500) << "a new block under the same name";

    unit.remove("sys/class/uio/uio0");
    unit.remove("dev/uio0");
    unit.add_uio(5, "uio_vela020\n");
    unit.set_reg(5, 0x80, 600);
    EXPECT_EQ(radio().at("rx"), 600) << "the block moved to uio5";

    unit.add_uio(2, "uio_vela020\n");
    unit.set_reg(2, 0x80, 700);
    EXPECT_EQ(radio().at("rx"), 700) << "a lower-numbered block of the same name";

    unit.write_file("sys/class/uio/uio2/name", "uio_other\n");
    EXPECT_EQ(radio().at("rx"), 600) << "uio2 renamed: back to uio5";
}

} // namespace
} // namespace tool_test
