// Test helper: prints every console form once, so a test can pin the bytes.
#include "console.h"

int main(int, char **argv)
{
    zarn_print_banner(argv[0]);
    zarn_info("info %d", 1);
    zarn_notice("notice %s", "two");
    zarn_warn("warn");
    zarn_err("err %.2f", 3.0);
    zarn_debug("dbg");
    zarn_info("nul%cinside", 0);
    zarn_print_version(argv[0]);
    static const zarn_help_option opts[] = {
        {"-h, --help", "show this help dialog"},
        {"-l, --loop=<mode>", "choose loopback mode from internal, external, lms"},
        {"-V, --version", "show version info"},
    };
    zarn_print_help(argv[0], opts, sizeof(opts) / sizeof(opts[0]));
    return 0;
}
