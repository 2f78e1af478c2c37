// The maintenance tool's actions. Functions that other programs on the unit
// call by name (the status snapshot and reports, the endpoint, the blink,
// readSensor) have C linkage and stay exported from the binary.
#pragma once

#include <cstdint>
#include <csignal>
#include <string>

#include <nlohmann/json.hpp>

#include "hex_word.h"

// ---- register access --------------------------------------------------------

// Mask value that means "no mask".
constexpr uint32_t ZARN_TOOL_NO_MASK = 0xFFFFFFFFu;

int fpga_reg_read(const char *name, uint32_t offset, uint32_t mask);
int fpga_reg_write(const char *name, uint32_t offset, uint32_t data, uint32_t mask);

// ---- status snapshot ----------------------------------------------------------

typedef struct {
    uint8_t clk_buffer_unlocked;
    double gtx_clk_rate;
    uint32_t clock_events;
    uint32_t ping_count;
    uint32_t message_index;
    uint32_t chain_index;
} zarn_tool_global_status_t;

// Mirrors the main block's registers 0x80..0x9C, word i = register 0x80 + 4i.
typedef struct {
    uint32_t radio_rx;
    uint32_t radio_tx;
    uint32_t unused[4];
    uint32_t cpu_rx;
    uint32_t cpu_tx;
} zarn_tool_vela_pkt_status_t;

typedef struct {
    zarn_tool_global_status_t global;
    zarn_tool_vela_pkt_status_t pkts;
} zarn_tool_vela_status_t;

// What the PL Ethernet driver last saw of the gateway (its sysfs files).
struct last_gateway_values {
    uint32_t gateway_tag = 0;
    uint32_t gateway_ep = 0;
    uint32_t local_tag = 0;
    std::string gateway_addr;
};

extern "C" int get_zarn_tool_status(zarn_tool_vela_status_t *status);
last_gateway_values read_last_gateway_values();

// The same readings for a long-running server: the register window and the
// driver's files stay open between requests and are read afresh for each
// one. Before every read the names are looked up again, so a block or file
// that went away, came back or was replaced is seen as a fresh lookup would
// see it.
class status_source {
public:
    status_source() = default;
    ~status_source();
    status_source(const status_source &) = delete;
    status_source &operator=(const status_source &) = delete;

    // 0, or 1 when the main block cannot be mapped (get_zarn_tool_status is
    // one snapshot of a source of its own).
    int snapshot(zarn_tool_vela_status_t *status);
    // After a failed snapshot: whether it failed only for want of a file
    // descriptor (the block may be there), not because the block is gone.
    bool lacked_descriptors() const { return lacked_fds_; }
    // As read_last_gateway_values, into v (whose text storage is reused):
    // the four files are read as one set (gateway_set.h).
    // Where how is given, how[i] tells what the reader found for the i-th
    // number (gateway_tag, gateway_ep, local_tag): a missing or empty file
    // has no digits.
    void gateway_values(last_gateway_values &v, zarn_hex::outcome how[3] = nullptr);

    // An open file and the identity (device, inode) it had when opened.
    struct kept_file {
        int fd = -1;
        uint64_t dev = 0, ino = 0;
    };

private:
    void drop_window();
    // uio_find's answer, read through the name files kept open.
    int find_block(const char *name);

    void *win_ = nullptr;
    int win_index_ = -1;
    uint64_t win_dev_ = 0, win_ino_ = 0, win_rdev_ = 0;
    kept_file files_[4];
    kept_file names_[16];  // /sys/class/uio/uioN/name
    bool lacked_fds_ = false;
    // The driver's four lines as last read, and the pass before (storage
    // kept between requests).
    std::string set_[4], last_set_[4];
};

// ---- reports ------------------------------------------------------------------

void to_json(nlohmann::json &j, const zarn_tool_global_status_t &s);
void to_json(nlohmann::json &j, const zarn_tool_vela_pkt_status_t &s);
void to_json(nlohmann::json &j, const zarn_tool_vela_status_t &s);

// The document as a JSON value, from a record and the gateway values.
nlohmann::json zarn_tool_status_document(const zarn_tool_vela_status_t &s, const last_gateway_values &gw);

// Compact document text, as -j prints it and the endpoint serves it.
std::string zarn_tool_status_text(const zarn_tool_vela_status_t &s);

// Appends the same compact text for s and gw to out, byte for byte what
// zarn_tool_status_document(s, gw) serialises to, without building a value.
void zarn_tool_append_status_text(std::string &out, const zarn_tool_vela_status_t &s,
                                  const last_gateway_values &gw);

extern "C" int print_status(const zarn_tool_vela_status_t *status);
extern "C" int print_status_json(const zarn_tool_vela_status_t *status);
extern "C" int dump_status(int json);

// ---- status web endpoint ------------------------------------------------------

extern "C" int serve_status_json(const char *addr);
extern "C" void signal_handler(int signum);

// ---- metrics endpoint (Prometheus text format) ----------------------------------

// One scrape's exposition text; unreadable values are left out and counted.
std::string zarn_tool_metrics_text();
// Serves GET /metrics over HTTP on a -W style endpoint until SIGINT: 0 after
// the stop, 1 if the address cannot be bound or the web configuration file
// (TLS and basic authentication; nullptr for none) cannot be used.
int serve_metrics(const char *addr, const char *web_config_file);

// ---- oscillator -----------------------------------------------------------------

int zarn_tool_osc(long enable);

// ---- temperatures -------------------------------------------------------------

typedef struct {
    char name[64];
    char path[4096];
    double temp;
} temp_info_t;

extern "C" temp_info_t temp_info[2];

// Throws std::runtime_error("Failed to read ") when the reading is unusable.
extern "C" double readSensor(const char *name);
void print_zynq_temp();
int find_hwmon_dir(const char *name, char *dir);

// A board sensor's temp1_input, in degrees Celsius from its first line.
enum class hwmon_reading {
    ok,
    no_file,       // cannot be opened
    empty,         // no line in it
    not_a_number,  // no reading at the start of the line
};
hwmon_reading read_hwmon_input(const char *path, double *celsius);
int zarn_tool_ztemp();
int zarn_tool_temps();

// ---- identify blink -----------------------------------------------------------

extern "C" int blink_identify(void);
extern "C" void stop_blink_handler(int signum);
