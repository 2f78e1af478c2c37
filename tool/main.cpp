// zarn_tool: the unit's maintenance command. One action per run; -R and -m
// only shape a register access that comes after them.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <getopt.h>

#include "console.h"
#include "hex_word.h"
#include "stdout_check.h"
#include "zarn_tool.h"

namespace {

const char kShortOptions[] = "hbsjW:VRr:w:m:o:zt";

// Long-only options take codes outside the range of option letters. Their
// names share no first letter with another long option, so every
// abbreviation that worked before ("--m" for --mask) still does.
constexpr int kOptPrometheus = 0x100;

// --dump maps to a letter that is neither in the short-option string nor
// handled, so it ends the run like an unhandled option.
const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"blink", no_argument, nullptr, 'b'},
    {"json", no_argument, nullptr, 'j'},
    {"webserver", required_argument, nullptr, 'W'},
    {"version", no_argument, nullptr, 'V'},
    {"rfmod", no_argument, nullptr, 'R'},
    {"read", required_argument, nullptr, 'r'},
    {"write", required_argument, nullptr, 'w'},
    {"mask", required_argument, nullptr, 'm'},
    {"osc", required_argument, nullptr, 'o'},
    {"ztemp", no_argument, nullptr, 'z'},
    {"temps", no_argument, nullptr, 't'},
    {"dump", no_argument, nullptr, 'd'},
    {"prometheus", required_argument, nullptr, kOptPrometheus},
    {nullptr, 0, nullptr, 0},
};

// The help screen is what operators know; it keeps lines for options the
// tool does not have (-d, --status) and leaves out -W.
const zarn_help_option kHelp[] = {
    {"-h, --help", "show this help dialog"},
    {"-b, --blink", "blink rapidly to identify device"},
    {"-s, --status", "dump vela links and device status"},
    {"-j, --json", "dump vela links and device status in json"},
    {"-d, --dump <ethno>", "dump SFF-8742 raw hex"},
    {"-R, --rfmod", "change access to RFMOD register"},
    {"-r, --read ADDR", "read FPGA register (dfl=top, -R=rfmod)"},
    {"-w, --write ADDR DATA", "write FPGA register(dfl=top, -R=rfmod)"},
    {"-m, --mask BITMASK", "masks reads and writes with BITMASK"},
    {"-V, --version", "show version info"},
    {"-o, --osc  0/1", "Enable/disable oscillator"},
    {"-z, --ztemp", "get the temperature of the zynq"},
    {"-t, --temps", "get all temperature sensors"},
};

const char kMainBlock[] = "uio_vela020";
const char kRfModBlock[] = "uio_rf_mod";

// The same words the option parser prints for a missing argument.
void missing_argument(const char *prog, const char *long_name, char letter)
{
    if (long_name)
        std::fprintf(stderr, "%s: option '--%s' requires an argument\n", prog, long_name);
    else
        std::fprintf(stderr, "%s: option requires an argument -- '%c'\n", prog, letter);
}

int temperature_action(int (*action)())
{
    try {
        return action();
    } catch (const std::exception &e) {
        zarn_err("%s", e.what());
        return 1;
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *prog = argv[0];
    zarn_check_stdout_at_exit(ZARN_EXIT_OUTPUT_LOST, true);
    zarn_print_banner(prog);

    bool rfmod = false;
    uint32_t mask = ZARN_TOOL_NO_MASK;

    for (;;) {
        int long_index = -1;
        int c = getopt_long(argc, argv, kShortOptions, kLongOptions, &long_index);
        if (c == -1)
            break;
        const char *block = rfmod ? kRfModBlock : kMainBlock;
        switch (c) {
        case 'h':
            zarn_print_help(prog, kHelp, sizeof(kHelp) / sizeof(kHelp[0]));
            return 0;
        case 'V':
            zarn_print_version(prog);
            return 0;
        case 'R':
            rfmod = true;
            break;
        case 'm':
            mask = zarn_hex::parse_word(optarg);
            break;
        case 'b':
            return blink_identify();
        case 's':
            return dump_status(0);
        case 'j':
            return dump_status(1);
        case 'W':
            return serve_status_json(optarg);
        case kOptPrometheus:
#ifdef ZARN_HAVE_METRICS
            return serve_metrics(optarg);
#else
            zarn_err("This build has no metrics endpoint");
            return 1;
#endif
        case 'r':
            return fpga_reg_read(block, zarn_hex::parse_word(optarg), mask);
        case 'w': {
            // DATA is the word after ADDR; without it the write is refused
            // as the parser refuses any other missing argument.
            if (optind >= argc) {
                missing_argument(prog, long_index >= 0 ? kLongOptions[long_index].name : nullptr, 'w');
                return 1;
            }
            uint32_t offset = zarn_hex::parse_word(optarg);
            uint32_t data = zarn_hex::parse_word(argv[optind]);
            return fpga_reg_write(block, offset, data, mask);
        }
        case 'o':
            return zarn_tool_osc(std::strtol(optarg, nullptr, 10));
        case 'z':
            return temperature_action(zarn_tool_ztemp);
        case 't':
            return temperature_action(zarn_tool_temps);
        default:
            // Unknown options and missing arguments (the parser has spoken),
            // and --dump.
            return 1;
        }
    }
    return 0;
}
