// A simulated unit with the fabric's two register blocks and the PL Ethernet
// driver's files, for black-box runs of the real zarn_tool.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "unit_fixture.h"

namespace tool_test {

// Gives tool tests a simulated unit with two UIO devices, a way to run the tool binary inside it,
// and helpers for talking to loopback servers. A test writes the files it needs into the unit,
// calls tool(), and passes the captured standard error through after_banner() before comparing it.
// For server tests, free_port() supplies the port and connect_to() reaches it. A derived SetUp()
// must call the one here first and then check IsSkipped(), because a skip returns from the inner
// function only.
constexpr int kMainUio = 0;   // "uio_vela020"
constexpr int kRfModUio = 1;  // "uio_rf_mod"

// Each prefix switches the terminal colour and adds the tag. Expected messages put kReset after
// the newline, not before it.
const std::string kRed = "\033[31m<err> ";
const std::string kYellow = "\033[33m<warn> ";
const std::string kGreen = "\033[32m[ZARN] ";
const std::string kReset = "\033[0m";

// A port nobody listens on right now (the kernel's pick for an ephemeral bind).
inline int free_port(bool v6 = false)
{
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // Zeroed storage leaves the port at 0, which asks bind() to choose one. The type is large
    // enough for either address family.
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof(*a);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*a);
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // Reads back the port that bind() chose.
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    int port = v6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    // Releases the port so that the server under test can bind it. Nothing reserves it afterwards,
    // so use it soon.
    close(fd);
    return port;
}

// Returns a connected descriptor that the caller must close, or -1, for example while a server is
// not listening yet, so callers can retry. Close-on-exec keeps the socket out of programs the test
// starts.
inline int connect_to(int port, bool v6 = false)
{
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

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
        // The arguments were taken by value, so putting the program path in front does not alter
        // the caller's list.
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
        // A missing or unfinished banner returns marked text instead of failing here, so the
        // caller's comparison fails and shows the whole output. The rest of the banner line is not
        // checked.
        std::string b = banner();
        if (err.compare(0, b.size(), b) != 0)
            return "<no banner> " + err;
        std::size_t nl = err.find('\n');
        return nl == std::string::npos ? "<no banner end> " + err : err.substr(nl + 1);
    }

    // The test framework builds a new fixture object for each test, so every test starts with its
    // own unit.
    zarn_test::SimulatedUnit unit;
};

} // namespace tool_test
