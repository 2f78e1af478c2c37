/*
 * Builds tagged console lines and prints the start banner, version block and help screen. Each
 * message function only picks a tag and colour; ZARN_EMIT gathers its variable arguments and
 * emit() formats, joins and writes them. The banner, version and help functions bypass emit(),
 * print directly and flush when done. No state is kept between calls.
 */
#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "build_stamp.h"

namespace {

// Formats the whole line first so that it reaches the stream in one write and
// cannot interleave with another writer's line.
void emit(const char *prefix, const char *suffix, const char *fmt, va_list ap)
{
    // The measuring pass uses up the list it is given, so it gets a copy and ap stays fresh for
    // the second pass.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string line(prefix);
    // An empty text (0) or a formatting error (negative) leaves just the prefix, newline and
    // suffix.
    if (n > 0) {
        // The extra byte holds the NUL that vsnprintf writes; "x=%d" with 5 gives n = 3, a 4-byte
        // buffer, then 3 characters after the resize.
        std::string body(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(&body[0], body.size(), fmt, ap);
        body.resize(static_cast<std::size_t>(n));
        line += body;
    }
    line += '\n';
    line += suffix;
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

const char rule[] =
    "================================================================================";

} // namespace

// A macro because va_start must run in the variadic function itself; it relies on the caller's
// last named parameter being called fmt.
#define ZARN_EMIT(prefix, suffix)        \
    do {                                 \
        va_list ap;                      \
        va_start(ap, fmt);               \
        emit(prefix, suffix, fmt, ap);   \
        va_end(ap);                      \
    } while (0)

void zarn_info(const char *fmt, ...) { ZARN_EMIT("[ZARN] ", ""); }
void zarn_notice(const char *fmt, ...) { ZARN_EMIT(ZARN_COLOR_GREEN "[ZARN] ", ZARN_COLOR_RESET); }
void zarn_warn(const char *fmt, ...) { ZARN_EMIT(ZARN_COLOR_YELLOW "<warn> ", ZARN_COLOR_RESET); }
void zarn_err(const char *fmt, ...) { ZARN_EMIT(ZARN_COLOR_RED "<err> ", ZARN_COLOR_RESET); }
void zarn_debug(const char *fmt, ...) { ZARN_EMIT(ZARN_COLOR_CYAN "<dbg> ", ZARN_COLOR_RESET); }

const char *zarn_build_revision() { return ZARN_BUILD_REVISION; }
const char *zarn_build_wc_revision() { return ZARN_BUILD_WC_REVISION; }
const char *zarn_build_last_changed() { return ZARN_BUILD_LAST_CHANGED; }

void zarn_print_banner(const char *prog)
{
    std::fprintf(stderr, "[ZARN] %s r%s\n", prog, ZARN_BUILD_REVISION);
    std::fflush(stderr);
}

void zarn_print_version_line(const char *prog, int line)
{
    switch (line) {
    case 0:
        std::fprintf(stderr, "[ZARN] \n%s r%s\n", prog, ZARN_BUILD_REVISION);
        break;
    case 1:
        std::fprintf(stderr, "[ZARN] Working Copy Rev: %s \n", ZARN_BUILD_WC_REVISION);
        break;
    case 2:
        std::fprintf(stderr, "[ZARN] Last Changed Rev: %s \n", ZARN_BUILD_WC_REVISION);
        break;
    case 3:
        std::fprintf(stderr, "[ZARN] Last Changed    : %s \n", ZARN_BUILD_LAST_CHANGED);
        break;
    default:
        return;
    }
    std::fflush(stderr);
}

void zarn_print_version(const char *prog)
{
    for (int i = 0; i < 4; ++i)
        zarn_print_version_line(prog, i);
}

void zarn_print_help(const char *prog, const zarn_help_option *opts, std::size_t count)
{
    std::printf("%s\n", rule);
    std::printf("usage: %s [options]\n", prog);
    std::printf("  options:\n");
    for (std::size_t i = 0; i < count; ++i)
        std::printf("    %-22s: %s\n", opts[i].column, opts[i].text);
    std::printf("%s\n", rule);
    std::fflush(stdout);
}
