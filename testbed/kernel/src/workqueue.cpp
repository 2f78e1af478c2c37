// Kernel stand-in: the system workqueue.  One worker thread runs queued work
// items in order, in process context (interrupts enabled, no lock held, free
// to sleep), as the kernel's kworker threads do; a work item never runs twice
// at once, and one that is queued while it runs runs again afterwards.
#include "internal.h"

#include <set>

#include <linux/workqueue.h>

using namespace ksub;
using namespace ksub::detail;

namespace {

constexpr unsigned long kPending = 1;

struct Workqueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<work_struct *> queue;
    work_struct *running = nullptr;
    std::thread::id worker_id;
    std::set<work_struct *> canceling;
    bool started = false;
    long runs = 0;

    void loop()
    {
        std::unique_lock<std::mutex> g(mu);
        for (;;) {
            cv.wait(g, [&] { return !queue.empty(); });
            work_struct *w = queue.front();
            queue.pop_front();
            w->state &= ~kPending;
            running = w;
            work_func_t fn = w->func;
            g.unlock();
            fn(w);
            g.lock();
            running = nullptr;
            runs++;
            cv.notify_all();
        }
    }

    void start_locked()
    {
        if (started)
            return;
        started = true;
        // Lives as long as the process: work may be queued until its end.
        std::thread t([this] { loop(); });
        worker_id = t.get_id();
        t.detach();
    }

    bool on_worker() const { return std::this_thread::get_id() == worker_id; }
};

// Never destroyed: the worker thread may still wait on it at exit.
Workqueue &wq()
{
    static Workqueue *w = new Workqueue;
    return *w;
}

bool removed_locked(Workqueue &q, work_struct *w)
{
    auto it = std::find(q.queue.begin(), q.queue.end(), w);
    if (it == q.queue.end())
        return false;
    q.queue.erase(it);
    w->state &= ~kPending;
    return true;
}

}  // namespace

namespace ksub {

bool work_flush_all(int timeout_ms)
{
    Workqueue &q = wq();
    std::unique_lock<std::mutex> g(q.mu);
    if (q.on_worker()) {
        fault("work_flush_all from a work item");
        return false;
    }
    return q.cv.wait_for(g, std::chrono::milliseconds(timeout_ms),
                         [&] { return q.queue.empty() && !q.running; });
}

long work_runs()
{
    Workqueue &q = wq();
    std::lock_guard<std::mutex> g(q.mu);
    return q.runs;
}

namespace detail {

void work_check_freed(const void *mem, size_t size)
{
    const char *lo = static_cast<const char *>(mem);
    const char *hi = lo + size;
    auto inside = [&](const work_struct *w) {
        const char *p = reinterpret_cast<const char *>(w);
        return p >= lo && p < hi;
    };
    Workqueue &q = wq();
    std::lock_guard<std::mutex> g(q.mu);
    for (auto *w : q.queue)
        if (inside(w))
            fault("memory freed with a work item in it still queued");
    if (q.running && inside(q.running))
        fault("memory freed with a work item in it still running");
}

}  // namespace detail
}  // namespace ksub

extern "C" {

void ksub_init_work(struct work_struct *work, work_func_t func)
{
    work->state = 0;
    work->func = func;
}

bool schedule_work(struct work_struct *work)
{
    Workqueue &q = wq();
    std::lock_guard<std::mutex> g(q.mu);
    if (!work->func) {
        fault("schedule_work of a work item never initialised");
        return false;
    }
    if ((work->state & kPending) || q.canceling.count(work))
        return false;
    work->state |= kPending;
    q.queue.push_back(work);
    q.start_locked();
    q.cv.notify_all();
    return true;
}

bool cancel_work_sync(struct work_struct *work)
{
    // It sleeps: not from interrupt context, nor with a spin lock held.
    ksub_cond_resched();
    Workqueue &q = wq();
    std::unique_lock<std::mutex> g(q.mu);
    if (q.on_worker() && q.running == work) {
        fault("cancel_work_sync of the work item that is running it");
        return false;
    }
    q.canceling.insert(work);
    bool was = removed_locked(q, work);
    q.cv.wait(g, [&] { return q.running != work; });
    // A run that queued it again meanwhile was refused; nothing is left.
    was = removed_locked(q, work) || was;
    q.canceling.erase(work);
    return was;
}

bool flush_work(struct work_struct *work)
{
    ksub_cond_resched();
    Workqueue &q = wq();
    std::unique_lock<std::mutex> g(q.mu);
    if (q.on_worker() && q.running == work) {
        fault("flush_work of the work item that is running it");
        return false;
    }
    if (!(work->state & kPending) && q.running != work)
        return false;
    q.cv.wait(g, [&] { return !(work->state & kPending) && q.running != work; });
    return true;
}

}  // extern "C"
