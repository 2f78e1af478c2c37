// Kernel stand-in: reset() of everything a test may have left behind.
#include "internal.h"

using namespace ksub;
using namespace ksub::detail;

void ksub::reset()
{
    log_clear();
    faults_clear();
    fail_clear();
    for (auto &f : g_fail)
        f.calls = 0;
    lock_reset();
    dma_run_reset();
    mmio_reset();
    net_reset();
    dma_model_reset(0);
    ratelimit_reset();
}
