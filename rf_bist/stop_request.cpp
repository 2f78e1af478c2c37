// Stopping a run from outside: the signal handler only raises the flag that
// the sweep checks at every measurement point.

#include "stop_request.h"

#include <signal.h>

volatile std::sig_atomic_t zarn_bist_stop_signal = 0;

namespace {

extern "C" void onStopSignal(int sig)
{
    zarn_bist_stop_signal = sig;
}

} // namespace

void installStopHandlers()
{
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
}
