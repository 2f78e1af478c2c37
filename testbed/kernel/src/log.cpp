// Kernel stand-in: the device log (printk and the _dev_ functions end here).
#include "internal.h"

#include <cstdio>
#include <vector>

using namespace ksub;
using namespace ksub::detail;

namespace {

// Collects every message as a record in one growing list that is read back whole or by device.
// printk() strips the level prefix, formats the text and passes it to log_add(), which can also
// echo it to stderr. One mutex guards both the list and the echo switch, and readers get copies.
std::mutex g_log_mu;
std::vector<LogLine> g_log;
bool g_log_echo = false;

}  // namespace

namespace ksub {
namespace detail {

void log_add(int level, const std::string &dev, const std::string &text)
{
    std::string t = text;
    if (!t.empty() && t.back() == '\n')
        t.pop_back();
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.push_back(LogLine{level, dev, t});
    if (g_log_echo)
        std::fprintf(stderr, "<%d>%s%s%s\n", level, dev.c_str(), dev.empty() ? "" : ": ", t.c_str());
}

}  // namespace detail

std::vector<LogLine> log()
{
    std::lock_guard<std::mutex> g(g_log_mu);
    return g_log;
}

std::vector<LogLine> log_of(const std::string &dev)
{
    std::lock_guard<std::mutex> g(g_log_mu);
    std::vector<LogLine> r;
    for (auto &l : g_log)
        if (l.dev == dev)
            r.push_back(l);
    return r;
}

void log_clear()
{
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.clear();
}

void log_echo(bool on)
{
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log_echo = on;
}

}  // namespace ksub

extern "C" {

// Moves *fmt past a prefix made of the byte 1 and a level character. "\0013" gives level 3; a
// character other than 0 to 7 is skipped too but gives 4. Without a prefix the level is 4 and the
// format stays untouched.
static int level_of(const char **fmt)
{
    const char *f = *fmt;
    if (f[0] == '\001' && f[1]) {
        int lvl = f[1] >= '0' && f[1] <= '7' ? f[1] - '0' : 4;
        *fmt = f + 2;
        return lvl;
    }
    return 4;
}

int printk(const char *fmt, ...)
{
    int level = level_of(&fmt);
    va_list ap;
    va_start(ap, fmt);
    std::string s = kvformat(fmt, ap);
    va_end(ap);
    log_add(level, "", s);
    return static_cast<int>(s.size());
}

}  // extern "C"
