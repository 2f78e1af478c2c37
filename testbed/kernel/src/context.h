// Per-thread execution context of the kernel stand-in: interrupt and handler
// depth, locks held, interrupts and tasklets waiting for the end of an
// interrupt, and the DMA run since the last scheduling point.  The spin locks,
// the interrupt lines, the tasklets and the scheduling points all read and
// write it, the locks on every frame.
//
// Plain __thread (trivially initialised): no thread_local wrapper call.  The
// stand-in is a static library linked into programs only, so the linker puts
// these in the program's own thread-local block, and local-exec reaches them
// in one instruction from every file, as if they were the file's own.  (A
// shared object built with the stand-in fails to link rather than going slow.)
#pragma once

#define KSUB_CONTEXT __thread __attribute__((tls_model("local-exec")))

namespace ksub {
namespace detail {

extern KSUB_CONTEXT int t_thread_number;
extern KSUB_CONTEXT int t_irq_depth;
extern KSUB_CONTEXT int t_in_handler;
extern KSUB_CONTEXT int t_locks_held;
extern KSUB_CONTEXT const char *t_lock_name;
// Streaming map and unmap calls this thread made in process context since its
// last scheduling point.
extern KSUB_CONTEXT long t_dma_run;
extern KSUB_CONTEXT int t_npending;  // interrupts raised in an interrupt, cheap to test on every restore
extern KSUB_CONTEXT int t_nsoft;     // tasklets scheduled on this thread and not yet run
extern KSUB_CONTEXT bool t_in_softirq;
// Frames netif_rx() queued on this thread (this CPU's backlog) that the
// receive softirq has not taken yet: it takes them at the end of the
// outermost interrupt and after each tasklet.
extern KSUB_CONTEXT int t_rx_backlog;

// Out of line: only an interrupt raised with interrupts disabled, or a
// tasklet scheduled, needs them when interrupts come back on.
void deliver_pending_here();
void run_softirqs_here();

}  // namespace detail
}  // namespace ksub
