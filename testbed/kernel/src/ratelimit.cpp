// Kernel stand-in: rate-limited printing, as lib/ratelimit.c (4.19 and 6.1)
// and net/core/utils.c have it.  The clock is jiffies.
#include "internal.h"

#include <set>

#include <linux/net.h>
#include <linux/ratelimit.h>

using namespace ksub;
using namespace ksub::detail;

namespace {

std::mutex g_states_mu;
std::set<ratelimit_state *> g_states;

// Like the kernel's time_is_before_jiffies(t): t lies before now.
bool before_now(unsigned long t) { return static_cast<long>(t - jiffies) < 0; }

}  // namespace

namespace ksub {

void jiffies_advance(unsigned long ticks) { __atomic_fetch_add(&jiffies, ticks, __ATOMIC_SEQ_CST); }

namespace detail {

void ratelimit_reset()
{
    std::lock_guard<std::mutex> g(g_states_mu);
    for (auto *rs : g_states) {
        rs->printed = 0;
        rs->missed = 0;
        rs->begin = 0;
    }
}

}  // namespace detail
}  // namespace ksub

extern "C" {

// One state for every caller: 10 messages per 5 seconds.
struct ratelimit_state net_ratelimit_state = {0, 5 * HZ, 10, 0, 0, 0, 0, 0};

int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
    int interval = __atomic_load_n(&rs->interval, __ATOMIC_RELAXED);
    int burst = __atomic_load_n(&rs->burst, __ATOMIC_RELAXED);

    if (!interval)
        return 1;

    if (!__atomic_load_n(&rs->ksub_known, __ATOMIC_ACQUIRE)) {
        std::lock_guard<std::mutex> g(g_states_mu);
        g_states.insert(rs);
        __atomic_store_n(&rs->ksub_known, 1, __ATOMIC_RELEASE);
    }

    // If we contend on this state's lock then almost by definition we are
    // too busy to print a message, besides the one the holder prints.
    unsigned long flags = ksub_local_irq_save();
    if (__atomic_exchange_n(&rs->lock, 1, __ATOMIC_ACQUIRE)) {
        ksub_local_irq_restore(flags);
        return 0;
    }

    if (!rs->begin)
        rs->begin = jiffies;

    int ret;
    if (before_now(rs->begin + static_cast<unsigned long>(interval))) {
        if (rs->missed) {
            if (!(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
                char line[160];
                std::snprintf(line, sizeof line, "%s: %d callbacks suppressed", func, rs->missed);
                log_add(LOG_WARNING, "", line);
                rs->missed = 0;
            }
        }
        rs->begin = jiffies;
        rs->printed = 0;
    }
    if (burst && burst > rs->printed) {
        rs->printed++;
        ret = 1;
    } else {
        rs->missed++;
        ret = 0;
    }
    __atomic_store_n(&rs->lock, 0, __ATOMIC_RELEASE);
    ksub_local_irq_restore(flags);
    return ret;
}

int net_ratelimit(void) { return __ratelimit(&net_ratelimit_state); }

}  // extern "C"
