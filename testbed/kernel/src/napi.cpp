// Kernel stand-in: NAPI contexts.  The kernel's state bits and their
// transitions (net/core/dev.c): SCHED is held while a poll is scheduled or
// running and while the context is disabled; MISSED says napi_schedule came
// meanwhile, so that napi_complete_done schedules the poll again instead of
// completing; DISABLE keeps napi_schedule from taking SCHED.  The receive
// softirq's pass is a tasklet of the context's own: it runs where the
// stand-in runs tasklets (the end of the outermost interrupt, or at once in
// process context), never twice at once, and polls again while a poll uses
// its whole weight, as net_rx_action does.
#include "internal.h"
#include "context.h"

#include <thread>

using namespace ksub;
using namespace ksub::detail;

namespace {

constexpr unsigned long kSched = 1, kMissed = 2, kDisable = 4;

unsigned long load(const napi_struct *n) { return __atomic_load_n(&n->state, __ATOMIC_ACQUIRE); }

bool cas(napi_struct *n, unsigned long &old, unsigned long val)
{
    return __atomic_compare_exchange_n(&n->state, &old, val, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void napi_run(unsigned long data)
{
    auto *n = reinterpret_cast<napi_struct *>(data);
    int work = n->poll(n, n->weight);
    if (work > n->weight)
        fault("NAPI poll returned " + std::to_string(work) + ", more than its budget " +
              std::to_string(n->weight));
    // The whole budget used: the context stays scheduled and is polled again.
    if (work >= n->weight && (load(n) & kSched))
        tasklet_schedule(&n->ksub_run);
}

}  // namespace

extern "C" {

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 1, 0)
void netif_napi_add_weight(struct net_device *dev, struct napi_struct *napi,
                           int (*poll)(struct napi_struct *, int), int weight)
#else
void netif_napi_add(struct net_device *dev, struct napi_struct *napi,
                    int (*poll)(struct napi_struct *, int), int weight)
#endif
{
    if (napi->ksub_added && napi->dev)
        fault("netif_napi_add of a NAPI context already added");
    napi->state = kSched;  // disabled until napi_enable
    napi->weight = weight;
    napi->poll = poll;
    napi->dev = dev;
    napi->ksub_added = true;
    tasklet_init(&napi->ksub_run, napi_run, reinterpret_cast<unsigned long>(napi));
}

void netif_napi_del(struct napi_struct *napi)
{
    if (!napi->ksub_added)
        return;
    // A poll still queued would run on freed memory.
    tasklet_kill(&napi->ksub_run);
    napi->ksub_added = false;
}

void napi_enable(struct napi_struct *napi)
{
    if (!napi->ksub_added)
        fault("napi_enable of a NAPI context never added");
    if (!(load(napi) & kSched))
        fault("napi_enable of a NAPI context that is enabled");
    __atomic_store_n(&napi->state, 0, __ATOMIC_RELEASE);
}

void napi_disable(struct napi_struct *napi)
{
    if (t_in_handler || t_in_softirq || t_locks_held || t_irq_depth)
        fault("napi_disable in atomic context");
    __atomic_fetch_or(&napi->state, kDisable, __ATOMIC_ACQ_REL);
    // Waits for a scheduled or running poll, then holds SCHED itself.
    for (;;) {
        unsigned long s = load(napi);
        if (!(s & kSched) && cas(napi, s, s | kSched))
            break;
        tasklet_kill(&napi->ksub_run);  // runs it here if it waits on this thread
        std::this_thread::yield();
    }
    __atomic_fetch_and(&napi->state, ~kDisable, __ATOMIC_ACQ_REL);
}

bool napi_schedule_prep(struct napi_struct *napi)
{
    unsigned long s = load(napi);
    for (;;) {
        if (s & kDisable)
            return false;
        unsigned long v = s | kSched;
        if (s & kSched)
            v |= kMissed;
        if (cas(napi, s, v))
            return !(s & kSched);
    }
}

void __napi_schedule(struct napi_struct *napi)
{
    if (!napi->ksub_added)
        fault("napi_schedule of a NAPI context never added");
    tasklet_schedule(&napi->ksub_run);
}

bool napi_complete_done(struct napi_struct *napi, int work_done)
{
    (void)work_done;
    unsigned long s = load(napi);
    for (;;) {
        if (!(s & kSched)) {
            fault("napi_complete_done of a NAPI context that is not scheduled");
            return false;
        }
        // napi_schedule came during the poll: poll again.
        unsigned long v = (s & kMissed) ? (s & ~kMissed) : (s & ~kSched);
        if (cas(napi, s, v))
            break;
    }
    if (s & kMissed) {
        tasklet_schedule(&napi->ksub_run);
        return false;
    }
    return true;
}

}  // extern "C"
