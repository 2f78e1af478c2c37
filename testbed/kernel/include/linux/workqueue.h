/*
 * Part of the kernel stand-in: work items on the system workqueue.  They run
 * in process context on a worker thread of the stand-in (see
 * src/workqueue.cpp), as the kernel's kworker threads run them: they may
 * sleep, take the configuration lock and meet interrupts on other threads.
 */
#ifndef KSUB_LINUX_WORKQUEUE_H
#define KSUB_LINUX_WORKQUEUE_H

#include <ksub/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

struct work_struct {
	unsigned long state;	/* the stand-in's: pending, running, canceling */
	work_func_t func;
};

void ksub_init_work(struct work_struct *work, work_func_t func);
#define INIT_WORK(work, fn) ksub_init_work((work), (fn))
/* true when queued, false when it was pending already (or being canceled). */
bool schedule_work(struct work_struct *work);
/* true when it was pending; waits for a run in progress.  Process context. */
bool cancel_work_sync(struct work_struct *work);
/* true when it had to wait for a pending or running work.  Process context. */
bool flush_work(struct work_struct *work);

#ifdef __cplusplus
}
#endif

#endif /* KSUB_LINUX_WORKQUEUE_H */
