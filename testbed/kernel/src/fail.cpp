// Kernel stand-in: failure injection.
#include "internal.h"

using namespace ksub;
using namespace ksub::detail;

namespace {

// Guards skip and count, which must change together with the armed flag.
std::mutex g_fail_mu;

}  // namespace

namespace ksub {
namespace detail {

std::array<FailState, static_cast<size_t>(Fail::Count_)> g_fail;

bool should_fail_armed(FailState &f)
{
    std::lock_guard<std::mutex> g(g_fail_mu);
    // With skip = 1 and count = 2 the calls give false, true, true, and the last one disarms the
    // failure.
    if (f.skip > 0) {
        f.skip--;
        return false;
    }
    if (f.count == 0)
        return false;
    // A negative count is not decremented, so the failure repeats until fail() or fail_clear()
    // changes it.
    if (f.count > 0 && --f.count == 0)
        f.armed.store(false, std::memory_order_release);
    return true;
}

}  // namespace detail

void fail(Fail what, long skip, long count)
{
    std::lock_guard<std::mutex> g(g_fail_mu);
    FailState &f = g_fail[static_cast<size_t>(what)];
    f.skip = skip;
    f.count = count;
    f.armed.store(count != 0, std::memory_order_release);
}

void fail_clear()
{
    std::lock_guard<std::mutex> g(g_fail_mu);
    for (auto &f : g_fail) {
        f.skip = 0;
        f.count = 0;
        f.armed.store(false);
    }
}

unsigned long calls(Fail what) { return g_fail[static_cast<size_t>(what)].calls.load(); }

}  // namespace ksub
