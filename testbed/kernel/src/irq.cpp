// Kernel stand-in: interrupt lines, their handlers, and tasklets.
#include "internal.h"
#include "context.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <vector>

using namespace ksub;
using namespace ksub::detail;

namespace {

// Models interrupt delivery by calling handlers directly on the thread that raises a line.
// irq_raise() claims an idle line and run_line() calls its handlers, repeating while the line was
// raised again meanwhile. A raise that cannot run yet is parked in the line's pending flag, and a
// line raised with interrupts off is also queued in this thread's t_pending, which
// deliver_pending_here() drains once the depth is back to 0. Tasklets queue per thread and run
// when no handler is active, interrupts are on and no spin lock is held. g_irq_mu guards the lines
// and is never held across a handler.
thread_local std::vector<int> t_pending;
// Tasklets scheduled on this thread and not yet run.
thread_local std::deque<tasklet_struct *> t_soft;
// Bits of tasklet_struct::state: Sched from scheduling until just before the function starts, Run
// while it executes. Both are set when a tasklet is scheduled again during its own run.
constexpr unsigned long kTaskletSched = 1, kTaskletRun = 2;

// Interrupt lines.
constexpr int kMaxIrq = 1024;
// Also the size of the snapshot array in run_line(), so a fifth request on one line gets -EBUSY.
constexpr int kMaxHandlers = 4;
struct Handler {
    irq_handler_t fn = nullptr;
    void *cookie = nullptr;
    unsigned long flags = 0;
    std::string name;
    bool threaded = false;
};
struct Line {
    Handler handlers[kMaxHandlers];
    int nhandlers = 0;
    // Set under g_irq_mu by whoever calls run_line() and cleared only when it finishes, so one
    // thread at a time runs a line's handlers.
    bool running = false;
    // A flag and not a count: three raises during one run lead to a single further run.
    bool pending = false;
    // Nesting depth of the disable calls, plus one while the stuck-line detection holds the line
    // off.
    int disabled = 0;
    long deliveries = 0;
    long unhandled = 0;  // deliveries no handler claimed
    // The kernel's stuck-line detection (kernel/irq/spurious.c).
    long irq_count = 0;
    long irqs_unhandled = 0;
    unsigned long last_unhandled = 0;
    bool spurious_disabled = false;
};
std::mutex g_irq_mu;
// Signalled when a line's running flag drops; free_irq(), disable_irq() and synchronize_irq() wait
// on it.
std::condition_variable g_irq_cv;
Line g_lines[kMaxIrq];
bool g_irq_known[kMaxIrq];
std::atomic<bool> g_shirq_debug{true};

}  // namespace

namespace ksub {
namespace detail {

// Runs the tasklets scheduled on this thread (the end of an interrupt).
void run_softirqs_here()
{
    // A tasklet function can lead back here, for instance by scheduling another tasklet. The
    // nested call returns at once and the outer loop picks up the new entry.
    if (t_in_softirq)
        return;
    t_in_softirq = true;
    while (!t_soft.empty()) {
        tasklet_struct *t = t_soft.front();
        t_soft.pop_front();
        // t_nsoft mirrors the length of t_soft, so that the lock code can test for work without
        // touching the deque.
        t_nsoft--;
        // Never twice at once: one running elsewhere finishes first.
        while (__atomic_fetch_or(&t->state, kTaskletRun, __ATOMIC_ACQUIRE) & kTaskletRun)
            std::this_thread::yield();
        // Cleared before the function runs, so that a tasklet_schedule() from now on queues a new
        // run instead of being dropped as a duplicate.
        __atomic_fetch_and(&t->state, ~kTaskletSched, __ATOMIC_ACQ_REL);
        t->func(t->data);
        __atomic_fetch_and(&t->state, ~kTaskletRun, __ATOMIC_RELEASE);
        t_rx_backlog = 0;  // the receive softirq runs in the same pass
    }
    t_in_softirq = false;
}

bool is_known_irq(int irq)
{
    std::lock_guard<std::mutex> g(g_irq_mu);
    return irq > 0 && irq < kMaxIrq && g_irq_known[irq];
}

void register_irq_number(int irq)
{
    std::lock_guard<std::mutex> g(g_irq_mu);
    if (irq > 0 && irq < kMaxIrq)
        g_irq_known[irq] = true;
}

}  // namespace detail

namespace {

// What note_interrupt() does with the handlers' results: a line on which
// almost no interrupt of 100,000 was claimed (more than 99,900, counting only
// unclaimed ones less than a tenth of a second apart) is reported and
// disabled; a handler that claims what is not its own defeats it.
void note_interrupt_locked(int irq, Line &l, int ret)
{
    // ret is the OR of all the handlers' results, so one stray bit from any of them ends up here.
    // Such a delivery is logged but counts neither as unclaimed nor towards the 100,000.
    if (ret & ~(IRQ_HANDLED | IRQ_WAKE_THREAD)) {
        char b[64];
        std::snprintf(b, sizeof b, "irq event %d: bogus return value %x", irq, ret);
        log_add(LOG_ERR, "", b);
        return;
    }
    if (ret == IRQ_NONE) {
        l.unhandled++;
        // The signed difference stays correct when jiffies wraps. If HZ were 1000, the window
        // would be 100 ticks: with the last unclaimed interrupt at 5000, one at 5101 gives -1 and
        // restarts the count at 1, while one at 5100 gives 0 and adds to it.
        if (static_cast<long>(l.last_unhandled + HZ / 10 - jiffies) < 0)
            l.irqs_unhandled = 1;
        else
            l.irqs_unhandled++;
        l.last_unhandled = jiffies;
    }
    if (++l.irq_count < 100000)
        return;
    l.irq_count = 0;
    if (l.irqs_unhandled > 99900) {
        log_add(LOG_ERR, "", "irq " + std::to_string(irq) +
                                 ": nobody cared (try booting with the \"irqpoll\" option)");
        log_add(LOG_ERR, "", "handlers:");
        for (int i = 0; i < l.nhandlers; i++) {
            char b[64];
            std::snprintf(b, sizeof b, "[<%p>] ", reinterpret_cast<void *>(l.handlers[i].fn));
            log_add(LOG_ERR, "", b + l.handlers[i].name);
        }
        log_add(LOG_EMERG, "", "Disabling IRQ #" + std::to_string(irq));
        l.spurious_disabled = true;
        // Acts like one more disable_irq(). request_irq_common() takes exactly this one back when
        // the first new handler arrives.
        l.disabled++;
    }
    l.irqs_unhandled = 0;
}

// The caller must have set running and released g_irq_mu. Each pass copies the handlers under the
// mutex, calls them without it, then decides under the mutex whether to go round again.
void run_line(int irq)
{
    for (;;) {
        std::pair<irq_handler_t, void *> hs[kMaxHandlers];
        int n;
        {
            // Handlers may call irq_raise() or disable_irq_nosync(), which lock this non-recursive
            // mutex, so they work from a copy made here. A handler freed during the pass can still
            // be in that copy, which is why free_irq() waits for running to drop.
            std::lock_guard<std::mutex> g(g_irq_mu);
            Line &l = g_lines[irq];
            n = l.nhandlers;
            for (int i = 0; i < n; i++)
                hs[i] = {l.handlers[i].fn, l.handlers[i].cookie};
            l.deliveries++;
        }
        // With the depth above 0, a line raised by a handler is parked as pending and does not
        // nest inside it.
        t_irq_depth++;
        t_in_handler++;
        int ret = 0;
        for (int i = 0; i < n; i++)
            ret |= hs[i].first(irq, hs[i].second);
        t_in_handler--;
        t_irq_depth--;
        std::unique_lock<std::mutex> g(g_irq_mu);
        Line &l = g_lines[irq];
        note_interrupt_locked(irq, l, ret);
        // running stays true across the repeat, so no other thread can slip in. If the line was
        // disabled meanwhile, pending is left set and enable_irq() delivers it later.
        if (l.pending && !l.disabled) {
            l.pending = false;
            continue;
        }
        l.running = false;
        g_irq_cv.notify_all();
        // Tasklets may raise interrupts, which needs the mutex.
        g.unlock();
        if (t_irq_depth == 0 && t_nsoft && !t_locks_held)
            run_softirqs_here();
        if (t_irq_depth == 0 && !t_in_softirq)
            t_rx_backlog = 0;  // irq_exit(): the receive softirq takes the backlog
        return;
    }
}

}  // namespace

namespace detail {

// Takes the most recently raised line first and checks the depth again before each one. t_npending
// is kept equal to the length of t_pending.
void deliver_pending_here()
{
    while (!t_pending.empty() && t_irq_depth == 0) {
        int irq = t_pending.back();
        t_pending.pop_back();
        t_npending--;
        std::unique_lock<std::mutex> g(g_irq_mu);
        Line &l = g_lines[irq];
        // The entry may be stale, because the line's own run or enable_irq() may have served the
        // raise already; pending is then false and nothing runs. A line that is disabled or
        // running elsewhere keeps its flag for enable_irq() or for that run.
        if (l.pending && !l.running && !l.disabled) {
            l.pending = false;
            l.running = true;
            g.unlock();
            run_line(irq);
        }
    }
}

}  // namespace detail

// Runs the handlers before returning if the line is idle and enabled and this thread has
// interrupts on; otherwise it only records the raise. Numbers outside 1 to 1023 are ignored.
void irq_raise(int irq)
{
    if (irq <= 0 || irq >= kMaxIrq)
        return;
    std::unique_lock<std::mutex> g(g_irq_mu);
    Line &l = g_lines[irq];
    if (l.running || l.disabled || t_irq_depth > 0) {
        l.pending = true;
        if (t_irq_depth > 0 &&
            std::find(t_pending.begin(), t_pending.end(), irq) == t_pending.end()) {
            t_pending.push_back(irq);
            t_npending++;
        }
        return;
    }
    l.running = true;
    g.unlock();
    run_line(irq);
}

std::vector<IrqHandler> irq_handlers(int irq)
{
    std::vector<IrqHandler> r;
    if (irq <= 0 || irq >= kMaxIrq)
        return r;
    std::lock_guard<std::mutex> g(g_irq_mu);
    Line &l = g_lines[irq];
    for (int i = 0; i < l.nhandlers; i++)
        r.push_back({l.handlers[i].name, l.handlers[i].flags, l.handlers[i].cookie,
                     l.handlers[i].threaded});
    return r;
}

long irq_deliveries(int irq)
{
    if (irq <= 0 || irq >= kMaxIrq)
        return 0;
    std::lock_guard<std::mutex> g(g_irq_mu);
    return g_lines[irq].deliveries;
}

long irq_unhandled(int irq)
{
    if (irq <= 0 || irq >= kMaxIrq)
        return 0;
    std::lock_guard<std::mutex> g(g_irq_mu);
    return g_lines[irq].unhandled;
}

bool irq_spurious_disabled(int irq)
{
    if (irq <= 0 || irq >= kMaxIrq)
        return false;
    std::lock_guard<std::mutex> g(g_irq_mu);
    return g_lines[irq].spurious_disabled;
}

void irq_shared_debug(bool on) { g_shirq_debug = on; }

}  // namespace ksub

extern "C" {

// A shared line may fire for another device at any moment; like the kernel
// with CONFIG_DEBUG_SHIRQ, call a shared handler once when it is requested
// and once when it is freed, with interrupts disabled.
static void shirq_debug_call(unsigned int irq, irq_handler_t handler, void *dev_id)
{
    // Makes the call look like a real interrupt to the handler. Its result is dropped, so neither
    // the delivery count nor the stuck-line detection sees it.
    t_irq_depth++;
    t_in_handler++;
    handler(static_cast<int>(irq), dev_id);
    t_in_handler--;
    t_irq_depth--;
}

static int request_irq_common(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long flags, const char *name, void *dev_id)
{
    if (should_fail(Fail::RequestIrq))
        return -ENOMEM;
    int i = static_cast<int>(irq);
    if (i <= 0 || i >= kMaxIrq || !is_known_irq(i))
        return -EINVAL;
    if (!handler && !thread_fn)
        return -EINVAL;
    if ((flags & IRQF_SHARED) && !dev_id)
        return -EINVAL;
    if (thread_fn)
        fault("threaded interrupt handler requested: the stand-in runs hard handlers only");
    {
        std::lock_guard<std::mutex> g(g_irq_mu);
        Line &l = g_lines[i];
        // Checking the first handler is enough: a second one is admitted only when both are
        // shared, so on a line with several handlers all of them carry the flag.
        if (l.nhandlers > 0 && (!(flags & IRQF_SHARED) || !(l.handlers[0].flags & IRQF_SHARED)))
            return -EBUSY;
        if (l.nhandlers >= kMaxHandlers)
            return -EBUSY;
        // A new handler starts the stuck-line detection afresh; the first
        // one starts a line the detection had disabled.
        l.irq_count = 0;
        l.irqs_unhandled = 0;
        if (l.nhandlers == 0 && l.spurious_disabled) {
            l.spurious_disabled = false;
            // Removes only the detection's own count. With one disable_irq() also outstanding,
            // disabled goes from 2 to 1 and the line stays off.
            l.disabled--;
        }
        Handler &h = l.handlers[l.nhandlers++];
        h.fn = handler;
        h.cookie = dev_id;
        h.flags = flags;
        h.name = name ? name : "";
        h.threaded = thread_fn != nullptr;
        counters().irqs++;
    }
    // Made after the mutex is released, since the handler may need it. The handler can therefore
    // run before the request returns, so the data behind dev_id must be ready by then.
    if ((flags & IRQF_SHARED) && handler && g_shirq_debug)
        shirq_debug_call(irq, handler, dev_id);
    return 0;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char *name, void *dev_id)
{
    return request_irq_common(irq, handler, thread_fn, flags, name, dev_id);
}

// Finds the handler by dev_id, removes it, and waits for a run in progress so that the caller can
// release the handler's data afterwards. Returns null when nothing matched.
const void *free_irq(unsigned int irq, void *dev_id)
{
    int i = static_cast<int>(irq);
    if (i <= 0 || i >= kMaxIrq) {
        fault("free_irq of an invalid interrupt " + std::to_string(i));
        return nullptr;
    }
    std::unique_lock<std::mutex> g(g_irq_mu);
    Line &l = g_lines[i];
    int at = -1;
    for (int k = 0; k < l.nhandlers; k++)
        if (l.handlers[k].cookie == dev_id)
            at = k;
    if (at < 0) {
        g.unlock();
        fault("free_irq: trying to free already-free IRQ " + std::to_string(i));
        return nullptr;
    }
    // Copied because the slot is overwritten below, while the flags and function are still needed
    // for the last debug call.
    Handler gone = l.handlers[at];
    for (int k = at; k + 1 < l.nhandlers; k++)
        l.handlers[k] = l.handlers[k + 1];
    l.handlers[--l.nhandlers] = Handler{};
    counters().irqs--;
    // A handler that waited here for its own line would never finish. The wait gives up g_irq_mu,
    // which run_line() needs to end its pass.
    if (!t_in_handler)
        g_irq_cv.wait(g, [&] { return !l.running; });
    g.unlock();
    if ((gone.flags & IRQF_SHARED) && gone.fn && g_shirq_debug)
        shirq_debug_call(irq, gone.fn, dev_id);
    return "";
}

int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
                              irq_handler_t thread_fn, unsigned long flags, const char *name,
                              void *dev_id)
{
    int r = request_irq_common(irq, handler, thread_fn, flags, name, dev_id);
    if (r)
        return r;
    devres_add(dev, "irq", reinterpret_cast<const void *>(static_cast<uintptr_t>(irq) ^
                                                          reinterpret_cast<uintptr_t>(dev_id)),
               [irq, dev_id] { free_irq(irq, dev_id); });
    return 0;
}

// Passes run = false so that the record's release does not free the interrupt; the explicit
// free_irq() below does that once.
void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id)
{
    if (!devres_remove(dev, "irq",
                       reinterpret_cast<const void *>(static_cast<uintptr_t>(irq) ^
                                                      reinterpret_cast<uintptr_t>(dev_id)),
                       false))
        fault("devm_free_irq of an interrupt not requested through devm");
    free_irq(irq, dev_id);
}

// Calls nest, and each needs its own enable_irq(). Outside a handler it returns only when no run
// is in progress.
void disable_irq(unsigned int irq)
{
    std::unique_lock<std::mutex> g(g_irq_mu);
    Line &l = g_lines[irq % kMaxIrq];
    l.disabled++;
    if (!t_in_handler)
        g_irq_cv.wait(g, [&] { return !l.running; });
}

void disable_irq_nosync(unsigned int irq)
{
    std::lock_guard<std::mutex> g(g_irq_mu);
    g_lines[irq % kMaxIrq].disabled++;
}

void enable_irq(unsigned int irq)
{
    bool deliver = false;
    {
        std::lock_guard<std::mutex> g(g_irq_mu);
        Line &l = g_lines[irq % kMaxIrq];
        // Only the call that brings the count to 0 delivers, and an extra call at 0 changes
        // nothing. With disabled at 2 and a raise pending, the first call does nothing visible and
        // the second gives one delivery.
        if (l.disabled > 0 && --l.disabled == 0 && l.pending) {
            l.pending = false;
            deliver = true;
        }
    }
    // irq_raise() locks g_irq_mu itself, so the call waits until the guard is gone. If this thread
    // has interrupts off, it parks the raise again.
    if (deliver)
        ksub::irq_raise(static_cast<int>(irq));
}

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
    t->state = 0;
    t->func = func;
    t->data = data;
}

// A tasklet already queued is not queued twice. When this thread may run tasklets now, the
// function has usually run before this returns; otherwise it waits for the end of the interrupt or
// lock section.
void tasklet_schedule(struct tasklet_struct *t)
{
    if (__atomic_fetch_or(&t->state, kTaskletSched, __ATOMIC_ACQ_REL) & kTaskletSched)
        return;
    t_soft.push_back(t);
    t_nsoft++;
    if (t_irq_depth == 0 && !t_in_handler && !t_locks_held)
        run_softirqs_here();
}

// Waits until the tasklet is neither queued nor running. Call it with interrupts on and no spin
// lock held: queues are per thread, so a tasklet queued here can only be run from here.
void tasklet_kill(struct tasklet_struct *t)
{
    if (t_in_handler || t_in_softirq)
        fault("tasklet_kill in interrupt context");
    while (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) & (kTaskletSched | kTaskletRun)) {
        if (std::find(t_soft.begin(), t_soft.end(), t) != t_soft.end() && !t_locks_held && !t_irq_depth)
            run_softirqs_here();
        else
            std::this_thread::yield();
    }
}

bool ksub_in_softirq(void) { return t_in_softirq; }

// Waits out the whole run, including repeats for raises that arrived meanwhile. Inside a handler
// it returns at once, as it could be waiting for itself.
void synchronize_irq(unsigned int irq)
{
    std::unique_lock<std::mutex> g(g_irq_mu);
    Line &l = g_lines[irq % kMaxIrq];
    if (!t_in_handler)
        g_irq_cv.wait(g, [&] { return !l.running; });
}

}  // extern "C"
