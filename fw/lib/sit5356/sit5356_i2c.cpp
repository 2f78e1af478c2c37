// SiT5356 oscillator driver over i2c-dev and libi2c's SMBus word transfers.
//
// The chip sends and expects every 16-bit register most significant byte
// first, while an SMBus word travels least significant byte first, so every
// value is byte-swapped on its way to and from the bus.

#include "sit5356_i2c.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <linux/i2c-dev.h>
#include <sys/ioctl.h>

extern "C" {
#include <i2c/smbus.h>
}

#define SIT5356_ERR(fmt, ...) std::fprintf(stderr, "\033[31m<err> " fmt "\033[0m", __VA_ARGS__)
#define SIT5356_DBG(fmt, ...) std::fprintf(stderr, "\033[36m<dbg> " fmt "\033[0m", __VA_ARGS__)

namespace {

// The source location the init failure names; scripts on the unit match the
// whole line, so it stays fixed whatever this file looks like.
const char kSourceName[] = "fw/lib/sit5356/sit5356_i2c";
constexpr int kSlaveSelectLine = 57;

int sit5356_dbg_level = 0;

uint16_t swap16(uint16_t v)
{
    return static_cast<uint16_t>((v << 8) | (v >> 8));
}

} // namespace

extern "C" {

void sit5356_set_dbg(int level)
{
    sit5356_dbg_level = level;
}

int sit5356_init(const char *path, int addr)
{
    int fd = ::open(path, O_RDWR);
    if (fd < 0) {
        int err = errno;
        SIT5356_ERR("file descriptor not open %s for %s: (%d %s)\n", path, "rw", err,
                    std::strerror(err));
    }
    if (::ioctl(fd, I2C_SLAVE, static_cast<long>(addr)) != 0) {
        SIT5356_ERR("%s+%d in %s\n", kSourceName, kSlaveSelectLine, "sit5356_init");
        // A bus that opened but refused the address must not keep its
        // descriptor: the caller only ever sees -1.
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    if (sit5356_dbg_level >= 1)
        SIT5356_DBG("%s(%s, %02x) = %d\n", "sit5356_init", path, addr, fd);
    return fd;
}

int sit5356_close(int fd)
{
    return ::close(fd);
}

int sit5356_reg_rd(int fd, uint8_t reg, uint16_t *value)
{
    int rv = i2c_smbus_read_word_data(fd, reg);
    // Stored even after a failed read; the caller's combined result says
    // whether it means anything.
    *value = swap16(static_cast<uint16_t>(rv));
    if (sit5356_dbg_level >= 2)
        SIT5356_DBG("%s(%02x) = %04x, st=%d\n", "sit5356_reg_rd", reg, *value, rv);
    return rv;
}

int sit5356_reg_wr(int fd, uint8_t reg, uint16_t value)
{
    int rv = i2c_smbus_write_word_data(fd, reg, swap16(value));
    if (sit5356_dbg_level >= 2)
        SIT5356_DBG("%s(%02x, %04x) = %d\n", "sit5356_reg_wr", reg, value, rv);
    return rv;
}

int sit5356_set_oe(int fd, int oe)
{
    uint16_t r1 = 0;
    int rv = sit5356_reg_rd(fd, SIT5356_REG_FC_HI, &r1);
    // After a failed read r1 holds the swapped error code, not the register:
    // writing it back would switch bits the caller never asked about.
    if (rv >= 0) {
        if (oe)
            r1 = static_cast<uint16_t>(r1 | SIT5356_OE_BIT);
        else
            r1 = static_cast<uint16_t>(r1 & ~SIT5356_OE_BIT);
        rv |= sit5356_reg_wr(fd, SIT5356_REG_FC_HI, r1);
    }
    if (sit5356_dbg_level >= 2)
        SIT5356_DBG("%s(%d) rv=%d\n", "sit5356_set_oe", oe, rv);
    return rv;
}

int sit5356_get_oe(int fd, uint8_t *oe)
{
    uint16_t r1 = 0;
    int rv = sit5356_reg_rd(fd, SIT5356_REG_FC_HI, &r1);
    *oe = (r1 & SIT5356_OE_BIT) ? 1 : 0;
    if (sit5356_dbg_level >= 2)
        SIT5356_DBG("%s=%d, rv=%d\n", "sit5356_get_oe", *oe, rv);
    return rv;
}

int sit5356_get_freq_ctrl(int fd, int32_t *fc, int32_t *pull)
{
    uint16_t hi = 0, lo = 0, pr = 0;
    int rv = sit5356_reg_rd(fd, SIT5356_REG_FC_HI, &hi);
    rv |= sit5356_reg_rd(fd, SIT5356_REG_FC_LO, &lo);
    int32_t word = static_cast<int32_t>((static_cast<uint32_t>(hi & 0x3FFu) << 16) | lo);
    if (word & 0x2000000)
        word -= 0x4000000;  // 26-bit two's complement
    *fc = word;
    rv |= sit5356_reg_rd(fd, SIT5356_REG_PULL, &pr);
    *pull = pr & 0xF;
    if (sit5356_dbg_level >= 2)
        SIT5356_DBG("%s(%04x, %d)\n!", "sit5356_get_freq_ctrl", *fc, *pull);
    return rv;
}

int sit5356_set_freq_ctrl(int fd, int32_t fc, int pull)
{
    // One unsigned comparison covers both ends of the accepted range.
    uint32_t shifted = static_cast<uint32_t>(fc) + 33554432u;
    if (pull > SIT5356_PULL_MAX || shifted > 0x3000000u)
        return -34;

    uint16_t r1 = 0;
    const int read_rv = sit5356_reg_rd(fd, SIT5356_REG_FC_HI, &r1);
    int rv = read_rv;
    uint16_t oe = static_cast<uint16_t>(r1 & SIT5356_OE_BIT);
    uint32_t ufc = static_cast<uint32_t>(fc);
    rv |= sit5356_reg_wr(fd, SIT5356_REG_FC_LO, static_cast<uint16_t>(ufc & 0xFFFFu));
    // Register 1 shares the word's top bits with the output enable; without
    // a good read the kept bit is unknown, so register 1 is left as it is.
    if (read_rv >= 0)
        rv |= sit5356_reg_wr(fd, SIT5356_REG_FC_HI, static_cast<uint16_t>(((ufc >> 16) & 0x3FFu) | oe));
    rv |= sit5356_reg_wr(fd, SIT5356_REG_PULL, static_cast<uint16_t>(static_cast<unsigned>(pull) & 0xFFFFu));
    if (sit5356_dbg_level >= 2)
        SIT5356_DBG("%s(%04x, %d)\n!", "sit5356_set_freq_ctrl", fc, pull);
    return rv;
}

int sit5356_drv_ctrl(int a, int b, int c)
{
    SIT5356_ERR("%s(%d, %d, %d)\n!", "sit5356_drv_ctrl", a, b, c);
    return -1;
}

} // extern "C"
