// Status snapshot of the main register block, the PL Ethernet driver's last
// gateway values, and the text and JSON reports built from them.

#include "zarn_tool.h"

#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "gateway_set.h"
#include "hex_word.h"
#include "uio.h"
#include "unit_names.h"

namespace {

using zarn_unit::kMainBlock;

constexpr uint32_t kRadioRx = 0x80;
constexpr uint32_t kRadioTx = 0x84;
constexpr uint32_t kCpuRx = 0x98;
constexpr uint32_t kCpuTx = 0x9C;

// Hexadecimal as the driver writes it ("0x0000002a"), by the shared reader.
// The document always shows a number: no digits read as 0, more than 32 bits
// saturate.
uint32_t parse_hex_value(const std::string &text, zarn_hex::outcome *how)
{
    uint32_t value = 0;
    const zarn_hex::outcome o = zarn_hex::parse_driver_word(text.c_str(), &value);
    if (how != nullptr)
        *how = o;
    return value;
}

// The driver's files in the order they are read.
const char *const kDriverFiles[zarn_gateway::kFiles] = {
    "/sys/zarn_pl_eth/last_gateway_tag",
    "/sys/zarn_pl_eth/last_gateway_ep",
    "/sys/zarn_pl_eth/last_local_tag",
    "/sys/zarn_pl_eth/last_gateway_addr",
};

// A file's identity: its device and inode, and for a device node the device
// it stands for. Read with statx, whose times are 64-bit whatever time_t is:
// stat and fstat of a 32-bit build fail with EOVERFLOW for a file dated past
// 2038-01-19, which every sysfs file and device node is on a unit whose
// clock is past that date. With path "" it is fd's own file.
struct file_id {
    uint64_t dev = 0, ino = 0, rdev = 0;
};

bool identify(int fd, const char *path, file_id *id)
{
    struct statx st;
    const int flags = *path == '\0' ? AT_EMPTY_PATH : 0;
    if (::statx(fd, path, flags, STATX_TYPE | STATX_INO, &st) != 0)
        return false;
    id->dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    id->ino = st.stx_ino;
    id->rdev = makedev(st.stx_rdev_major, st.stx_rdev_minor);
    return true;
}

void close_kept(status_source::kept_file &f)
{
    if (f.fd >= 0)
        ::close(f.fd);
    f.fd = -1;
}

// The first line of path, without its newline, through a descriptor kept
// open between calls; empty when the file is missing or empty (the driver is
// not loaded). The path is looked up every time: a file that is gone
// reads as empty, and one that is not the file held open (replaced, or back
// after a driver reload) is opened anew. pread from offset 0 makes a sysfs
// attribute produce its current value.
// Makes f the open file at path, opening it anew when it is not open or path
// now names another file (replaced, or back after a driver reload); false
// when path is gone or cannot be opened. Between changes nothing is opened:
// a server that holds these needs no new descriptor per request.
bool kept_open(status_source::kept_file &f, const char *path)
{
    file_id id;
    if (!identify(AT_FDCWD, path, &id)) {
        close_kept(f);
        return false;
    }
    if (f.fd < 0 || f.dev != id.dev || f.ino != id.ino) {
        close_kept(f);
        f.fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (f.fd < 0)
            return false;
        if (!identify(f.fd, "", &id)) {
            close_kept(f);
            return false;
        }
        f.dev = id.dev;
        f.ino = id.ino;
    }
    return true;
}

void kept_first_line(status_source::kept_file &f, const char *path, std::string &line)
{
    line.clear();
    if (!kept_open(f, path))
        return;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(f.fd, buf, sizeof(buf), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // A sysfs attribute whose driver went away fails its reads;
            // the next call looks the path up and opens it again.
            close_kept(f);
            return;
        }
        if (n == 0)
            return;
        const void *nl = std::memchr(buf, '\n', static_cast<std::size_t>(n));
        if (nl != nullptr) {
            line.append(buf, static_cast<const char *>(nl) - buf);
            return;
        }
        line.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

void append_u32(std::string &out, uint32_t v)
{
    char buf[10];
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, r.ptr);
}

// A JSON string as the library writes it: plain printable ASCII is copied as
// it is; anything that needs an escape or is not ASCII goes through the
// library itself.
void append_json_string(std::string &out, const std::string &text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

void append_json_double(std::string &out, double v)
{
    // Positive zero, what this version always reports, in the library's form.
    if (v == 0 && !std::signbit(v))
        out += "0.0";
    else
        out += nlohmann::json(v).dump();
}

} // namespace

extern "C" int get_zarn_tool_status(zarn_tool_vela_status_t *status)
{
    // A one-off snapshot: the block is mapped, read and unmapped again.
    status_source once;
    return once.snapshot(status);
}

last_gateway_values read_last_gateway_values()
{
    // A one-off reading: the files are opened and closed again.
    status_source once;
    last_gateway_values v;
    once.gateway_values(v);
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
    j = zarn_tool_status_document(s, read_last_gateway_values());
}

nlohmann::json zarn_tool_status_document(const zarn_tool_vela_status_t &s, const last_gateway_values &gw)
{
    nlohmann::json extra = {
        {"gateway_tag", gw.gateway_tag},
        {"gateway_ep", gw.gateway_ep},
        {"local_tag", gw.local_tag},
        {"gateway_addr", gw.gateway_addr},
    };
    nlohmann::json global = s.global;
    nlohmann::json pkts = s.pkts;
    return nlohmann::json{{"extra", std::move(extra)}, {"global", std::move(global)}, {"pkts", std::move(pkts)}};
}

void zarn_tool_append_status_text(std::string &out, const zarn_tool_vela_status_t &s,
                                  const last_gateway_values &gw)
{
    // Members in byte order of their names, as the library's objects keep them.
    out += "{\"extra\":{\"gateway_addr\":";
    append_json_string(out, gw.gateway_addr);
    out += ",\"gateway_ep\":";
    append_u32(out, gw.gateway_ep);
    out += ",\"gateway_tag\":";
    append_u32(out, gw.gateway_tag);
    out += ",\"local_tag\":";
    append_u32(out, gw.local_tag);
    out += "},\"global\":{\"chain_index\":";
    append_u32(out, s.global.chain_index);
    out += s.global.clk_buffer_unlocked == 0 ? ",\"clk_buffer\":\"locked\"" : ",\"clk_buffer\":\"unlocked\"";
    out += ",\"clock_events\":";
    append_u32(out, s.global.clock_events);
    out += ",\"gtx_clk_rate\":";
    append_json_double(out, s.global.gtx_clk_rate);
    out += ",\"message_index\":";
    append_u32(out, s.global.message_index);
    out += ",\"ping_count\":";
    append_u32(out, s.global.ping_count);
    out += "},\"pkts\":{\"fifo\":{\"cpu\":{\"rx\":";
    append_u32(out, s.pkts.cpu_rx);
    out += ",\"tx\":";
    append_u32(out, s.pkts.cpu_tx);
    out += "},\"radio\":{\"rx\":";
    append_u32(out, s.pkts.radio_rx);
    out += ",\"tx\":";
    append_u32(out, s.pkts.radio_tx);
    out += "}}}}";
}

status_source::~status_source()
{
    drop_window();
    for (kept_file &f : files_)
        close_kept(f);
    for (kept_file &f : names_)
        close_kept(f);
}

void status_source::drop_window()
{
    if (win_ != nullptr)
        uio_unmap(win_, UIO_WINDOW_LEN);
    win_ = nullptr;
    win_index_ = -1;
}

int status_source::snapshot(zarn_tool_vela_status_t *status)
{
    if (status == nullptr)
        return 1;
    lacked_fds_ = false;
    // The name is resolved as uio_map resolves it; the kept window is used
    // only while that gives the very device node it was mapped from.
    // Otherwise the block is mapped afresh, and a block that cannot be
    // mapped now fails this snapshot.
    const int index = find_block(kMainBlock);
    char node[32];
    file_id id;
    bool same = false;
    if (index >= 0 && index == win_index_) {
        std::snprintf(node, sizeof(node), "/dev/uio%d", index);
        same = identify(AT_FDCWD, node, &id) && id.dev == win_dev_ && id.ino == win_ino_ && id.rdev == win_rdev_;
    }
    if (!same) {
        drop_window();
        if (index < 0)
            return 1;
        std::snprintf(node, sizeof(node), "/dev/uio%d", index);
        int fd = ::open(node, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            lacked_fds_ = errno == EMFILE || errno == ENFILE;
            return 1;
        }
        if (!identify(fd, "", &id)) {
            ::close(fd);
            return 1;
        }
        void *win = uio_map_fd(fd, UIO_WINDOW_LEN);
        ::close(fd);
        if (win == nullptr)
            return 1;
        win_ = win;
        win_index_ = index;
        win_dev_ = id.dev;
        win_ino_ = id.ino;
        win_rdev_ = id.rdev;
    }
    std::memset(status, 0, sizeof(*status));
    status->pkts.radio_rx = uio_read32(win_, kRadioRx);
    status->pkts.radio_tx = uio_read32(win_, kRadioTx);
    status->pkts.cpu_rx = uio_read32(win_, kCpuRx);
    status->pkts.cpu_tx = uio_read32(win_, kCpuTx);
    return 0;
}

int status_source::find_block(const char *name)
{
    // As uio_find: the lowest index whose name file, less its last byte,
    // is the name; read afresh from offset 0 each time.
    char path[64];
    char buf[4096];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(path, sizeof(path), "/sys/class/uio/uio%d/name", i);
        if (!kept_open(names_[i], path)) {
            if (errno == EMFILE || errno == ENFILE)
                lacked_fds_ = true;
            continue;
        }
        ssize_t n;
        do
            n = ::pread(names_[i].fd, buf, sizeof(buf), 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            if (n < 0)
                close_kept(names_[i]);
            continue;
        }
        buf[n - 1] = '\0';
        if (std::strncmp(buf, name, static_cast<std::size_t>(n)) == 0)
            return i;
    }
    return -1;
}

void status_source::gateway_values(last_gateway_values &v, zarn_hex::outcome how[3])
{
    // One frame's set: a frame that arrives while the files are read must
    // not give the gateway of one frame with the tags of another.
    zarn_gateway::read_set([this](int i, std::string &line) { kept_first_line(files_[i], kDriverFiles[i], line); },
                           set_, last_set_);
    uint32_t *const numbers[3] = {&v.gateway_tag, &v.gateway_ep, &v.local_tag};
    for (int i = 0; i < 3; ++i)
        *numbers[i] = parse_hex_value(set_[i], how != nullptr ? &how[i] : nullptr);
    v.gateway_addr = set_[3];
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
