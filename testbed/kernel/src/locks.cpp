// Kernel stand-in: spin locks and the per-thread interrupt state (local
// interrupts off and on, the interrupt a lock section defers).
#include "internal.h"
#include "context.h"

#include <sched.h>

#include <vector>

using namespace ksub;
using namespace ksub::detail;

namespace ksub {
namespace detail {

// Keeps each thread's interrupt state as a nesting depth and builds the spin locks on top of it.
// Saving returns the old depth and raises it; restoring must bring back exactly that depth, and on
// reaching 0 it runs the interrupts and then the tasklets that had to wait. Locks record their
// owner's thread number, which lets misuse be reported instead of hanging. irq.cpp shares these
// counters and raises the depth around its handlers.
KSUB_CONTEXT int t_thread_number = 0;
// Above 0 means interrupts are off for this thread, whether through a save or because a handler is
// running.
KSUB_CONTEXT int t_irq_depth = 0;
KSUB_CONTEXT int t_in_handler = 0;
KSUB_CONTEXT int t_locks_held = 0;
// Name of the lock taken last, used as the outer half of a nesting pair.
KSUB_CONTEXT const char *t_lock_name = nullptr;
KSUB_CONTEXT int t_npending = 0;
KSUB_CONTEXT int t_nsoft = 0;
KSUB_CONTEXT bool t_in_softirq = false;
KSUB_CONTEXT int t_rx_backlog = 0;

}  // namespace detail
}  // namespace ksub

namespace {

std::atomic<long> g_lock_nesting{0};
std::mutex g_nest_mu;
std::vector<std::string> g_nest_pairs;

std::atomic<int> g_thread_numbers{0};

}  // namespace

namespace ksub {
namespace detail {

// Numbers start at 1 and are given out on first use, because 0 stands for "no number yet" here and
// for "no owner" in a lock.
int thread_number()
{
    if (!t_thread_number)
        t_thread_number = ++g_thread_numbers;
    return t_thread_number;
}

void lock_reset()
{
    g_lock_nesting = 0;
    std::lock_guard<std::mutex> g(g_nest_mu);
    g_nest_pairs.clear();
}

}  // namespace detail

long lock_nesting() { return g_lock_nesting; }

std::vector<std::string> lock_nesting_pairs()
{
    std::lock_guard<std::mutex> g(g_nest_mu);
    return g_nest_pairs;
}

IrqOff::IrqOff() : flags_(ksub_local_irq_save()) {}
IrqOff::~IrqOff() { ksub_local_irq_restore(flags_); }

}  // namespace ksub

extern "C" {

void ksub_spin_lock_init(spinlock_t *l, const char *name)
{
    l->ksub_locked = 0;
    l->ksub_owner = 0;
    l->ksub_name = name;
    l->ksub_magic = KSUB_LOCK_MAGIC;
}

}  // extern "C"

// The lock operations run on every frame: their checks stay inline, and what
// only a misuse or contention needs lives out of line.
namespace {

[[gnu::noinline, gnu::cold]] void lock_uninitialised()
{
    fault("spin lock used before spin_lock_init");
    ksub_bug(__FILE__, __LINE__, "uninitialised spin lock");
}

// Must run before t_lock_name changes. Taking B while holding A records "A -> B". Repeats are
// recorded again, not merged.
[[gnu::noinline, gnu::cold]] void note_nesting(const spinlock_t *l)
{
    g_lock_nesting++;
    std::lock_guard<std::mutex> g(g_nest_mu);
    g_nest_pairs.push_back(std::string(t_lock_name ? t_lock_name : "?") + " -> " +
                           (l->ksub_name ? l->ksub_name : "?"));
}

[[gnu::noinline]] void spin_contended(spinlock_t *l, int me)
{
    int expected = 0;
    while (!__atomic_compare_exchange_n(&l->ksub_locked, &expected, 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
        // A failed exchange stores the value it found, 1, in expected. Without the reset the next
        // try would succeed on a lock that is still held.
        expected = 0;
        // The owner field can equal this thread's number only if this thread stored it, so a
        // relaxed read is enough to recognise a recursive lock.
        if (__atomic_load_n(&l->ksub_owner, __ATOMIC_RELAXED) == me) {
            fault(std::string("recursive spin lock ") + (l->ksub_name ? l->ksub_name : "?"));
            ksub_bug(__FILE__, __LINE__, "deadlock: spin lock taken twice by one thread");
        }
        sched_yield();
    }
}

[[gnu::noinline, gnu::cold]] void unlock_not_held(const spinlock_t *l)
{
    fault(std::string("spin unlock of a lock not held: ") + (l->ksub_name ? l->ksub_name : "?"));
}

// Saves that return 0 and then 1 leave the depth at 2. Restoring 0 first lowers it to 1, which
// does not match, so the depth is forced to the caller's value.
[[gnu::noinline, gnu::cold]] void irq_restored_out_of_order(unsigned long flags)
{
    fault("interrupt state restored out of order");
    t_irq_depth = static_cast<int>(flags);
}

inline int my_thread_number()
{
    int me = t_thread_number;
    return me ? me : thread_number();
}

inline void spin_lock_fast(spinlock_t *l)
{
    // Only ksub_spin_lock_init() writes the magic, so a lock that skipped it is caught before its
    // other fields are used.
    if (__builtin_expect(l->ksub_magic != KSUB_LOCK_MAGIC, 0))
        lock_uninitialised();
    int me = my_thread_number();
    if (__builtin_expect(t_locks_held > 0, 0))
        note_nesting(l);
    int expected = 0;
    if (__builtin_expect(!__atomic_compare_exchange_n(&l->ksub_locked, &expected, 1, false,
                                                      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED),
                         0))
        spin_contended(l, me);
    __atomic_store_n(&l->ksub_owner, me, __ATOMIC_RELAXED);
    t_locks_held++;
    t_lock_name = l->ksub_name;
}

inline void spin_unlock_fast(spinlock_t *l)
{
    if (__builtin_expect(__atomic_load_n(&l->ksub_owner, __ATOMIC_RELAXED) != my_thread_number() ||
                             !__atomic_load_n(&l->ksub_locked, __ATOMIC_RELAXED),
                         0))
        unlock_not_held(l);
    // The owner goes first. Once the lock word is released another thread may store its own
    // number, which a late 0 would wipe out.
    __atomic_store_n(&l->ksub_owner, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&l->ksub_locked, 0, __ATOMIC_RELEASE);
    if (--t_locks_held == 0)
        t_lock_name = nullptr;
}

inline void irq_restore_fast(unsigned long flags)
{
    t_irq_depth--;
    if (__builtin_expect(static_cast<unsigned long>(t_irq_depth) != flags, 0))
        irq_restored_out_of_order(flags);
    // Interrupts come before tasklets, since a handler may schedule one. A lock still held delays
    // only the tasklets.
    if (t_irq_depth == 0 && t_npending)
        deliver_pending_here();
    if (t_irq_depth == 0 && t_nsoft && !t_locks_held)
        run_softirqs_here();
}

}  // namespace

extern "C" {

void ksub_spin_lock(spinlock_t *l) { spin_lock_fast(l); }

void ksub_spin_unlock(spinlock_t *l) { spin_unlock_fast(l); }

unsigned long ksub_local_irq_save(void)
{
    return static_cast<unsigned long>(t_irq_depth++);
}

void ksub_local_irq_restore(unsigned long flags) { irq_restore_fast(flags); }

unsigned long ksub_spin_lock_irqsave(spinlock_t *l)
{
    // Interrupts go off before the lock is taken, so no handler can be delivered on this thread
    // while it holds the lock and try to take it again.
    unsigned long f = static_cast<unsigned long>(t_irq_depth++);
    spin_lock_fast(l);
    return f;
}

void ksub_spin_unlock_irqrestore(spinlock_t *l, unsigned long flags)
{
    // The lock must be free first: restoring may run handlers right here, and they may want the
    // same lock.
    spin_unlock_fast(l);
    irq_restore_fast(flags);
}

// True only inside a handler; having interrupts off is not enough.
bool ksub_in_irq(void) { return t_in_handler > 0; }

}  // extern "C"
