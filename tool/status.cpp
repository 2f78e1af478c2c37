// Status snapshot of the main register block, the PL Ethernet driver's last
// gateway values, and the text and JSON reports built from them.

#include "zarn_tool.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "hex_word.h"
#include "uio.h"

namespace {

const char kMainBlock[] = "uio_vela020";
const char kDriverDir[] = "/sys/zarn_pl_eth/";

constexpr uint32_t kRadioRx = 0x80;
constexpr uint32_t kRadioTx = 0x84;
constexpr uint32_t kCpuRx = 0x98;
constexpr uint32_t kCpuTx = 0x9C;

// First line of a sysfs file, without its newline; empty when the file is
// missing or empty (the driver is not loaded).
std::string first_line(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (in)
        std::getline(in, line);
    return line;
}

// Hexadecimal as the driver writes it ("0x0000002a"): leading blanks and tabs
// skipped (no other white space, no sign), then the shared base-16 reader. No
// digits reads as 0; more than 32 bits saturate.
uint32_t parse_hex_value(const std::string &text)
{
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return 0;
    const uint64_t value = zarn_hex::parse_magnitude(text.c_str() + start);
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

uint32_t read_driver_number(const char *key)
{
    return parse_hex_value(first_line(std::string(kDriverDir) + "last_" + key));
}

} // namespace

extern "C" int get_zarn_tool_status(zarn_tool_vela_status_t *status)
{
    if (status == nullptr)
        return 1;
    void *win = uio_map(kMainBlock, UIO_WINDOW_LEN);
    if (win == nullptr)
        return 1;
    std::memset(status, 0, sizeof(*status));
    status->pkts.radio_rx = uio_read32(win, kRadioRx);
    status->pkts.radio_tx = uio_read32(win, kRadioTx);
    status->pkts.cpu_rx = uio_read32(win, kCpuRx);
    status->pkts.cpu_tx = uio_read32(win, kCpuTx);
    uio_unmap(win, UIO_WINDOW_LEN);
    return 0;
}

last_gateway_values read_last_gateway_values()
{
    last_gateway_values v;
    v.gateway_tag = read_driver_number("gateway_tag");
    v.gateway_ep = read_driver_number("gateway_ep");
    v.local_tag = read_driver_number("local_tag");
    v.gateway_addr = first_line(std::string(kDriverDir) + "last_gateway_addr");
    return v;
}

void to_json(nlohmann::json &j, const zarn_tool_global_status_t &s)
{
    j = nlohmann::json{
        {"clk_buffer", s.clk_buffer_unlocked == 0 ? "locked" : "unlocked"},
        {"gtx_clk_rate", s.gtx_clk_rate},
        {"clock_events", s.clock_events},
        {"ping_count", s.ping_count},
        {"message_index", s.message_index},
        {"chain_index", s.chain_index},
    };
}

void to_json(nlohmann::json &j, const zarn_tool_vela_pkt_status_t &s)
{
    j = nlohmann::json{
        {"fifo",
         {
             {"radio", {{"rx", s.radio_rx}, {"tx", s.radio_tx}}},
             {"cpu", {{"rx", s.cpu_rx}, {"tx", s.cpu_tx}}},
         }},
    };
}

void to_json(nlohmann::json &j, const zarn_tool_vela_status_t &s)
{
    // The driver's values are read first, at the moment the document is built.
    last_gateway_values gw = read_last_gateway_values();
    nlohmann::json extra = {
        {"gateway_tag", gw.gateway_tag},
        {"gateway_ep", gw.gateway_ep},
        {"local_tag", gw.local_tag},
        {"gateway_addr", gw.gateway_addr},
    };
    nlohmann::json global = s.global;
    nlohmann::json pkts = s.pkts;
    j = nlohmann::json{{"extra", std::move(extra)}, {"global", std::move(global)}, {"pkts", std::move(pkts)}};
}

std::string zarn_tool_status_text(const zarn_tool_vela_status_t &s)
{
    nlohmann::json j = s;
    // The address is the driver's text as found; bytes that are not UTF-8
    // must not abort the report, so they are replaced, not thrown on.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

extern "C" int print_status(const zarn_tool_vela_status_t *status)
{
    if (status == nullptr)
        return 1;
    static const char rule[] = "==================================================";
    std::printf("%s\n", rule);
    std::printf("== VELA-CPE ======================================\n");
    std::printf("%s\n", rule);
    std::printf("== FIFO status\n");
    std::printf("%s\n", rule);
    std::printf("| Radio pkts    : rx=%10u    tx=%10u\n", status->pkts.radio_rx, status->pkts.radio_tx);
    std::printf("| CPU pkts      : rx=%10u    tx=%10u\n", status->pkts.cpu_rx, status->pkts.cpu_tx);
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

extern "C" int print_status_json(const zarn_tool_vela_status_t *status)
{
    if (status == nullptr)
        return 1;
    std::string doc = zarn_tool_status_text(*status);
    std::fwrite(doc.data(), 1, doc.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}

extern "C" int dump_status(int json)
{
    zarn_tool_vela_status_t status;
    if (get_zarn_tool_status(&status) != 0)
        return 1;
    return json ? print_status_json(&status) : print_status(&status);
}
