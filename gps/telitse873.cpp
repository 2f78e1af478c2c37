#include "telitse873.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "console.h"

extern "C" {
// Thresholds: 0 prints the bus summary at set-up, 1 adds writes and sentences, 2 adds idle-read
// calls with their results, and 3 adds the raw idle bytes.
int telitse873_dbg = 1;
}

namespace {

constexpr uint32_t kBusSpeedHz = 10000;
constexpr uint32_t kIdleSpeedHz = 100000;
constexpr uint8_t kBitsPerWord = 8;
// After a sentence write the buffer (the bytes received by then) is traced
// twice, tagged with these fixed numbers in place of a function name (the
// trace format has them: they are not line numbers to keep in step).
constexpr int kSentenceTraceTag = 140;
constexpr int kSentenceTraceTagAgain = 142;

int bus_fd = -1;
// Reused by every operation, filled anew each time.
struct spi_ioc_transfer xfer;

// One transfer of len bytes as a message of its own; false when it failed
// (reported with the system error).
bool transfer(const uint8_t *tx, uint8_t *rx, uint32_t len, uint32_t speed, uint8_t cs_change)
{
    // Clears what the previous message left, including the fields not assigned below, which the
    // kernel reads as well.
    std::memset(&xfer, 0, sizeof(xfer));
    xfer.tx_buf = reinterpret_cast<uintptr_t>(tx);
    xfer.rx_buf = reinterpret_cast<uintptr_t>(rx);
    xfer.len = len;
    xfer.speed_hz = speed;
    xfer.delay_usecs = 0;
    xfer.bits_per_word = kBitsPerWord;
    xfer.cs_change = cs_change;
    if (::ioctl(bus_fd, SPI_IOC_MESSAGE(1), &xfer) < 0) {
        std::perror("SPI_IOC_MESSAGE");
        return false;
    }
    return true;
}

bool set_mode()
{
    uint8_t mode = SPI_MODE_1;
    if (::ioctl(bus_fd, SPI_IOC_WR_MODE, &mode) < 0) {
        std::perror("SPI rd_mode");
        return false;
    }
    return true;
}

} // namespace

extern "C" {

int telitse873_init(const char *path)
{
    bus_fd = ::open(path, O_RDWR);
    if (bus_fd < 0) {
        zarn_err("Failed to open the bus: CODE %d", bus_fd);
        return TELITSE873_OPEN_FAILED;
    }
    if (!set_mode())
        return -1;
    uint8_t mode = 0;
    if (::ioctl(bus_fd, SPI_IOC_RD_MODE, &mode) < 0) {
        std::perror("SPI rd_mode");
        return -1;
    }
    uint8_t lsb_first = 0;
    if (::ioctl(bus_fd, SPI_IOC_RD_LSB_FIRST, &lsb_first) < 0) {
        std::perror("SPI rd_lsb_fist");
        return -1;
    }
    uint8_t bits = 0;
    if (::ioctl(bus_fd, SPI_IOC_RD_BITS_PER_WORD, &bits) < 0) {
        std::perror("SPI bits_per_word");
        return -1;
    }
    uint32_t speed = kBusSpeedHz;
    if (::ioctl(bus_fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) {
        std::perror("SPI max_speed_hz");
        return -1;
    }
    if (telitse873_dbg >= 0)
        zarn_info("SPI mode %02X, %d bits %s per word, %d Hz max", mode, bits,
                  lsb_first ? "(lsb first)" : "(msb first)", static_cast<int>(kBusSpeedHz));
    return bus_fd;
}

int telitse873_write(uint8_t *a, uint8_t *b)
{
    if (telitse873_dbg > 0)
        zarn_debug("%s(%02x, %02x)", "telitse873_write", *a, *b);
    if (telitse873_dbg > 1)
        zarn_debug("%s(%02x, %02x)", "__telitse873_write", *a, *b);
    // Copied first because *a and *b are overwritten with the reply, while the log line below
    // still needs the sent bytes.
    const uint8_t tx[2] = {*a, *b};
    uint8_t rx[2] = {0, 0};
    // Nothing was clocked in when the transfer failed: hand back zeros rather
    // than whatever the driver may have left in the buffer.
    if (!transfer(tx, rx, 2, kBusSpeedHz, 1))
        rx[0] = rx[1] = 0;
    if (telitse873_dbg > 0)
        zarn_debug("%s tx: %02x %02x rx:%02x %02x", "__telitse873_write", tx[0], tx[1], rx[0], rx[1]);
    *a = rx[0];
    *b = rx[1];
    return 0;
}

int telitse873_write_string(char *body)
{
    const std::size_t n = std::strlen(body);
    // The checksum is taken over bytes, never over (possibly signed) chars: a
    // body with bytes above 0x7f still gets exactly two digits.
    unsigned char sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum ^= static_cast<unsigned char>(body[i]);
    char digits[3];
    std::snprintf(digits, sizeof(digits), "%02x", sum);
    for (char &d : digits)
        d = static_cast<char>(std::toupper(static_cast<unsigned char>(d)));

    // Sized to the body, so any length the command line can carry fits.
    std::vector<char> sentence(n + 7, '\0');
    std::snprintf(sentence.data(), sentence.size(), "$%s*%s\r\n", body, digits);
    const std::size_t len = n + 6;

    if (telitse873_dbg > 0) {
        zarn_debug("%s(%s)", "telitse873_write_string", sentence.data());
        zarn_debug("%s(%s)", "__telitse873_write_string", sentence.data());
    }
    if (set_mode()) {
        uint8_t cell = 0;
        for (std::size_t i = 0; i < len; ++i) {
            const uint8_t out = static_cast<uint8_t>(sentence[i]);
            transfer(&out, &cell, 1, kBusSpeedHz, 0);
            sentence[i] = static_cast<char>(cell);
        }
        if (telitse873_dbg > 0) {
            zarn_debug("%d(%s)", kSentenceTraceTag, sentence.data());
            zarn_debug("%d(%s)", kSentenceTraceTagAgain, sentence.data());
        }
    }
    std::strncpy(body, sentence.data(), n);
    return 0;
}

int telitse873_read_idle(uint8_t *a, uint8_t *b)
{
    if (telitse873_dbg > 1) {
        zarn_debug("%s()", "telitse873_read_idle");
        zarn_debug("%s()", "__telitse873_read_idle");
    }
    const uint8_t tx[2] = {0, 0};
    uint8_t rx[2] = {0, 0};
    // Idle reads ask for 100000 Hz, ten times the rate used for writes; the speed travels with
    // each transfer, so no bus setting has to change.
    if (!transfer(tx, rx, 2, kIdleSpeedHz, 0))
        rx[0] = rx[1] = 0;
    if (telitse873_dbg > 2) {
        zarn_debug("READ  tx: %02x %02x --", tx[0], tx[1]);
        zarn_debug("      rx: -- %02x -- %02x", rx[0], rx[1]);
    }
    *a = rx[0];
    *b = rx[1];
    if (telitse873_dbg > 1)
        zarn_debug("%s() = %02x %02x", "__telitse873_read_idle", rx[0], rx[1]);
    return 0;
}

void telitse873_close()
{
    if (bus_fd >= 0) {
        ::close(bus_fd);
        // Marks the bus as closed, so a second call does nothing and cannot close a descriptor
        // number reused elsewhere.
        bus_fd = -1;
    }
}

} // extern "C"
