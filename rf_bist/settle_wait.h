#pragma once
// The radio's settling wait, served in full and with little overshoot.
//
// A plain sleep of 1 ms wakes up late by the kernel's timer latency (tens of
// microseconds, more on a busy system), and a sweep pays that at every
// point. SettleWait sleeps until shortly before the deadline and spins on the
// monotonic clock for the rest. How early it wakes follows the latency it
// has seen, so the spin stays short; it is never longer than kMaxMargin.

#include <chrono>

class SettleWait {
public:
    static constexpr std::chrono::nanoseconds kMaxMargin{200000};

    // Returns no earlier than `length` after the call, whatever signals
    // arrive meanwhile.
    void operator()(std::chrono::nanoseconds length);

    // How long before the deadline the next wait wakes up to spin.
    std::chrono::nanoseconds margin() const;

private:
    long long lateNs = 50000; // running estimate of the wake-up latency
};
