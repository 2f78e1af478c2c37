// Console conventions shared by every user-space program of the unit:
// message kinds (tag + colour), start banner, version block and help screen.
//
// Every message goes to standard error; only the help screen goes to standard
// output. A coloured line ends with its newline and the colour reset follows it.
// Nothing here tests a verbosity level: the self-test programs gate their own
// messages on zarn_dbg (which only they define).
#pragma once

#include <cstddef>

#define ZARN_COLOR_GREEN "\033[32m"
#define ZARN_COLOR_YELLOW "\033[33m"
#define ZARN_COLOR_RED "\033[31m"
#define ZARN_COLOR_CYAN "\033[36m"
#define ZARN_COLOR_RESET "\033[0m"

// printf-style; the line's newline is added here, not by the caller.
void zarn_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void zarn_notice(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void zarn_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void zarn_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void zarn_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Build stamps, fixed when the program is built.
const char *zarn_build_revision();
const char *zarn_build_wc_revision();
const char *zarn_build_last_changed();

// "[ZARN] <prog> r<rev>\n" on standard error.
void zarn_print_banner(const char *prog);

// The four-line version block on standard error.
void zarn_print_version(const char *prog);
// One line of the version block (0..3), for programs that gate each line.
void zarn_print_version_line(const char *prog, int line);

// One option line of a help screen: the option column ("-h, --help",
// "-l, --loop=<mode>") and its description.
struct zarn_help_option {
    const char *column;
    const char *text;
};

// Help screen on standard output: rule, usage line, "  options:", the option
// lines with the colon in column 27, rule.
void zarn_print_help(const char *prog, const zarn_help_option *opts, std::size_t count);
