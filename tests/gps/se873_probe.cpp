// se873_probe LEVEL OP... : runs the SE873 transport on "/dev/spidev0.0" with
// telitse873_dbg set to LEVEL, so that every debug threshold can be seen.
//   w:XXYY   two-byte write of the bytes 0xXX, 0xYY
//   s:BODY   sentence write of BODY
//   r        idle read
// After each operation the bytes handed back are printed on standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "telitse873.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: se873_probe LEVEL OP...\n");
        return 2;
    }
    telitse873_dbg = std::atoi(argv[1]);
    const int bus = telitse873_init("/dev/spidev0.0");
    if (bus == TELITSE873_OPEN_FAILED) {
        std::printf("init open failed\n");
        return 1;
    }
    std::printf("init %d\n", bus < 0 ? -1 : 0);
    for (int i = 2; i < argc; ++i) {
        const char *op = argv[i];
        if (std::strncmp(op, "w:", 2) == 0 && std::strlen(op) == 6) {
            unsigned long v = std::strtoul(op + 2, nullptr, 16);
            uint8_t a = static_cast<uint8_t>(v >> 8), b = static_cast<uint8_t>(v);
            int rc = telitse873_write(&a, &b);
            std::printf("w %d %02x %02x\n", rc, a, b);
        } else if (std::strncmp(op, "s:", 2) == 0) {
            std::string body(op + 2);
            int rc = telitse873_write_string(&body[0]);
            std::printf("s %d", rc);
            for (char c : body)
                std::printf(" %02x", static_cast<unsigned char>(c));
            std::printf("\n");
        } else if (std::strcmp(op, "r") == 0) {
            uint8_t a = 0xee, b = 0xee;
            int rc = telitse873_read_idle(&a, &b);
            std::printf("r %d %02x %02x\n", rc, a, b);
        } else {
            std::fprintf(stderr, "se873_probe: bad operation %s\n", op);
            return 2;
        }
    }
    telitse873_close();
    return 0;
}
