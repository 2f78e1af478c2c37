// zarn_gps: the operator's tool for the SE873 GPS module. It switches the
// module's power through a fabric register and talks to it over SPI. Options
// are carried out as the parser meets them, in command-line order.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <getopt.h>

#include "console.h"
#include "hex_word.h"
#include "reg_write.h"
#include "stdout_check.h"
#include "telitse873.h"
#include "unit_names.h"

namespace {

using zarn_unit::kGpsSpiNode;
using zarn_unit::kMainBlock;
constexpr uint32_t kGpsPowerReg = 0x140;
constexpr uint32_t kGpsOn = 0x80000000u;
constexpr uint8_t kFillerA = 0xA7;
constexpr uint8_t kFillerB = 0xB4;
constexpr int kFixReads = 1024;

// The received bytes go out raw (%c), zero bytes included, so these lines
// are written whole here rather than through the text-only console helpers.
void read_once()
{
    uint8_t a = 0, b = 0;
    telitse873_read_idle(&a, &b);
    std::fprintf(stderr, "[ZARN] GPS read %x %x  %c %c \n", a, b, a, b);
    std::fflush(stderr);
}

void write_pair(uint32_t first, uint32_t second)
{
    uint8_t a = static_cast<uint8_t>(first);
    uint8_t b = static_cast<uint8_t>(second);
    const uint8_t sent_a = a, sent_b = b;
    telitse873_write(&a, &b);
    std::fprintf(stderr, "[ZARN] GPS write %x %x %c %c \n", first, second, sent_a, sent_b);
    std::fflush(stderr);
}

void write_sentence(char *body)
{
    zarn_info("GPS write %s ", body);
    telitse873_write_string(body);
    zarn_info("result %s ", body);
}

void read_fix()
{
    // Every byte of every read may be kept, plus the terminator.
    char text[2 * kFixReads + 1];
    std::size_t kept = 0;
    for (int i = 0; i < kFixReads; ++i) {
        uint8_t rx[2] = {0, 0};
        telitse873_read_idle(&rx[0], &rx[1]);
        for (uint8_t byte : rx)
            if (byte != kFillerA && byte != kFillerB)
                text[kept++] = static_cast<char>(byte);
    }
    text[kept] = '\0';
    zarn_info("GPS read  %s", text);
}

void query_version(const char *prog)
{
    zarn_print_version(prog);
    char buf[256] = {0};
    std::strcpy(buf, "PSRF123");
    telitse873_write_string(buf);
    zarn_info("GPS Version     : %s ", buf);
}

const zarn_help_option kHelp[] = {
    {"-h, --help", "show this help dialog"},
    {"-o, --on", "Enable the GPS module"},
    {"-f, --off", "Disable the GPS module"},
    {"-r, --read", "read GPS SPI bus"},
    {"-w, --write DATA DATA", "write GPS command"},
    {"-s, --string DATA", "write GPS command in string format"},
    {"-V, --version", "show version info"},
    {"-i, --fix", "get a GPS fix"},
};

const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"on", no_argument, nullptr, 'o'},
    {"off", no_argument, nullptr, 'f'},
    {"read", no_argument, nullptr, 'r'},
    {"write", required_argument, nullptr, 'w'},
    {"string", required_argument, nullptr, 's'},
    {"version", no_argument, nullptr, 'V'},
    {"fix", no_argument, nullptr, 'i'},
    {nullptr, 0, nullptr, 0},
};

} // namespace

int main(int argc, char **argv)
{
    const char *prog = argv[0] ? argv[0] : "zarn_gps";
    zarn_check_stdout_at_exit(ZARN_EXIT_OUTPUT_LOST, true);
    zarn_print_banner(prog);

    // A bus that cannot be opened ends the tool (the error is printed);
    // a set-up step that fails has been reported and the tool still tries.
    if (telitse873_init(kGpsSpiNode) == TELITSE873_OPEN_FAILED)
        return 1;

    int status = 0;
    int c;
    while (status == 0 && (c = getopt_long(argc, argv, "hirw:ofVs:", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'h':
            zarn_print_help(prog, kHelp, sizeof(kHelp) / sizeof(kHelp[0]));
            break;
        case 'o':
            zarn_reg_write(kMainBlock, kGpsPowerReg, kGpsOn);
            break;
        case 'f':
            zarn_reg_write(kMainBlock, kGpsPowerReg, 0);
            break;
        case 'r':
            read_once();
            break;
        case 'w':
            // The second value is the next word, which the parser still sees
            // afterwards (skipped as a plain word, carried out as an option).
            if (optind >= argc || argv[optind] == nullptr) {
                zarn_err("-w needs two values: DATA DATA");
                status = 1;
                break;
            }
            write_pair(zarn_hex::parse_word(optarg), zarn_hex::parse_word(argv[optind]));
            break;
        case 's':
            write_sentence(optarg);
            break;
        case 'V':
            query_version(prog);
            break;
        case 'i':
            read_fix();
            break;
        default:
            status = 1;
            break;
        }
    }
    telitse873_close();
    return status;
}
