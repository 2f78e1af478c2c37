// Shared internals of the kernel stand-in library.
#pragma once

// The C++ library's headers first: the kernel's macros must not reach them.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ksub/ksub.h>

namespace ksub {
namespace detail {

// One device-log record; level from the KERN_ prefix or the _dev_ function.
void log_add(int level, const std::string &dev, const std::string &text);
std::string kvformat(const char *fmt, va_list ap);
void fault(const std::string &what);
// The same for a fixed text: out of line, so that a check on the data path
// costs its comparison only.
[[gnu::cold, gnu::noinline]] void fault(const char *what);
// Failure injection state of one operation; skip and count under a mutex,
// the call count and the armed flag readable without it.
struct FailState {
    std::atomic<unsigned long> calls{0};
    std::atomic<bool> armed{false};
    long skip = 0;
    long count = 0;
};
extern std::array<FailState, static_cast<size_t>(Fail::Count_)> g_fail;
bool should_fail_armed(FailState &f);
// Counts a call of an injectable operation; true when it must fail.  Called
// on every frame: the common case (nothing armed) stays inline.
inline bool should_fail(Fail what)
{
    FailState &f = g_fail[static_cast<size_t>(what)];
    f.calls.fetch_add(1, std::memory_order_relaxed);
    if (__builtin_expect(!f.armed.load(std::memory_order_acquire), 1))
        return false;
    return should_fail_armed(f);
}

// A streaming map or unmap call, for longest_dma_run().
void note_dma_op();
// Live vmalloc blocks, and whether [p, p+len) overlaps one.
extern std::atomic<long> g_vmalloc_live;
bool is_vmalloc(const void *p, size_t len);

struct Counters {
    std::atomic<long> kmalloc{0}, skbs{0}, pages{0}, dma_maps{0}, coherent{0}, ioremaps{0},
        irqs{0}, netdevs{0}, netdevs_registered{0}, fixed_links{0}, phys_attached{0},
        kobjects{0}, sysfs_dirs{0}, radix_entries{0}, of_refs{0}, devres{0};
    std::atomic<long> tstamps{0}, skb_dropped{0}, skb_consumed{0};
};
// Constant-initialised: usable from the driver's constructors as well.
extern Counters g_counters;
inline Counters &counters() { return g_counters; }

// Managed resources of a device, released in reverse order.
void devres_add(struct ::device *dev, const char *what, const void *key, std::function<void()> release);
bool devres_remove(struct ::device *dev, const char *what, const void *key, bool run);
void devres_release_all(struct ::device *dev);
bool is_known_irq(int irq);
void register_irq_number(int irq);
void net_reset();  // the stack's hooks (ksub::reset)
void lock_reset();     // lock nesting records
void dma_run_reset();  // longest_dma_run(), delayed_ns()
extern std::atomic<long long> g_delayed_ns;  // udelay() and the like
void mmio_reset();     // ioremap_calls()
// The engine's view of memory (dma.cpp): defaults back, coin seeded.
void dma_model_reset(uint64_t seed);
void dma_seed(uint64_t seed);
void device_barrier();

// A lock for the stand-in's short critical sections on the data path: a
// fraction of a pthread mutex's instructions, and visible to ThreadSanitizer.
class SpinMutex {
public:
    void lock()
    {
        while (f_.exchange(true, std::memory_order_acquire))
            while (f_.load(std::memory_order_relaxed))
                std::this_thread::yield();
    }
    void unlock() { f_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> f_{false};
};

int thread_number();

// Every rate-limit state used so far starts afresh (ksub::reset).
void ratelimit_reset();
// A fault when [mem, mem + size) holds a work item still queued or running.
void work_check_freed(const void *mem, size_t size);

void set_device_name(struct ::device *dev, const std::string &name);
void device_info_free(struct ::device *dev);

}  // namespace detail
}  // namespace ksub
