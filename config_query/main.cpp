// zarn_config_parse: prints one string value of the unit configuration file,
// selected by a colon-separated key path, for start-up scripts.
#include <cstdio>
#include <string>

#include "config_parse.h"
#include "stdout_check.h"

int main(int argc, char **argv)
{
    // Scripts read the value from standard output; one lost there is a
    // failure, reported in this program's plain style.
    zarn_check_stdout_at_exit(ZARN_EXIT_OUTPUT_LOST, false);
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s key[:subkey]\n", argc > 0 ? argv[0] : "zarn_config_parse");
        std::fflush(stderr);
        return 1;
    }

    std::string value;
    try {
        value = zarn_config_parse(argv[1]);
    } catch (...) {
        std::fprintf(stderr, "Failed to read key: %s\n", argv[1]);
        std::fflush(stderr);
        return 1;
    }

    std::fwrite(value.data(), 1, value.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}
