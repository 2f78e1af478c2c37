#include "settle_wait.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {

constexpr long long kNsPerS = 1000000000;
// Added to the latency estimate so that a wake-up a little later than usual
// still lands before the deadline.
constexpr long long kPadNs = 15000;

long long monotonicNs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * kNsPerS + t.tv_nsec;
}

struct timespec toTimespec(long long ns)
{
    struct timespec t;
    t.tv_sec = static_cast<time_t>(ns / kNsPerS);
    t.tv_nsec = static_cast<long>(ns % kNsPerS);
    return t;
}

} // namespace

std::chrono::nanoseconds SettleWait::margin() const
{
    return std::chrono::nanoseconds(std::min(lateNs + kPadNs, static_cast<long long>(kMaxMargin.count())));
}

void SettleWait::operator()(std::chrono::nanoseconds length)
{
    const long long deadline = monotonicNs() + length.count();
    const long long early = margin().count();
    if (length.count() > early) {
        const long long wakeNs = deadline - early;
        const struct timespec wake = toTimespec(wakeNs);
        // An absolute wake-up time: a sleep cut short by a signal simply
        // goes back to sleep until the same moment.
        int rc;
        do
            rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
        while (rc == EINTR);
        if (rc == 0) {
            const long long late = std::max(0LL, monotonicNs() - wakeNs);
            lateNs += (late - lateNs) / 8;
        }
    }
    // The rest, and all of it should the sleep have failed.
    while (monotonicNs() < deadline) {
    }
}
