// Fake "/dev/spidev0.0" with a scripted SE873 GPS module behind it.
//
// Environment (all optional):
//   FAKEBUS_SPI_ABSENT=1        the node does not exist: open fails with ENOENT
//   FAKEBUS_SPI_RX=<hex>        bytes the module sends, in order, one per byte
//                               clocked ("24 47 50" or "244750"; blanks ignored)
//   FAKEBUS_SPI_RX_FILE=<path>  raw bytes the module sends after FAKEBUS_SPI_RX
//   FAKEBUS_SPI_FILL=<hex>      idle pattern repeated once the script is used
//                               up (default "a7b4", the SE873's filler bytes)
//   FAKEBUS_SPI_LSB_FIRST=<n>   bit-order flag the node reports (default 0)
//   FAKEBUS_SPI_BITS=<n>        bits per word the node reports (default 8)
//   FAKEBUS_SPI_REFUSE=<list>   set-up requests refused with EINVAL, comma
//                               separated: WR_MODE, RD_MODE, RD_LSB_FIRST,
//                               WR_LSB_FIRST, RD_BITS_PER_WORD,
//                               WR_BITS_PER_WORD, RD_MAX_SPEED_HZ,
//                               WR_MAX_SPEED_HZ, RD_MODE32, WR_MODE32; "NAME@k"
//                               refuses only the k-th such request
//   FAKEBUS_SPI_FAIL_XFER=<list> SPI_IOC_MESSAGE calls (1-based, comma
//                               separated, or "*" for all) that fail with EIO;
//                               a failed message clocks nothing
//   FAKEBUS_SPI_LOG=<path>      one line per event, appended:
//     open | close
//     WR_MODE 01 | RD_MODE 01 | RD_LSB_FIRST 00 | RD_BITS_PER_WORD 08 |
//     WR_MAX_SPEED_HZ 10000 | ... (value written or value handed back)
//     <request> refused
//     xfer len=2 speed=10000 bits=8 delay=0 cs_change=1 other=0 tx=2441 rx=a7b4
//     xfer ... tx=2441 failed
//   "other" is 0 when tx_nbits, rx_nbits, word_delay_usecs and pad are all 0,
//   otherwise "tx_nbits/rx_nbits/word_delay_usecs/pad".
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <linux/spi/spidev.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include "fakebus.h"

namespace {

constexpr const char *kLog = "FAKEBUS_SPI_LOG";

// Drops everything that is not a hex digit, then pairs what is left, so blanks may fall anywhere:
// "2 4 47" gives 24 47. An odd last digit is ignored. A "0x" prefix must not be used, because its
// 0 survives: "0x24" becomes the digits 024 and yields the single byte 02.
std::vector<uint8_t> parse_hex(const std::string &text)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(const uint8_t *p, std::size_t n)
{
    std::string s;
    // Two digits and the terminating null that snprintf writes.
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// Empty items are skipped, so an unset list gives no entries and "a,,b" gives two. Blanks are not
// trimmed and stay part of the item, so " WR_MODE" would not match a request name.
std::vector<std::string> split(const std::string &list)
{
    std::vector<std::string> out;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ','))
        if (!item.empty())
            out.push_back(item);
    return out;
}

// The direction is seen from the program: write means the program hands a value to the node,
// otherwise the node fills the program's buffer. The size decides how many bytes are accessed
// through the ioctl argument.
struct Request {
    unsigned long code;
    const char *name;
    bool write;
    unsigned size;  // 1 or 4 bytes
};

// The names do more than label log lines: FAKEBUS_SPI_REFUSE is matched against them, and field()
// picks the stored value by looking for parts of them. A new entry whose name matches none of
// those parts would share mode_.
const Request kRequests[] = {
    {SPI_IOC_WR_MODE, "WR_MODE", true, 1},
    {SPI_IOC_RD_MODE, "RD_MODE", false, 1},
    {SPI_IOC_WR_LSB_FIRST, "WR_LSB_FIRST", true, 1},
    {SPI_IOC_RD_LSB_FIRST, "RD_LSB_FIRST", false, 1},
    {SPI_IOC_WR_BITS_PER_WORD, "WR_BITS_PER_WORD", true, 1},
    {SPI_IOC_RD_BITS_PER_WORD, "RD_BITS_PER_WORD", false, 1},
    {SPI_IOC_WR_MAX_SPEED_HZ, "WR_MAX_SPEED_HZ", true, 4},
    {SPI_IOC_RD_MAX_SPEED_HZ, "RD_MAX_SPEED_HZ", false, 4},
    {SPI_IOC_WR_MODE32, "WR_MODE32", true, 4},
    {SPI_IOC_RD_MODE32, "RD_MODE32", false, 4},
};

// One object serves one open descriptor, so the script position, the request counts and the
// message count all start afresh at each open. Calls arrive through ioctl(), which sends transfers
// to message() and set-up requests to setting().
class Spidev : public fakebus::Device {
public:
    Spidev()
    {
        script_ = parse_hex(fakebus::env_or("FAKEBUS_SPI_RX", ""));
        std::string file = fakebus::env_or("FAKEBUS_SPI_RX_FILE", "");
        if (!file.empty()) {
            std::ifstream in(file, std::ios::binary);
            script_.insert(script_.end(), std::istreambuf_iterator<char>(in),
                           std::istreambuf_iterator<char>());
        }
        fill_ = parse_hex(fakebus::env_or("FAKEBUS_SPI_FILL", "a7b4"));
        // next_byte() takes a remainder by the size of fill_, so the pattern must hold at least
        // one byte even when the variable contains no hex pair.
        if (fill_.empty())
            fill_.push_back(0xA7);
        lsb_first_ = static_cast<uint32_t>(fakebus::env_long("FAKEBUS_SPI_LSB_FIRST", 0));
        bits_ = static_cast<uint32_t>(fakebus::env_long("FAKEBUS_SPI_BITS", 8));
        // "WR_MODE" refuses each such request, while "WR_MODE@2" puts 2 into the set kept under
        // WR_MODE. Both forms may be mixed in one list.
        for (const std::string &item : split(fakebus::env_or("FAKEBUS_SPI_REFUSE", ""))) {
            std::size_t at = item.find('@');
            if (at == std::string::npos)
                refuse_all_.insert(item);
            else
                refuse_nth_[item.substr(0, at)].insert(std::atol(item.c_str() + at + 1));
        }
        std::string fail = fakebus::env_or("FAKEBUS_SPI_FAIL_XFER", "");
        fail_all_ = fail == "*";
        // For "*", atol gives 0, which matches no message because counting starts at 1; fail_all_
        // does the work in that case.
        for (const std::string &item : split(fail))
            fail_xfer_.insert(std::atol(item.c_str()));
        fakebus::log_line(kLog, "open");
    }

    ~Spidev() override { fakebus::log_line(kLog, "close"); }

    int ioctl(unsigned long request, void *arg) override
    {
        // SPI_IOC_MESSAGE(n) carries the byte size of its transfer array inside the request code,
        // so the code differs for each n and cannot be looked up in kRequests. Type, number and
        // direction identify it instead.
        if (_IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 &&
            _IOC_DIR(request) == _IOC_WRITE)
            return message(request, arg);
        for (const Request &r : kRequests)
            if (r.code == request)
                return setting(r, arg);
        errno = ENOTTY;
        return -1;
    }

private:
    // Returns a reference, so a read request hands back what the matching write request stored.
    // The 8-bit and 32-bit mode requests both fall through to mode_.
    uint32_t &field(const std::string &name)
    {
        if (name.find("LSB_FIRST") != std::string::npos)
            return lsb_first_;
        if (name.find("BITS_PER_WORD") != std::string::npos)
            return bits_;
        if (name.find("MAX_SPEED_HZ") != std::string::npos)
            return speed_;
        return mode_;
    }

    int setting(const Request &r, void *arg)
    {
        // Counted before the refusal check, so refused requests count too. With "WR_MODE@2" the
        // first call succeeds, the second fails and the third succeeds again.
        long nth = ++seen_[r.name];
        auto nth_set = refuse_nth_.find(r.name);
        if (refuse_all_.count(r.name) ||
            (nth_set != refuse_nth_.end() && nth_set->second.count(nth))) {
            fakebus::log_line(kLog, "%s refused", r.name);
            errno = EINVAL;
            return -1;
        }
        // Values are held as 32 bits. A one-byte write replaces the whole value, and a one-byte
        // read returns its low byte: after WR_MODE32 stores 0x103, RD_MODE hands back 03.
        uint32_t &value = field(r.name);
        if (r.write) {
            if (r.size == 1)
                value = *static_cast<const uint8_t *>(arg);
            else
                value = *static_cast<const uint32_t *>(arg);
        } else {
            if (r.size == 1)
                *static_cast<uint8_t *>(arg) = static_cast<uint8_t>(value);
            else
                *static_cast<uint32_t *>(arg) = value;
        }
        // One-byte values are logged as two hex digits, four-byte values in decimal.
        if (r.size == 1)
            fakebus::log_line(kLog, "%s %02x", r.name, value & 0xff);
        else
            fakebus::log_line(kLog, "%s %u", r.name, value);
        return 0;
    }

    // Both positions outlive a message, so the filler goes on where the last transfer stopped:
    // with "a7b4", three one-byte transfers after the script receive a7, b4, a7.
    uint8_t next_byte()
    {
        if (pos_ < script_.size())
            return script_[pos_++];
        return fill_[fill_pos_++ % fill_.size()];
    }

    int message(unsigned long request, void *arg)
    {
        std::size_t size = _IOC_SIZE(request);
        // The size must be a whole number of transfer structures. A message turned away here does
        // not advance messages_, so it does not shift the numbers in FAKEBUS_SPI_FAIL_XFER.
        if (size == 0 || size % sizeof(spi_ioc_transfer) != 0) {
            errno = EINVAL;
            return -1;
        }
        std::size_t count = size / sizeof(spi_ioc_transfer);
        auto *xfers = static_cast<spi_ioc_transfer *>(arg);
        // Counts messages, not the transfers inside them, so one number fails a whole message.
        // With "*" the counter stands still, which is harmless since nothing else reads it.
        bool fail = fail_all_ || fail_xfer_.count(++messages_);
        int total = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const spi_ioc_transfer &x = xfers[i];
            // The structure carries buffer addresses as 64-bit integers; going through uintptr_t
            // fits them to the pointer width of the target.
            const auto *tx = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(x.tx_buf));
            auto *rx = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(x.rx_buf));
            // Without a transmit buffer the log shows zeros, one for each byte clocked.
            std::vector<uint8_t> sent(x.len, 0);
            if (tx)
                std::memcpy(sent.data(), tx, x.len);
            char other[64] = "0";
            if (x.tx_nbits || x.rx_nbits || x.word_delay_usecs || x.pad)
                std::snprintf(other, sizeof(other), "%u/%u/%u/%u", x.tx_nbits, x.rx_nbits,
                              x.word_delay_usecs, x.pad);
            // Speed and word size are logged as the transfer gives them. A 0 stays 0 and is not
            // replaced by speed_ or bits_.
            std::string head = "xfer len=" + std::to_string(x.len) +
                               " speed=" + std::to_string(x.speed_hz) +
                               " bits=" + std::to_string(x.bits_per_word) +
                               " delay=" + std::to_string(x.delay_usecs) +
                               " cs_change=" + std::to_string(x.cs_change) +
                               " other=" + other + " tx=" + hex(sent.data(), sent.size());
            // Each transfer of a failing message is still logged, but no script byte is used and
            // no receive buffer is touched, so a retry gets the bytes this message would have had.
            if (fail) {
                fakebus::log_line(kLog, "%s failed", head.c_str());
                continue;
            }
            // Bytes are drawn even when there is no receive buffer, because the module sends while
            // it is being written to. With the script 24 47 50, a two-byte write-only transfer
            // uses up 24 47 and the next byte read is 50.
            std::vector<uint8_t> got(x.len);
            for (uint8_t &b : got)
                b = next_byte();
            if (rx)
                std::memcpy(rx, got.data(), got.size());
            fakebus::log_line(kLog, "%s rx=%s", head.c_str(), hex(got.data(), got.size()).c_str());
            // Success returns the bytes of all transfers together: lengths 2 and 1 give 3.
            total += static_cast<int>(x.len);
        }
        if (fail) {
            errno = EIO;
            return -1;
        }
        return total;
    }

    std::vector<uint8_t> script_;
    std::size_t pos_ = 0;
    std::vector<uint8_t> fill_;
    std::size_t fill_pos_ = 0;
    uint32_t mode_ = 0;
    uint32_t lsb_first_ = 0;
    uint32_t bits_ = 8;
    uint32_t speed_ = 500000;
    std::set<std::string> refuse_all_;
    std::map<std::string, std::set<long>> refuse_nth_;
    // Requests met so far under each name, counted separately for RD and WR.
    std::map<std::string, long> seen_;
    bool fail_all_ = false;
    std::set<long> fail_xfer_;
    long messages_ = 0;
};

// An empty value or exactly "0" leaves the node present; other text, even "no", makes it absent.
// errno is set before returning null because open_fake() passes it on to the program.
fakebus::Device *make_spidev()
{
    const std::string absent = fakebus::env_or("FAKEBUS_SPI_ABSENT", "");
    if (!absent.empty() && absent != "0") {
        errno = ENOENT;
        return nullptr;
    }
    return new Spidev;
}

// Registers the path during static initialisation, when the library is loaded. This does not
// depend on the order of the source files, since the registry is created on first use.
const fakebus::Registration reg("/dev/spidev0.0", make_spidev);

} // namespace
