// Kernel stand-in: time, delays and scheduling points, and the longest run of
// DMA mapping calls between two scheduling points.
#include "internal.h"
#include "context.h"

using namespace ksub;
using namespace ksub::detail;

namespace ksub {
namespace detail {

KSUB_CONTEXT long t_dma_run = 0;
std::atomic<long long> g_delayed_ns{0};

}  // namespace detail
}  // namespace ksub

namespace {

// The most streaming map and unmap calls any thread made in a row (since
// reset()); a thread's own run starts again in a new epoch.
thread_local unsigned t_dma_run_epoch = 0;
std::atomic<unsigned> g_dma_run_epoch{1};
std::atomic<long> g_dma_run_max{0};

}  // namespace

namespace ksub {
namespace detail {

void dma_run_reset()
{
    g_dma_run_epoch++;
    g_dma_run_max = 0;
    g_delayed_ns = 0;
}

}  // namespace detail

long long delayed_ns() { return g_delayed_ns.load(std::memory_order_relaxed); }

long longest_dma_run() { return g_dma_run_max; }

void longest_dma_run_clear()
{
    g_dma_run_epoch++;
    g_dma_run_max = 0;
}

void detail::note_dma_op()
{
    // Interrupt handlers and locked sections are bounded by their budgets.
    if (t_irq_depth > 0 || t_in_handler > 0 || t_locks_held > 0 || t_in_softirq)
        return;
    unsigned epoch = g_dma_run_epoch.load(std::memory_order_relaxed);
    if (t_dma_run_epoch != epoch) {
        t_dma_run_epoch = epoch;
        t_dma_run = 0;
    }
    long n = ++t_dma_run;
    long m = g_dma_run_max.load(std::memory_order_relaxed);
    while (n > m && !g_dma_run_max.compare_exchange_weak(m, n))
        ;
}

}  // namespace ksub

extern "C" {

// As the kernel starts it (INITIAL_JIFFIES): five minutes before a 32-bit
// wrap, and never 0, which lib/ratelimit.c takes for "not started".
volatile unsigned long jiffies = static_cast<unsigned long>(static_cast<unsigned int>(-300 * HZ));

void udelay(unsigned long us) { ksub::detail::g_delayed_ns.fetch_add(us * 1000LL, std::memory_order_relaxed); }
void ndelay(unsigned long ns) { ksub::detail::g_delayed_ns.fetch_add(ns, std::memory_order_relaxed); }
void mdelay(unsigned long ms) { ksub::detail::g_delayed_ns.fetch_add(ms * 1000000LL, std::memory_order_relaxed); }
void msleep(unsigned int ms)
{
    (void)ms;
    t_dma_run = 0;
}
void usleep_range(unsigned long min, unsigned long max)
{
    (void)min;
    (void)max;
    t_dma_run = 0;
}

int ksub_cond_resched(void)
{
    if (t_irq_depth > 0 || t_in_handler > 0 || t_locks_held > 0)
        fault("cond_resched in atomic context");
    t_dma_run = 0;
    return 0;
}
ktime_t ktime_get(void) { return static_cast<ktime_t>(jiffies) * 10000000; }

}  // extern "C"
