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
#include "unit_names.h"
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

// --web.config.file=FILE, the exporters' spelling, is not in the table:
// beside --webserver it would make "--we" and "--web" ambiguous. It is taken
// out of the arguments before they are parsed, and only in full, with its
// value after "=" or as the next word; it shapes --prometheus wherever it
// stands.
const char kWebConfigOption[] = "--web.config.file";

// Whether the option word a takes the next word as its argument.
bool next_word_is_argument(const char *a)
{
    if (a[0] != '-' || a[1] == '\0')
        return false;
    if (a[1] != '-') {
        for (const char *c = a + 1; *c != '\0'; ++c) {
            const char *at = std::strchr(kShortOptions, *c);
            if (at != nullptr && at[1] == ':')
                return c[1] == '\0';
        }
        return false;
    }
    const char *name = a + 2;
    if (std::strchr(name, '=') != nullptr || *name == '\0')
        return false;
    const struct option *found = nullptr;
    int matches = 0;
    for (const struct option *o = kLongOptions; o->name != nullptr; ++o) {
        if (std::strcmp(o->name, name) == 0) {
            found = o;
            matches = 1;
            break;
        }
        if (std::strncmp(o->name, name, std::strlen(name)) == 0) {
            found = o;
            ++matches;
        }
    }
    return matches == 1 && found->has_arg == required_argument;
}

// Takes --web.config.file out of argv; false when its value is missing.
bool take_web_config(int &argc, char **argv, const char **file)
{
    const std::size_t len = sizeof(kWebConfigOption) - 1;
    int out = 1;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!options_done) {
            if (std::strcmp(a, "--") == 0) {
                options_done = true;
            } else if (std::strncmp(a, kWebConfigOption, len) == 0 && (a[len] == '\0' || a[len] == '=')) {
                if (a[len] == '=')
                    *file = a + len + 1;
                else if (i + 1 < argc)
                    *file = argv[++i];
                else
                    return false;
                continue;
            } else if (next_word_is_argument(a) && i + 1 < argc) {
                argv[out++] = argv[i++];
            }
        }
        argv[out++] = argv[i];
    }
    argv[out] = nullptr;
    argc = out;
    return true;
}

using zarn_unit::kMainBlock;
using zarn_unit::kRfModBlock;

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

    const char *web_config = nullptr;
    if (!take_web_config(argc, argv, &web_config)) {
        std::fprintf(stderr, "%s: option '%s' requires an argument\n", prog, kWebConfigOption);
        return 1;
    }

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
            return serve_metrics(optarg, web_config);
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
