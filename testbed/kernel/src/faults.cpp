// Kernel stand-in: detected faults (what a kernel would warn about or crash
// on), recorded for the tests.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace ksub;
using namespace ksub::detail;

namespace {

std::mutex g_fault_mu;
std::vector<std::string> g_faults;

}  // namespace

namespace ksub {
namespace detail {

void fault(const std::string &what)
{
    std::fprintf(stderr, "ksub fault: %s\n", what.c_str());
    std::lock_guard<std::mutex> g(g_fault_mu);
    g_faults.push_back(what);
}

void fault(const char *what) { fault(std::string(what)); }

}  // namespace detail

std::vector<std::string> faults()
{
    std::lock_guard<std::mutex> g(g_fault_mu);
    return g_faults;
}

void faults_clear()
{
    std::lock_guard<std::mutex> g(g_fault_mu);
    g_faults.clear();
}

}  // namespace ksub

extern "C" {

void ksub_warn_on(const char *file, int line, const char *cond)
{
    fault(std::string("WARN_ON(") + cond + ") at " + file + ":" + std::to_string(line));
}

void ksub_bug(const char *file, int line, const char *what)
{
    std::fprintf(stderr, "kernel BUG at %s:%d: %s\n", file, line, what);
    std::abort();
}

}  // extern "C"
