// Fake "/dev/i2c-0" with one SMBus chip on it, for the oscillator driver.
//
// Environment:
//   FAKEBUS_I2C_REGS=<file>   the chip's registers, one "RR VVVV" line each
//                             (hex register number, hex 16-bit value as the
//                             chip holds it, most significant byte first on
//                             the bus). Read before and written after every
//                             transfer, so a test presets and inspects it.
//                             Unset: the bus node does not exist (ENOENT).
//   FAKEBUS_I2C_ADDR=<n>      the chip's 7-bit address (default 0x61); a
//                             transfer to any other address is not
//                             acknowledged (EREMOTEIO).
//   FAKEBUS_I2C_REFUSE_SLAVE=1  I2C_SLAVE fails with EBUSY.
//   FAKEBUS_I2C_FAIL_AT=<k>   the k-th SMBus transfer (1-based, per open)
//                             fails with EREMOTEIO and changes nothing.
//   FAKEBUS_I2C_LOG=<file>    one line per request: "slave 61",
//                             "read 01: 04 00", "write 00: 23 45" (bytes in
//                             bus order), "fail read 01".
#include "fakebus.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

namespace {

using Regs = std::map<unsigned, uint16_t>;

Regs load(const std::string &file)
{
    Regs regs;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        unsigned reg = 0, value = 0;
        if (ls >> std::hex >> reg >> value)
            regs[reg & 0xFF] = static_cast<uint16_t>(value);
    }
    return regs;
}

void store(const std::string &file, const Regs &regs)
{
    std::ofstream out(file, std::ios::trunc);
    char line[32];
    for (const auto &kv : regs) {
        std::snprintf(line, sizeof(line), "%02x %04x\n", kv.first, kv.second);
        out << line;
    }
}

class I2cBus : public fakebus::Device {
public:
    explicit I2cBus(std::string regs_file)
        : regs_file_(std::move(regs_file)),
          chip_addr_(fakebus::env_long("FAKEBUS_I2C_ADDR", 0x61)),
          fail_at_(fakebus::env_long("FAKEBUS_I2C_FAIL_AT", 0)),
          refuse_slave_(fakebus::env_long("FAKEBUS_I2C_REFUSE_SLAVE", 0) != 0)
    {
    }

    int ioctl(unsigned long request, void *arg) override
    {
        switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            // The address travels as the integer argument itself.
            long addr = reinterpret_cast<long>(arg);
            fakebus::log_line("FAKEBUS_I2C_LOG", "slave %02lx", addr);
            if (addr < 0 || addr > 0x7f) {
                errno = EINVAL;
                return -1;
            }
            if (refuse_slave_) {
                errno = EBUSY;
                return -1;
            }
            slave_ = addr;
            return 0;
        }
        case I2C_SMBUS:
            return smbus(static_cast<i2c_smbus_ioctl_data *>(arg));
        default:
            errno = ENOTTY;
            return -1;
        }
    }

private:
    int smbus(i2c_smbus_ioctl_data *req)
    {
        if (req == nullptr || req->size != I2C_SMBUS_WORD_DATA || req->data == nullptr) {
            errno = EINVAL;
            return -1;
        }
        bool read = req->read_write == I2C_SMBUS_READ;
        unsigned reg = req->command;
        ++transfers_;
        if (transfers_ == fail_at_ || slave_ != chip_addr_) {
            fakebus::log_line("FAKEBUS_I2C_LOG", "fail %s %02x", read ? "read" : "write", reg);
            errno = EREMOTEIO;
            return -1;
        }
        Regs regs = load(regs_file_);
        if (read) {
            uint16_t v = regs.count(reg) ? regs[reg] : 0;
            // First byte on the bus is the SMBus word's low byte.
            req->data->word = static_cast<uint16_t>((v >> 8) | (v << 8));
            fakebus::log_line("FAKEBUS_I2C_LOG", "read %02x: %02x %02x", reg, v >> 8, v & 0xFF);
        } else {
            uint16_t w = req->data->word;
            uint8_t first = w & 0xFF, second = w >> 8;
            regs[reg] = static_cast<uint16_t>((first << 8) | second);
            store(regs_file_, regs);
            fakebus::log_line("FAKEBUS_I2C_LOG", "write %02x: %02x %02x", reg, first, second);
        }
        return 0;
    }

    std::string regs_file_;
    long chip_addr_;
    long fail_at_;
    bool refuse_slave_;
    long slave_ = -1;
    long transfers_ = 0;
};

fakebus::Device *make_bus()
{
    std::string regs = fakebus::env_or("FAKEBUS_I2C_REGS", "");
    if (regs.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    return new I2cBus(regs);
}

fakebus::Registration reg("/dev/i2c-0", make_bus);

} // namespace
