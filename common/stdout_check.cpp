#include "stdout_check.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdio_ext.h>
#include <unistd.h>

namespace {

int g_failure_status = 1;
bool g_coloured = true;

void check_at_exit()
{
    if (zarn_close_stdout(g_coloured) != 0)
        _exit(g_failure_status);
}

} // namespace

int zarn_close_stdout(bool coloured)
{
    // An earlier flush may already have failed and been ignored: the error
    // flag remembers it even though nothing is pending any more.
    const bool earlier_error = std::ferror(stdout) != 0;
    const bool pending = __fpending(stdout) != 0;
    errno = 0;
    const bool close_failed = std::fclose(stdout) != 0;
    const int err = errno;
    // A standard output that was never open is no loss when nothing was
    // written to it.
    if (!earlier_error && (!close_failed || (err == EBADF && !pending)))
        return 0;

    const char *prefix = coloured ? "\033[31m<err> " : "";
    const char *suffix = coloured ? "\033[0m" : "";
    if (close_failed && err != 0)
        std::fprintf(stderr, "%swrite error on standard output: %s\n%s", prefix, std::strerror(err), suffix);
    else
        std::fprintf(stderr, "%swrite error on standard output\n%s", prefix, suffix);
    std::fflush(stderr);
    return -1;
}

void zarn_check_stdout_at_exit(int failure_status, bool coloured)
{
    g_failure_status = failure_status;
    g_coloured = coloured;
    std::atexit(check_at_exit);
}
