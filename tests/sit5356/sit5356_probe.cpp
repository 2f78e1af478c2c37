// Calls one SiT5356 driver function on "/dev/i2c-0" (address 0x61) and prints
// its result, so that tests can run the driver against the fake bus.
//
//   sit5356_probe DBGLEVEL OP [ARGS...]
//     set_freq_ctrl FC PULL | get_freq_ctrl | set_oe OE | get_oe |
//     reg_rd REG | reg_wr REG VALUE | drv_ctrl A B C | init
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "sit5356_i2c.h"

namespace {

long num(const char *s)
{
    return std::strtol(s, nullptr, 0);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DBGLEVEL OP [ARGS...]\n", argv[0]);
        return 2;
    }
    sit5356_set_dbg(static_cast<int>(num(argv[1])));
    std::string op = argv[2];

    if (op == "drv_ctrl" && argc == 6) {
        std::printf("rv=%d\n", sit5356_drv_ctrl(num(argv[3]), num(argv[4]), num(argv[5])));
        return 0;
    }

    int fd = sit5356_init("/dev/i2c-0", 0x61);
    if (op == "init") {
        // The next descriptor shows whether a failed init kept one open.
        int next = ::open("/dev/null", O_RDONLY);
        std::printf("fd=%s next=%d\n", fd >= 0 ? "ok" : std::to_string(fd).c_str(), next);
        return 0;
    }
    if (fd < 0) {
        std::printf("init=%d\n", fd);
        return 1;
    }

    if (op == "set_freq_ctrl" && argc == 5) {
        std::printf("rv=%d\n", sit5356_set_freq_ctrl(fd, static_cast<int32_t>(num(argv[3])),
                                                     static_cast<int>(num(argv[4]))));
    } else if (op == "get_freq_ctrl") {
        int32_t fc = 0, pull = 0;
        int rv = sit5356_get_freq_ctrl(fd, &fc, &pull);
        std::printf("rv=%d fc=%d pull=%d\n", rv, fc, pull);
    } else if (op == "set_oe" && argc == 4) {
        std::printf("rv=%d\n", sit5356_set_oe(fd, static_cast<int>(num(argv[3]))));
    } else if (op == "get_oe") {
        uint8_t oe = 9;
        int rv = sit5356_get_oe(fd, &oe);
        std::printf("rv=%d oe=%d\n", rv, oe);
    } else if (op == "reg_rd" && argc == 4) {
        uint16_t v = 0;
        int rv = sit5356_reg_rd(fd, static_cast<uint8_t>(num(argv[3])), &v);
        std::printf("rv=%d value=%04x\n", rv, v);
    } else if (op == "reg_wr" && argc == 5) {
        std::printf("rv=%d\n", sit5356_reg_wr(fd, static_cast<uint8_t>(num(argv[3])),
                                              static_cast<uint16_t>(num(argv[4]))));
    } else {
        std::fprintf(stderr, "bad operation\n");
        sit5356_close(fd);
        return 2;
    }
    std::printf("close=%d\n", sit5356_close(fd));
    return 0;
}
