// Kernel stand-in, core services: device log and formatter, detected faults,
// failure injection, memory, spin locks, interrupts, register windows, time,
// random bytes and the module record.
#include "internal.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

using namespace ksub;
using namespace ksub::detail;

namespace {

// Guards g_log and g_log_echo, so lines from several threads are appended whole and in one order.
std::mutex g_log_mu;
std::vector<LogLine> g_log;
bool g_log_echo = false;

std::mutex g_fault_mu;
std::vector<std::string> g_faults;

std::mutex g_fail_mu;

// Atomic because lock_nesting() reads it without g_nest_mu, which guards only the list of pairs.
std::atomic<long> g_lock_nesting{0};
std::mutex g_nest_mu;
std::vector<std::string> g_nest_pairs;

// Source of the numbers given out by thread_number(). The first one given is 1, which leaves 0
// free to mean "no number yet" in a thread and "no owner" in a lock.
std::atomic<int> g_thread_numbers{0};
thread_local int t_thread_number = 0;
// Nesting depth of interrupts-off sections on this thread, running handlers included. The value
// before each increment is what the irq save calls return as flags, so the restore can check that
// sections close in reverse order.
thread_local int t_irq_depth = 0;
// Counts handlers only, unlike t_irq_depth, which also counts plain interrupts-off sections. The
// calls that wait for a line to go idle test this one, since a handler waiting for its own line
// would never return.
thread_local int t_in_handler = 0;
thread_local int t_locks_held = 0;
// Streaming map and unmap calls this thread made in process context since its
// last scheduling point, and the most any thread made (since reset()).
thread_local long t_dma_run = 0;
// The value of g_dma_run_epoch this thread last saw. One thread cannot clear another's t_dma_run,
// so a reset bumps the global epoch and each thread drops its old count at its next DMA call.
// Starting at 0 against a global 1 makes the first call synchronise too.
thread_local unsigned t_dma_run_epoch = 0;
std::atomic<unsigned> g_dma_run_epoch{1};
std::atomic<long> g_dma_run_max{0};
// Name of the lock this thread took last, kept until t_locks_held falls back to 0. It supplies the
// left side of a nesting pair.
thread_local const char *t_lock_name = nullptr;
// Lines raised on this thread while its interrupts were off, each at most once. irq_raise() adds
// to it and deliver_pending_here() empties it. It must change together with t_npending.
thread_local std::vector<int> t_pending;
thread_local int t_npending = 0;  // t_pending.size(), cheap to test on every restore
// Tasklets scheduled on this thread and not yet run; set while they run.
thread_local std::deque<tasklet_struct *> t_soft;
thread_local int t_nsoft = 0;
thread_local bool t_in_softirq = false;
// Bits of tasklet_struct::state. The first is set from tasklet_schedule() until just before the
// function is called, the second while the function runs. A tasklet that reschedules itself has
// both set for a time.
constexpr unsigned long kTaskletSched = 1, kTaskletRun = 2;
// Runs the tasklets scheduled on this thread (the end of an interrupt).
void run_softirqs_here()
{
    // A tasklet may itself schedule tasklets or turn interrupts back on, and both can lead here
    // again. The nested call returns and leaves the work to the loop already running, so the stack
    // does not grow.
    if (t_in_softirq)
        return;
    t_in_softirq = true;
    while (!t_soft.empty()) {
        tasklet_struct *t = t_soft.front();
        t_soft.pop_front();
        t_nsoft--;
        // Never twice at once: one running elsewhere finishes first.
        while (__atomic_fetch_or(&t->state, kTaskletRun, __ATOMIC_ACQUIRE) & kTaskletRun)
            std::this_thread::yield();
        // Must be cleared before the call: if the function schedules its own tasklet again,
        // tasklet_schedule() then finds the bit clear and queues it, and this loop picks it up.
        // Cleared afterwards, that request would be lost.
        __atomic_fetch_and(&t->state, ~kTaskletSched, __ATOMIC_ACQ_REL);
        t->func(t->data);
        // Release order pairs with the acquire above and with the load in tasklet_kill(), so
        // whoever sees the bit clear also sees everything the function wrote.
        __atomic_fetch_and(&t->state, ~kTaskletRun, __ATOMIC_RELEASE);
    }
    t_in_softirq = false;
}

// Interrupt lines.
constexpr int kMaxIrq = 1024;
constexpr int kMaxHandlers = 4;
// One requested handler on a line. The cookie is the dev_id passed at request time, and free_irq()
// finds the entry by it.
struct Handler {
    irq_handler_t fn = nullptr;
    void *cookie = nullptr;
    unsigned long flags = 0;
    std::string name;
    bool threaded = false;
};
// State of one interrupt line, guarded by g_irq_mu. While running is set one thread owns delivery
// in run_line(); a raise from elsewhere sets only pending, and the owner makes another pass.
// disabled is a nesting count, not a flag.
struct Line {
    Handler handlers[kMaxHandlers];
    int nhandlers = 0;
    bool running = false;
    bool pending = false;
    int disabled = 0;
    long deliveries = 0;
};
std::mutex g_irq_mu;
// Signalled when a line stops running. free_irq(), disable_irq() and synchronize_irq() wait on it.
std::condition_variable g_irq_cv;
Line g_lines[kMaxIrq];
// Interrupt numbers announced through register_irq_number(). request_irq_common() refuses the
// others with -EINVAL.
bool g_irq_known[kMaxIrq];
std::atomic<bool> g_shirq_debug{true};


// Register windows.
struct Region {
    int handle;
    uint64_t phys;
    uint64_t size;
    MmioRead rd;
    MmioWrite wr;
    // Set only for a RegWindow, whose registers are then accessed directly under g_mmio_mu. When
    // null, rd and wr serve the region instead, and either of them may be empty.
    RegWindow::State *plain;
};
struct IoMapping {
    // Allocated block whose address stands for the mapped window. The register accessors compare
    // pointers against its range and never touch its bytes; the values live in the region.
    char *cpu;
    uint64_t size;
    Region *region;  // null once the region is unregistered
    uint64_t offset;
};
// Guards the regions, the mappings, the ioremap() record and the contents of each
// RegWindow::State. Callbacks and write hooks are called with it released.
SpinMutex g_mmio_mu;
std::vector<std::unique_ptr<Region>> g_regions;  // stable: callbacks run unlocked
std::vector<IoMapping> g_iomaps;
std::vector<IoremapCall> g_ioremap_calls;
int g_next_region = 1;

// Module record; filled by the driver's constructors, which may run before
// this file's static objects are built: constructed on first use.
struct ModRecord {
    std::mutex mu;
    std::vector<int (*)(void)> init;
    std::vector<void (*)(void)> exit;
    std::multimap<std::string, std::string> info;
};
ModRecord &mod()
{
    // Initialisation of a function-local static is thread-safe, and the object is never deleted,
    // so the record is also usable while static destructors run.
    static ModRecord *m = new ModRecord;
    return *m;
}
#define g_mod_mu (mod().mu)
#define g_mod_init (mod().init)
#define g_mod_exit (mod().exit)
#define g_mod_info (mod().info)

std::mutex g_rand_mu;
uint64_t g_rand_state = 0x9e3779b97f4a7c15ull;

}  // namespace

struct RegWindow::State {
    uint64_t phys;
    uint32_t size;
    std::vector<uint32_t> regs;
    // Each 32-bit write made through a mapping, in order, including one whose offset lies past the
    // last register. RegWindow::set() does not add to it, so it shows only what came through the
    // mapped address.
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    // maps counts every successful ioremap() of the window and never goes down; live counts the
    // mappings that still exist.
    int maps = 0;
    int live = 0;
    std::function<void(uint32_t, uint32_t)> on_write;  // runs unlocked, after the write
};

namespace ksub {
namespace detail {

Counters g_counters;
std::array<FailState, static_cast<size_t>(Fail::Count_)> g_fail;

// Drops one trailing newline, so "up\n" and "up" are stored alike while a second newline would
// stay. The echo to stderr happens under the lock and keeps the order of the log.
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

// Records a detected misuse and returns; the caller decides how to go on. The message goes to
// stderr first, so it is visible even when the caller aborts next.
void fault(const std::string &what)
{
    std::fprintf(stderr, "ksub fault: %s\n", what.c_str());
    std::lock_guard<std::mutex> g(g_fault_mu);
    g_faults.push_back(what);
}

void fault(const char *what) { fault(std::string(what)); }

// Decides whether this call is one of those planned by fail(). With skip 2 and count 1, two calls
// pass, the third fails and the plan disarms itself. A negative count never reaches zero, so calls
// keep failing until fail() or fail_clear() changes the plan.
bool should_fail_armed(FailState &f)
{
    std::lock_guard<std::mutex> g(g_fail_mu);
    if (f.skip > 0) {
        f.skip--;
        return false;
    }
    // Reached when the last planned failure was used up between a caller's look at the armed flag
    // and its taking the lock.
    if (f.count == 0)
        return false;
    if (f.count > 0 && --f.count == 0)
        f.armed.store(false, std::memory_order_release);
    return true;
}

int thread_number()
{
    // Assigned on first use and kept for the life of the thread; numbers are not reused.
    if (!t_thread_number)
        t_thread_number = ++g_thread_numbers;
    return t_thread_number;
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

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// Expands a kernel format string. Each directive is cut out of the format and handed to snprintf
// with an argument of the type its length modifier calls for; only the %p extensions are done by
// hand. It works on a copy of the argument list, so the caller still ends its own. Text from one
// snprintf call is limited to 1023 characters.
std::string kvformat(const char *fmt, va_list ap)
{
    std::string out;
    va_list aq;
    va_copy(aq, ap);
    const char *p = fmt;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            out += '%';
            p++;
            continue;
        }
        while (*p && std::strchr("-+ #0", *p))
            p++;
        bool star_w = false, star_p = false;
        if (*p == '*') {
            star_w = true;
            p++;
        } else {
            while (std::isdigit(static_cast<unsigned char>(*p)))
                p++;
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                star_p = true;
                p++;
            } else {
                while (std::isdigit(static_cast<unsigned char>(*p)))
                    p++;
            }
        }
        std::string lenmod;
        while (*p && std::strchr("hlLqjzt", *p))
            lenmod += *p++;
        char conv = *p ? *p++ : 0;
        // The directive keeps its flags, width, precision and length as written. For "%-5ld" it is
        // exactly that text, and lenmod "l" selects a long argument below.
        std::string directive(start, p);
        // The star arguments come before the value and must be read in this order, width then
        // precision, even when the conversion turns out to be unknown. Otherwise the arguments
        // that follow would be misread.
        int w = star_w ? va_arg(aq, int) : 0;
        int pr = star_p ? va_arg(aq, int) : 0;
        char buf[1024];
        auto emit = [&](auto v) {
            if (star_w && star_p)
                std::snprintf(buf, sizeof buf, directive.c_str(), w, pr, v);
            else if (star_w)
                std::snprintf(buf, sizeof buf, directive.c_str(), w, v);
            else if (star_p)
                std::snprintf(buf, sizeof buf, directive.c_str(), pr, v);
            else
                std::snprintf(buf, sizeof buf, directive.c_str(), v);
            out += buf;
        };
        // Variadic arguments carry no type, so the type read must match the one passed. "h" and
        // "hh" fall through to int because such values are promoted to int when passed; snprintf
        // narrows them again from the directive.
        bool ll = lenmod == "ll" || lenmod == "q" || lenmod == "L" || lenmod == "j";
        bool l = lenmod == "l";
        bool z = lenmod == "z" || lenmod == "t";
        switch (conv) {
        case 'd':
        case 'i':
            if (ll)
                emit(va_arg(aq, long long));
            else if (l)
                emit(va_arg(aq, long));
            else if (z)
                emit(va_arg(aq, long));
            else
                emit(va_arg(aq, int));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (ll)
                emit(va_arg(aq, unsigned long long));
            else if (l || z)
                emit(va_arg(aq, unsigned long));
            else
                emit(va_arg(aq, unsigned int));
            break;
        case 'c':
            emit(va_arg(aq, int));
            break;
        case 's': {
            const char *s = va_arg(aq, const char *);
            emit(s ? s : "(null)");
            break;
        }
        case 'p': {
            void *ptr = va_arg(aq, void *);
            std::string ext;
            // Kernel pointer extensions follow the p directly, as in "%pM", so all letters and
            // digits after it are taken as the extension. Only the first one selects the format,
            // and text meant to follow must start with some other character.
            while (std::isalnum(static_cast<unsigned char>(*p)))
                ext += *p++;
            if (!ext.empty() && (ext[0] == 'M' || ext[0] == 'm')) {
                const unsigned char *m = static_cast<const unsigned char *>(ptr);
                // %pM prints six bytes with colons, as in 02:00:00:00:00:01, and %pm prints the
                // same bytes without them.
                const char *sep = ext[0] == 'M' ? ":" : "";
                std::snprintf(buf, sizeof buf, "%02x%s%02x%s%02x%s%02x%s%02x%s%02x", m[0], sep, m[1],
                              sep, m[2], sep, m[3], sep, m[4], sep, m[5]);
                out += buf;
            } else if (!ext.empty() && ext[0] == 'a') {
                // The argument is a pointer to the address, not the address itself, and eight
                // bytes are read through it, so the variable must be 64 bits wide.
                unsigned long long v = *static_cast<const unsigned long long *>(ptr);
                std::snprintf(buf, sizeof buf, "0x%016llx", v);
                out += buf;
            } else if (!ext.empty() && ext[0] == 'O') {
                const device_node *np = static_cast<const device_node *>(ptr);
                out += np && np->full_name ? np->full_name : "(null)";
            } else {
                std::snprintf(buf, sizeof buf, "%p", ptr);
                out += buf;
            }
            break;
        }
        case 'e':
        case 'f':
        case 'g':
            emit(va_arg(aq, double));
            break;
        default:
            // An unknown conversion is copied out as written and takes no value argument. A lone %
            // at the end of the format also lands here and prints as itself.
            out += directive;
            break;
        }
    }
    va_end(aq);
    return out;
}
#pragma GCC diagnostic pop

}  // namespace detail

// ------------------------------------------------------------ public side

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

// Plans failures for one kind of call: the next skip calls pass, then count calls fail. It
// replaces an earlier plan of the same kind. A count of 0 disarms, a negative one fails without
// end.
void fail(Fail what, long skip, long count)
{
    std::lock_guard<std::mutex> g(g_fail_mu);
    FailState &f = g_fail[static_cast<size_t>(what)];
    f.skip = skip;
    f.count = count;
    // Stored after skip and count, with release order, so a thread that sees the flag does not act
    // on an old plan.
    f.armed.store(count != 0, std::memory_order_release);
}

// Cancels the plans but leaves the call totals, which reset() clears separately.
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

// Compares all sixteen counters. A new field has to be added here, in resources() and in
// to_string(), or a leak of that kind would not show.
bool Resources::operator==(const Resources &o) const
{
    return kmalloc == o.kmalloc && skbs == o.skbs && pages == o.pages && dma_maps == o.dma_maps &&
           coherent == o.coherent && ioremaps == o.ioremaps && irqs == o.irqs &&
           netdevs == o.netdevs && netdevs_registered == o.netdevs_registered &&
           fixed_links == o.fixed_links && phys_attached == o.phys_attached &&
           kobjects == o.kobjects && sysfs_dirs == o.sysfs_dirs &&
           radix_entries == o.radix_entries && of_refs == o.of_refs && devres == o.devres;
}

// Copies the counters one by one, so the result is a consistent snapshot only while no other
// thread allocates or frees.
Resources resources()
{
    Counters &c = counters();
    Resources r;
    r.kmalloc = c.kmalloc;
    r.skbs = c.skbs;
    r.pages = c.pages;
    r.dma_maps = c.dma_maps;
    r.coherent = c.coherent;
    r.ioremaps = c.ioremaps;
    r.irqs = c.irqs;
    r.netdevs = c.netdevs;
    r.netdevs_registered = c.netdevs_registered;
    r.fixed_links = c.fixed_links;
    r.phys_attached = c.phys_attached;
    r.kobjects = c.kobjects;
    r.sysfs_dirs = c.sysfs_dirs;
    r.radix_entries = c.radix_entries;
    r.of_refs = c.of_refs;
    r.devres = c.devres;
    return r;
}

std::string to_string(const Resources &r)
{
    // Large enough: the labels take about 150 characters and each of the sixteen values at most
    // 20, the length of the most negative 64-bit long.
    char b[512];
    std::snprintf(b, sizeof b,
                  "kmalloc=%ld skbs=%ld pages=%ld dma_maps=%ld coherent=%ld ioremaps=%ld irqs=%ld "
                  "netdevs=%ld registered=%ld fixed_links=%ld phys_attached=%ld kobjects=%ld "
                  "sysfs_dirs=%ld radix=%ld of_refs=%ld devres=%ld",
                  r.kmalloc, r.skbs, r.pages, r.dma_maps, r.coherent, r.ioremaps, r.irqs, r.netdevs,
                  r.netdevs_registered, r.fixed_links, r.phys_attached, r.kobjects, r.sysfs_dirs,
                  r.radix_entries, r.of_refs, r.devres);
    return b;
}

long skb_tstamps() { return counters().tstamps; }
long skbs_dropped() { return counters().skb_dropped; }
long skbs_consumed() { return counters().skb_consumed; }

long lock_nesting() { return g_lock_nesting; }

long longest_dma_run() { return g_dma_run_max; }

void longest_dma_run_clear()
{
    // The epoch makes every thread restart its own count; clearing the maximum alone would let a
    // run begun earlier raise it again.
    g_dma_run_epoch++;
    g_dma_run_max = 0;
}

// Counts one streaming DMA call and raises the global maximum if this thread's run is now the
// longest. Only process context is counted.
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
    // When the exchange fails, m is reloaded with the current maximum. With n = 7 and m = 5, if
    // another thread stores 9 first, the retry sees 9 and the loop ends without lowering it.
    while (n > m && !g_dma_run_max.compare_exchange_weak(m, n))
        ;
}

std::vector<std::string> lock_nesting_pairs()
{
    std::lock_guard<std::mutex> g(g_nest_mu);
    return g_nest_pairs;
}

// ------------------------------------------------------------- interrupts

namespace {

// Runs the handlers of a line until no raise is left over. The caller must have set running and
// released g_irq_mu. Several raises during one pass collapse into a single pending flag and so
// into one more pass; deliveries counts passes, not raises.
void run_line(int irq)
{
    for (;;) {
        // The handlers are copied so that they run without g_irq_mu and may themselves raise,
        // enable or free interrupts, which takes that mutex. free_irq() makes up for the copy by
        // waiting until the line is idle.
        std::pair<irq_handler_t, void *> hs[kMaxHandlers];
        int n;
        {
            std::lock_guard<std::mutex> g(g_irq_mu);
            Line &l = g_lines[irq];
            n = l.nhandlers;
            for (int i = 0; i < n; i++)
                hs[i] = {l.handlers[i].fn, l.handlers[i].cookie};
            l.deliveries++;
        }
        t_irq_depth++;
        t_in_handler++;
        for (int i = 0; i < n; i++)
            hs[i].first(irq, hs[i].second);
        t_in_handler--;
        t_irq_depth--;
        std::unique_lock<std::mutex> g(g_irq_mu);
        Line &l = g_lines[irq];
        // Checked under the same lock that clears running below, so a raise on another thread
        // either is seen here or finds the line idle and delivers itself. A pending raise on a
        // disabled line stays marked for enable_irq().
        if (l.pending && !l.disabled) {
            l.pending = false;
            continue;
        }
        l.running = false;
        g_irq_cv.notify_all();
        g.unlock();
        // Tasklets wait for the outermost interrupt and for the thread to hold no spin lock, since
        // they may want the same lock.
        if (t_irq_depth == 0 && t_nsoft && !t_locks_held)
            run_softirqs_here();
        return;
    }
}


// Delivers what was raised on this thread while its interrupts were off, the latest first. The
// depth is tested again on each turn because a handler runs in between.
void deliver_pending_here()
{
    while (!t_pending.empty() && t_irq_depth == 0) {
        int irq = t_pending.back();
        t_pending.pop_back();
        t_npending--;
        std::unique_lock<std::mutex> g(g_irq_mu);
        Line &l = g_lines[irq];
        // The entry may be out of date: another thread may have delivered the raise, may be
        // running the line, or may have disabled it. A running line picks up pending itself and a
        // disabled one is delivered by enable_irq(), so dropping the entry loses nothing.
        if (l.pending && !l.running && !l.disabled) {
            l.pending = false;
            l.running = true;
            g.unlock();
            run_line(irq);
        }
    }
}

}  // namespace

// Raises a line from any thread. It runs the handlers at once on the calling thread, unless the
// line is running or disabled or this thread has interrupts off; then the raise is only marked.
// Numbers outside 1 to 1023 are ignored.
void irq_raise(int irq)
{
    if (irq <= 0 || irq >= kMaxIrq)
        return;
    std::unique_lock<std::mutex> g(g_irq_mu);
    Line &l = g_lines[irq];
    if (l.running || l.disabled || t_irq_depth > 0) {
        l.pending = true;
        // Only this thread knows when its own interrupts come back on, so it must remember the
        // line. In the other cases the running thread or enable_irq() finds the pending flag.
        if (t_irq_depth > 0 &&
            std::find(t_pending.begin(), t_pending.end(), irq) == t_pending.end()) {
            t_pending.push_back(irq);
            t_npending++;
        }
        return;
    }
    l.running = true;
    // Released before run_line(), which takes the same non-recursive mutex.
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

void irq_shared_debug(bool on) { g_shirq_debug = on; }

IrqOff::IrqOff() : flags_(ksub_local_irq_save()) {}
IrqOff::~IrqOff() { ksub_local_irq_restore(flags_); }

// -------------------------------------------------------------- registers

int mmio_register(uint64_t phys, uint64_t size, MmioRead rd, MmioWrite wr)
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    // Handles come from one counter shared with RegWindow, so mmio_unregister() serves both
    // without mixing them up.
    int h = g_next_region++;
    g_regions.push_back(std::make_unique<Region>(Region{h, phys, size, std::move(rd), std::move(wr), nullptr}));
    return h;
}

void mmio_unregister(int handle)
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    // The pointers must be cleared before the erase below destroys the Region. The mappings
    // themselves remain until iounmap() releases them.
    for (auto &m : g_iomaps)
        if (m.region && m.region->handle == handle)
            m.region = nullptr;  // later accesses are reported
    g_regions.erase(std::remove_if(g_regions.begin(), g_regions.end(),
                                   [&](const std::unique_ptr<Region> &r) { return r->handle == handle; }),
                    g_regions.end());
}

std::vector<IoremapCall> ioremap_calls()
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    return g_ioremap_calls;
}

// Holds size / 4 registers, all zero at first; a size of 10 gives two. The region refers to the
// state through plain and has no callbacks.
RegWindow::RegWindow(uint64_t phys, uint32_t size) : s_(new State)
{
    s_->phys = phys;
    s_->size = size;
    s_->regs.assign(size / 4, 0);
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    handle_ = g_next_region++;
    g_regions.push_back(std::make_unique<Region>(Region{handle_, phys, size, nullptr, nullptr, s_}));
}

RegWindow::~RegWindow()
{
    // Unregistering comes first: it detaches the mappings, so none can reach the state once it is
    // deleted.
    mmio_unregister(handle_);
    delete s_;
}

uint32_t RegWindow::get(uint32_t offset) const
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    // Offsets are rounded down to a register, so 4 to 7 all name the second one. Past the end the
    // result is 0.
    return offset / 4 < s_->regs.size() ? s_->regs[offset / 4] : 0;
}

// Changes a register without logging the write or calling the hook, which lets a hook update
// registers without triggering itself.
void RegWindow::set(uint32_t offset, uint32_t value)
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    if (offset / 4 < s_->regs.size())
        s_->regs[offset / 4] = value;
}

std::vector<std::pair<uint32_t, uint32_t>> RegWindow::writes() const
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    return s_->writes;
}

void RegWindow::clear_writes()
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    s_->writes.clear();
}

void RegWindow::set_write_hook(std::function<void(uint32_t offset, uint32_t value)> hook)
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    s_->on_write = std::move(hook);
}

int RegWindow::maps() const
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    return s_->maps;
}

bool RegWindow::mapped() const
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    return s_->live > 0;
}

// ------------------------------------------------------------------ module

int module_load()
{
    // The functions are called from a copy, because one that registers another while the lock was
    // held would deadlock. They run in registration order; the first nonzero result stops the loop
    // and is returned, and nothing already done is undone here.
    std::vector<int (*)(void)> fns;
    {
        std::lock_guard<std::mutex> g(g_mod_mu);
        fns = g_mod_init;
    }
    for (auto fn : fns) {
        int r = fn();
        if (r)
            return r;
    }
    return 0;
}

void module_unload()
{
    std::vector<void (*)(void)> fns;
    {
        std::lock_guard<std::mutex> g(g_mod_mu);
        fns = g_mod_exit;
    }
    for (auto fn : fns)
        fn();
}

std::vector<std::string> module_info(const std::string &key)
{
    std::lock_guard<std::mutex> g(g_mod_mu);
    std::vector<std::string> r;
    // A key may have several values; the multimap keeps equal keys in the order they were
    // inserted, so they come back as registered.
    auto range = g_mod_info.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        r.push_back(it->second);
    return r;
}

void random_seed(uint64_t seed)
{
    std::lock_guard<std::mutex> g(g_rand_mu);
    // The generator only shifts, xors and multiplies, so a state of 0 would yield 0 for ever. A
    // zero seed therefore selects the initial constant.
    g_rand_state = seed ? seed : 0x9e3779b97f4a7c15ull;
    detail::dma_seed(seed);
}

}  // namespace ksub

// ===================================================== the kernel's names
extern "C" {

struct module ksub_this_module;
volatile unsigned long jiffies = 0;

void ksub_module_info(const char *key, const char *value)
{
    std::lock_guard<std::mutex> g(g_mod_mu);
    g_mod_info.emplace(key, value);
}

void ksub_module_register_init(int (*fn)(void))
{
    std::lock_guard<std::mutex> g(g_mod_mu);
    g_mod_init.push_back(fn);
}

void ksub_module_register_exit(void (*fn)(void))
{
    std::lock_guard<std::mutex> g(g_mod_mu);
    g_mod_exit.push_back(fn);
}

// Records the failed condition and returns, so execution goes on; ksub_bug() is the one that ends
// the program.
void ksub_warn_on(const char *file, int line, const char *cond)
{
    fault(std::string("WARN_ON(") + cond + ") at " + file + ":" + std::to_string(line));
}

void ksub_bug(const char *file, int line, const char *what)
{
    std::fprintf(stderr, "kernel BUG at %s:%d: %s\n", file, line, what);
    std::abort();
}

// A real fence: ordering for the engine model's thread without making every
// barrier a synchronisation point that would hide races from ThreadSanitizer.
void ksub_barrier(void)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void ksub_barrier_dev(void)
{
    ksub::detail::device_barrier();
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Splits the level prefix off a printk format and moves the pointer past it: "\0013text" gives
// level 3 and "text". A prefix without a digit from 0 to 7 is also removed but counts as 4, the
// level of a format with no prefix.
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
    // Length of the whole formatted text, including a trailing newline that log_add() drops from
    // the stored line.
    return static_cast<int>(s.size());
}

// Returns the number of characters stored, not the length that was wanted. With size 8 and ten
// characters of text, seven and a terminator are written and 7 is returned. With size 0 the buffer
// is not touched.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    if (!size)
        return 0;
    std::string s = kvformat(fmt, args);
    size_t n = std::min(s.size(), size - 1);
    std::memcpy(buf, s.data(), n);
    buf[n] = 0;
    return static_cast<int>(n);
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int sysfs_emit(char *buf, const char *fmt, ...)
{
    // The call has no size argument: it relies on the buffer being one whole page, which starts on
    // a page boundary. Up to PAGE_SIZE - 1 characters are written.
    if (reinterpret_cast<uintptr_t>(buf) % PAGE_SIZE)
        fault("sysfs_emit: buffer is not a sysfs page");
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf, PAGE_SIZE, fmt, ap);
    va_end(ap);
    return n;
}

// Parses a whole string as one number, with at most one newline after it: "12\n" is accepted,
// while "", "12x" and "12\n\n" give -EINVAL. An unsigned result travels as the same bits in a long
// long, and the caller casts it back.
static int kstrto(const char *s, unsigned int base, long long *out, bool is_unsigned)
{
    char *end;
    // strtoll and strtoull set errno on overflow but do not clear it on success, so an old value
    // would look like an error.
    errno = 0;
    long long v = is_unsigned ? static_cast<long long>(std::strtoull(s, &end, static_cast<int>(base)))
                              : std::strtoll(s, &end, static_cast<int>(base));
    if (end == s)
        return -EINVAL;
    if (*end == '\n')
        end++;
    if (*end)
        return -EINVAL;
    if (errno)
        return -ERANGE;
    *out = v;
    return 0;
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
    long long v;
    int r = kstrto(s, base, &v, false);
    if (r)
        return r;
    if (v < INT32_MIN || v > INT32_MAX)
        return -ERANGE;
    *res = static_cast<int>(v);
    return 0;
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
    long long v;
    // strtoull accepts a minus sign and wraps the value around, so the sign has to be refused
    // here.
    if (*s == '-')
        return -EINVAL;
    int r = kstrto(s, base, &v, true);
    if (r)
        return r;
    // The cast restores the unsigned value. The largest 64-bit number arrives as -1 and would pass
    // a signed comparison.
    if (static_cast<unsigned long long>(v) > UINT32_MAX)
        return -ERANGE;
    *res = static_cast<unsigned int>(v);
    return 0;
}

int kstrtou32(const char *s, unsigned int base, u32 *res) { return kstrtouint(s, base, res); }

// ------------------------------------------------------------------ memory

void *kmalloc(size_t size, gfp_t flags)
{
    if (should_fail(Fail::Kmalloc))
        return nullptr;
    // A size of 0 still allocates one byte, so a null result means failure only. The other
    // allocators in this section end up here, so they share the planned failures and the kmalloc
    // counter.
    void *p = (flags & __GFP_ZERO) ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
    if (p)
        counters().kmalloc++;
    return p;
}

void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
    // Refuses a product that would wrap to a small size. With a 64-bit size_t, n = 2^61 and size =
    // 16 exceed the limit of 2^60 - 1. The test comes before kmalloc(), so it does not use up a
    // planned failure.
    if (size && n > SIZE_MAX / size)
        return nullptr;
    return kzalloc(n * size, flags);
}

void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    if (size && n > SIZE_MAX / size)
        return nullptr;
    return kmalloc(n * size, flags);
}

void kfree(const void *p)
{
    // Null must return before the counter is touched, or freeing nothing would hide a leak.
    if (!p)
        return;
    counters().kmalloc--;
    std::free(const_cast<void *>(p));
}

void *vmalloc(unsigned long size) { return kmalloc(size, GFP_KERNEL); }
void *vzalloc(unsigned long size) { return kzalloc(size, GFP_KERNEL); }
void vfree(const void *p) { kfree(p); }
void *kvzalloc(size_t size, gfp_t flags) { return kzalloc(size, flags); }
void kvfree(const void *p) { kfree(p); }

// Cache that keeps no free objects: each allocation goes through kmalloc() and each free through
// kfree(). It adds only the constructor and a count of live objects.
struct kmem_cache {
    std::string name;
    unsigned int size;
    void (*ctor)(void *);
    std::atomic<long> alive{0};
};

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                                     unsigned long flags, void (*ctor)(void *))
{
    (void)align;
    (void)flags;
    auto *c = new kmem_cache;
    c->name = name ? name : "";
    c->size = size;
    c->ctor = ctor;
    return c;
}

void kmem_cache_destroy(struct kmem_cache *c)
{
    if (!c)
        return;
    // Objects still alive are reported, but the cache is deleted all the same, so they can no
    // longer be returned through it.
    if (c->alive)
        fault("kmem_cache_destroy(" + c->name + ") with objects alive");
    delete c;
}

void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags)
{
    void *p = kmalloc(c->size, flags);
    if (p) {
        c->alive++;
        // Runs on every allocation, because a freed object goes back to the heap and its
        // constructed state is gone. With __GFP_ZERO the memory is zeroed before the constructor
        // sees it.
        if (c->ctor)
            c->ctor(p);
    }
    return p;
}

void *kmem_cache_zalloc(struct kmem_cache *c, gfp_t flags)
{
    return kmem_cache_alloc(c, flags | __GFP_ZERO);
}

void kmem_cache_free(struct kmem_cache *c, void *p)
{
    if (!p)
        return;
    c->alive--;
    kfree(p);
}

void *page_address(const struct page *page) { return page->ksub_addr; }

void get_page(struct page *page) { page->ksub_refs++; }

void put_page(struct page *page)
{
    // The last reference frees both the memory and the page record, so neither may be used after a
    // put that could be the last.
    if (--page->ksub_refs == 0) {
        std::free(page->ksub_addr);
        delete page;
        counters().pages--;
    }
}

// ------------------------------------------------------------------- locks

void ksub_spin_lock_init(spinlock_t *l, const char *name)
{
    l->ksub_locked = 0;
    l->ksub_owner = 0;
    l->ksub_name = name;
    // Marks the lock as initialised. Every lock operation that takes it checks this value first,
    // so a lock in zeroed memory is caught as well.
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

// Called before the second lock is taken, so the pair is on record even if taking it deadlocks.
// The pair reads "name of the lock taken last -> name of the new one", with ? for a missing name.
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
        // A failed exchange stores the value it found, 1, in expected. Without putting 0 back, the
        // next try would compare 1 with 1 and take a lock that is still held.
        expected = 0;
        // Relaxed order is enough: only the owning thread writes its own number, and it always
        // sees its own last write. Finding it here means this thread would wait for itself.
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

[[gnu::noinline, gnu::cold]] void irq_restored_out_of_order(unsigned long flags)
{
    fault("interrupt state restored out of order");
    // Goes on with the depth the caller asked for, so one mistake gives one report rather than
    // another at each enclosing restore.
    t_irq_depth = static_cast<int>(flags);
}

inline int my_thread_number()
{
    // Keeps the usual case to one thread-local read; the call is needed only the first time in
    // each thread.
    int me = t_thread_number;
    return me ? me : thread_number();
}

inline void spin_lock_fast(spinlock_t *l)
{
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
    // Written only once the lock is held and used for the recursion and unlock checks. The
    // exchange on ksub_locked provides the exclusion.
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
    // The owner is cleared before the lock is released. In the other order, this store could wipe
    // out the number of a thread that has just taken the lock.
    __atomic_store_n(&l->ksub_owner, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&l->ksub_locked, 0, __ATOMIC_RELEASE);
    if (--t_locks_held == 0)
        t_lock_name = nullptr;
}

// Ends an interrupts-off section; flags is the depth from before it. Two nested saves return 0 and
// 1 and leave the depth at 2; restoring 1 and then 0 matches each time, while restoring 0 first
// finds a depth of 1 and is reported.
inline void irq_restore_fast(unsigned long flags)
{
    t_irq_depth--;
    if (__builtin_expect(static_cast<unsigned long>(t_irq_depth) != flags, 0))
        irq_restored_out_of_order(flags);
    // Interrupts come before tasklets, since their handlers often schedule some. Both run only
    // when the outermost section ends.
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
    // Interrupts go off before the lock is taken, so a raise on this thread while it holds the
    // lock is put off and the handler cannot spin on it.
    unsigned long f = static_cast<unsigned long>(t_irq_depth++);
    spin_lock_fast(l);
    return f;
}

void ksub_spin_unlock_irqrestore(spinlock_t *l, unsigned long flags)
{
    // The lock has to go first: the restore may run handlers that take it, and tasklets run only
    // when no lock is held.
    spin_unlock_fast(l);
    irq_restore_fast(flags);
}

bool ksub_in_irq(void) { return t_in_handler > 0; }

// -------------------------------------------------------------- interrupts

// A shared line may fire for another device at any moment; like the kernel
// with CONFIG_DEBUG_SHIRQ, call a shared handler once when it is requested
// and once when it is freed, with interrupts disabled.
static void shirq_debug_call(unsigned int irq, irq_handler_t handler, void *dev_id)
{
    // Makes the handler see the same context as in run_line(): ksub_in_irq() is true, and a raise
    // on this thread is put off instead of nesting.
    t_irq_depth++;
    t_in_handler++;
    handler(static_cast<int>(irq), dev_id);
    t_in_handler--;
    t_irq_depth--;
}

// Checks a request in a fixed order: planned failure -ENOMEM, bad arguments -EINVAL, occupied line
// -EBUSY. Nothing is changed before the last check has passed, so a failed request needs no
// cleanup.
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
    // On a shared line the cookie is what tells the handlers apart when one is freed, so it cannot
    // be null.
    if ((flags & IRQF_SHARED) && !dev_id)
        return -EINVAL;
    if (thread_fn)
        fault("threaded interrupt handler requested: the stand-in runs hard handlers only");
    {
        std::lock_guard<std::mutex> g(g_irq_mu);
        Line &l = g_lines[i];
        // Looking at the first handler is enough: a second one is admitted only if both are
        // shared, so a line with several holds only shared ones.
        if (l.nhandlers > 0 && (!(flags & IRQF_SHARED) || !(l.handlers[0].flags & IRQF_SHARED)))
            return -EBUSY;
        if (l.nhandlers >= kMaxHandlers)
            return -EBUSY;
        Handler &h = l.handlers[l.nhandlers++];
        h.fn = handler;
        h.cookie = dev_id;
        h.flags = flags;
        h.name = name ? name : "";
        h.threaded = thread_fn != nullptr;
        counters().irqs++;
    }
    // Called after the lock is released and with the handler already on the line, so the caller's
    // data must be ready before it requests a shared interrupt.
    if ((flags & IRQF_SHARED) && handler && g_shirq_debug)
        shirq_debug_call(irq, handler, dev_id);
    return 0;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char *name, void *dev_id)
{
    return request_irq_common(irq, handler, thread_fn, flags, name, dev_id);
}

// Takes the handler with this cookie off the line, then waits until the line is idle, so that on
// return no other thread still runs it from a copy. An invalid number or an unknown cookie is
// reported and gives null.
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
    // Copied because the entry is overwritten by the shift below, while the flags and function are
    // needed for the final call. Shifting keeps the order of the remaining handlers.
    Handler gone = l.handlers[at];
    for (int k = at; k + 1 < l.nhandlers; k++)
        l.handlers[k] = l.handlers[k + 1];
    l.handlers[--l.nhandlers] = Handler{};
    counters().irqs--;
    // A handler that waited for its own line would never finish, so inside one the wait is left
    // out. Waiting releases g_irq_mu, which run_line() needs to clear running.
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
    // The key combines the number and the cookie, because either alone may occur in several
    // requests. devm_free_irq() must build it in the same way to find the entry.
    devres_add(dev, "irq", reinterpret_cast<const void *>(static_cast<uintptr_t>(irq) ^
                                                          reinterpret_cast<uintptr_t>(dev_id)),
               [irq, dev_id] { free_irq(irq, dev_id); });
    return 0;
}

void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id)
{
    if (!devres_remove(dev, "irq",
                       reinterpret_cast<const void *>(static_cast<uintptr_t>(irq) ^
                                                      reinterpret_cast<uintptr_t>(dev_id)),
                       false))
        fault("devm_free_irq of an interrupt not requested through devm");
    free_irq(irq, dev_id);
}

void disable_irq(unsigned int irq)
{
    std::unique_lock<std::mutex> g(g_irq_mu);
    Line &l = g_lines[irq % kMaxIrq];
    // Counts nested calls; each needs its own enable_irq(). The count goes up before the wait, so
    // the running thread makes no further pass for a raise that is still pending.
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
        // Only the call that brings the count to 0 delivers, and raises made meanwhile become one
        // delivery. An enable without a matching disable leaves the count at 0.
        if (l.disabled > 0 && --l.disabled == 0 && l.pending) {
            l.pending = false;
            deliver = true;
        }
    }
    // Done outside the block because irq_raise() takes g_irq_mu itself. It either runs the
    // handlers or marks the line pending again.
    if (deliver)
        ksub::irq_raise(static_cast<int>(irq));
}

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
    t->state = 0;
    t->func = func;
    t->data = data;
}

void tasklet_schedule(struct tasklet_struct *t)
{
    // Setting the bit and testing its old value in one step lets only one caller queue the
    // tasklet. Scheduling it again before it starts has no further effect.
    if (__atomic_fetch_or(&t->state, kTaskletSched, __ATOMIC_ACQ_REL) & kTaskletSched)
        return;
    t_soft.push_back(t);
    t_nsoft++;
    // Runs at once only in plain process context. Otherwise the tasklet stays in this thread's
    // queue until run_softirqs_here() is next called on it.
    if (t_irq_depth == 0 && !t_in_handler && !t_locks_held)
        run_softirqs_here();
}

void tasklet_kill(struct tasklet_struct *t)
{
    if (t_in_handler || t_in_softirq)
        fault("tasklet_kill in interrupt context");
    // Waits until the tasklet is neither queued nor running. If it sits in this thread's own queue
    // nobody else will run it, so it is run from here; otherwise the thread that has it needs time
    // to finish.
    while (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) & (kTaskletSched | kTaskletRun)) {
        if (std::find(t_soft.begin(), t_soft.end(), t) != t_soft.end() && !t_locks_held && !t_irq_depth)
            run_softirqs_here();
        else
            std::this_thread::yield();
    }
}

bool ksub_in_softirq(void) { return t_in_softirq; }

void synchronize_irq(unsigned int irq)
{
    std::unique_lock<std::mutex> g(g_irq_mu);
    Line &l = g_lines[irq % kMaxIrq];
    if (!t_in_handler)
        g_irq_cv.wait(g, [&] { return !l.running; });
}

// --------------------------------------------------------------- registers

static bool find_iomap(const volatile void *addr, unsigned width, const Region **out_region,
                       uint32_t *off, RegWindow::State **plain)
{
    const char *a = const_cast<const char *>(static_cast<const volatile char *>(addr));
    for (auto &m : g_iomaps) {
        if (a >= m.cpu && a < m.cpu + m.size) {
            uint64_t o = static_cast<uint64_t>(a - m.cpu);
            // The access must fit and be aligned. In a 16-byte mapping a 4-byte access at 12 is
            // fine, at 16 it is outside, and at 6 it is misaligned.
            if (o + width > m.size || (o % width))
                return false;
            if (!m.region)
                return false;
            *out_region = m.region;
            *off = static_cast<uint32_t>(m.offset + o);
            *plain = m.region->plain;
            return true;
        }
    }
    return false;
}

u32 ksub_readl(const volatile void __iomem *addr)
{
    const Region *r;
    uint32_t off;
    RegWindow::State *plain;
    std::unique_lock<SpinMutex> g(g_mmio_mu);
    if (!find_iomap(addr, 4, &r, &off, &plain)) {
        g.unlock();
        fault("readl of an address outside any mapped register window");
        // All bits set, as a read commonly returns on a bus where no device answers.
        return 0xffffffff;
    }
    if (plain) {
        u32 v = off / 4 < plain->regs.size() ? plain->regs[off / 4] : 0;
        return v;
    }
    // The callback runs unlocked so that it may use the register functions itself. The region has
    // to stay registered until the callback returns.
    g.unlock();
    u32 v = r->rd ? r->rd(off) : 0;
    ksub_barrier();
    return v;
}

void ksub_writel(u32 val, volatile void __iomem *addr)
{
    // Makes earlier memory writes, such as descriptors, visible before the device sees the
    // register write that points it to them. The relaxed form leaves this to the caller.
    ksub_barrier_dev();
    ksub_writel_relaxed(val, addr);
}

void ksub_writel_relaxed(u32 val, volatile void __iomem *addr)
{
    const Region *r;
    uint32_t off;
    RegWindow::State *plain;
    std::unique_lock<SpinMutex> g(g_mmio_mu);
    if (!find_iomap(addr, 4, &r, &off, &plain)) {
        g.unlock();
        fault("writel of an address outside any mapped register window");
        return;
    }
    if (plain) {
        if (off / 4 < plain->regs.size())
            plain->regs[off / 4] = val;
        // Logged even when the offset is past the last register and nothing was stored.
        plain->writes.emplace_back(off, val);
        // Copied under the lock, so replacing the hook meanwhile does no harm, and called after
        // the unlock, so it can use get() and set(), which take the same lock.
        auto hook = plain->on_write;
        g.unlock();
        if (hook)
            hook(off, val);
        return;
    }
    g.unlock();
    if (r->wr)
        r->wr(off, val);
}

u16 ksub_readw(const volatile void __iomem *addr)
{
    (void)addr;
    fault("16-bit register read: the engine has 32-bit registers only");
    return 0xffff;
}

void ksub_writew(u16 val, volatile void __iomem *addr)
{
    (void)val;
    (void)addr;
    fault("16-bit register write: the engine has 32-bit registers only");
}

u8 ksub_readb(const volatile void __iomem *addr)
{
    (void)addr;
    fault("8-bit register read: the engine has 32-bit registers only");
    return 0xff;
}

void ksub_writeb(u8 val, volatile void __iomem *addr)
{
    (void)val;
    (void)addr;
    fault("8-bit register write: the engine has 32-bit registers only");
}

void __iomem *ioremap(phys_addr_t phys, size_t size)
{
    bool fail_now = should_fail(Fail::Ioremap);
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    Region *hit = nullptr;
    if (!fail_now && size) {
        // The whole range must lie in one region. For a region at 0x1000 of size 0x400, a request
        // for 0x100 bytes at 0x1100 ends at 0x1200 and fits; its mapping gets offset 0x100. If
        // several regions match, the one registered last is used.
        for (auto &r : g_regions)
            if (phys >= r->phys && phys + size <= r->phys + r->size)
                hit = r.get();
    }
    // Every attempt is recorded, including planned failures and ranges no region covers, with the
    // outcome in the last field.
    g_ioremap_calls.push_back(IoremapCall{phys, size, hit != nullptr});
    if (!hit)
        return nullptr;
    char *cpu = static_cast<char *>(std::malloc(size));
    g_iomaps.push_back(IoMapping{cpu, size, hit, phys - hit->phys});
    if (hit->plain) {
        hit->plain->maps++;
        hit->plain->live++;
    }
    counters().ioremaps++;
    return cpu;
}

void iounmap(volatile void __iomem *addr)
{
    char *a = const_cast<char *>(static_cast<volatile char *>(addr));
    std::unique_lock<SpinMutex> g(g_mmio_mu);
    for (auto it = g_iomaps.begin(); it != g_iomaps.end(); ++it) {
        // Only the exact address returned by ioremap() matches; one inside the mapping is reported
        // as not mapped.
        if (it->cpu == a) {
            // The region is null once it has been unregistered. The window's state may be deleted
            // by then, so its live count must not be touched.
            if (it->region && it->region->plain)
                it->region->plain->live--;
            std::free(it->cpu);
            g_iomaps.erase(it);
            counters().ioremaps--;
            return;
        }
    }
    g.unlock();
    fault("iounmap of an address that is not mapped");
}

void __iomem *devm_ioremap(struct device *dev, resource_size_t phys, resource_size_t size)
{
    void __iomem *p = ioremap(phys, size);
    // Registered only on success, so the device's release unmaps exactly what was mapped.
    if (p)
        devres_add(dev, "ioremap", p, [p] { iounmap(p); });
    return p;
}

// -------------------------------------------------------------------- time

void udelay(unsigned long us) { (void)us; }
// Busy-wait delays return at once and, unlike the sleeping ones, do not end a DMA run, since they
// give up no processor time.
void ndelay(unsigned long ns) { (void)ns; }
void mdelay(unsigned long ms) { (void)ms; }
void msleep(unsigned int ms)
{
    (void)ms;
    // Sleeping is a scheduling point, so the run of DMA calls counted by note_dma_op() starts
    // again from 0.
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
// A jiffy counts as 10000000 nanoseconds, so jiffies = 3 gives 30000000. The clock stands still
// while jiffies does.
ktime_t ktime_get(void) { return static_cast<ktime_t>(jiffies) * 10000000; }

// ------------------------------------------------------------------ random

void get_random_bytes(void *buf, size_t len)
{
    // Held for the whole buffer, so its bytes are consecutive outputs of the generator. The same
    // seed and the same order of calls give the same bytes.
    std::lock_guard<std::mutex> g(g_rand_mu);
    auto *b = static_cast<unsigned char *>(buf);
    for (size_t i = 0; i < len; i++) {
        g_rand_state ^= g_rand_state >> 12;
        g_rand_state ^= g_rand_state << 25;
        g_rand_state ^= g_rand_state >> 27;
        // The state advances once per byte, and the byte is the top eight bits of the product.
        b[i] = static_cast<unsigned char>((g_rand_state * 0x2545f4914f6cdd1dull) >> 56);
    }
}

u32 get_random_u32(void)
{
    u32 v;
    get_random_bytes(&v, sizeof v);
    return v;
}

}  // extern "C"

// Clears the records, plans and statistics kept here. Requested interrupts, registered regions,
// existing mappings and the module record are not touched by this function's own statements.
void ksub::reset()
{
    log_clear();
    faults_clear();
    fail_clear();
    // Needed besides fail_clear(), which leaves the totals reported by calls() as they are.
    for (auto &f : g_fail)
        f.calls = 0;
    g_lock_nesting = 0;
    g_dma_run_epoch++;
    g_dma_run_max = 0;
    {
        std::lock_guard<std::mutex> g(g_nest_mu);
        g_nest_pairs.clear();
    }
    {
        std::lock_guard<SpinMutex> g(g_mmio_mu);
        g_ioremap_calls.clear();
    }
    net_reset();
    dma_model_reset(0);
}
