// zarn_sim: the operator's tool for the SIM module, which sits behind one
// register of the fabric's main block. Options are carried out as the parser
// meets them, so "-o -r" switches the module on and then reads the register.

#include <cstdint>
#include <cstdio>
#include <getopt.h>

#include "console.h"
#include "hex_word.h"
#include "reg_write.h"
#include "stdout_check.h"
#include "uio.h"
#include "unit_names.h"

namespace {

using zarn_unit::kMainBlock;
constexpr uint32_t kSimCmdReg = 0x144;
// Only bit 31 is set. The -o option hands over this whole word and -f hands over 0, so neither
// asks for the other bits to be kept.
constexpr uint32_t kSimOn = 0x80000000u;

void register_read()
{
    void *win = uio_map(kMainBlock, UIO_WINDOW_LEN);
    if (win == nullptr) {
        zarn_err("Failed to map uio");
        return;
    }
    zarn_info("read 0x%.8x = 0x%.8x", kSimCmdReg, uio_read32(win, kSimCmdReg));
    uio_unmap(win, UIO_WINDOW_LEN);
}

const zarn_help_option kHelp[] = {
    {"-h, --help", "show this help dialog"},
    {"-o, --on", "Enable the SIM module"},
    {"-f, --off", "Disable the SIM"},
    {"-r, --read", "read SIM registers"},
    {"-w, --write DATA", "write SIM command register"},
    {"-V, --version", "show version info"},
};

// With a null flag pointer, getopt_long returns the letter in the last column, so "--on" and "-o"
// reach the same case in main(). The all-zero entry ends the table.
const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"on", no_argument, nullptr, 'o'},
    {"off", no_argument, nullptr, 'f'},
    {"read", no_argument, nullptr, 'r'},
    {"write", required_argument, nullptr, 'w'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

} // namespace

int main(int argc, char **argv)
{
    const char *prog = argv[0] ? argv[0] : "zarn_sim";
    zarn_check_stdout_at_exit(ZARN_EXIT_OUTPUT_LOST, true);
    zarn_print_banner(prog);

    int c;
    while ((c = getopt_long(argc, argv, "hrw:ofV", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'h':
            zarn_print_help(prog, kHelp, sizeof(kHelp) / sizeof(kHelp[0]));
            break;
        case 'o':
            zarn_reg_write(kMainBlock, kSimCmdReg, kSimOn);
            break;
        case 'f':
            zarn_reg_write(kMainBlock, kSimCmdReg, 0);
            break;
        case 'w':
            zarn_reg_write(kMainBlock, kSimCmdReg, zarn_hex::parse_word(optarg));
            break;
        case 'r':
            register_read();
            break;
        case 'V':
            zarn_print_version(prog);
            break;
        default:
            return 1;
        }
    }
    return 0;
}
