// Stopping a self-test run from outside (Ctrl-C, a test station's timeout):
// the signal only raises a flag, and the sweep ends at the next measurement
// point by throwing, so the sweeper's destructor still puts the radio's gains
// back and releases it.
#pragma once

#include <csignal>
#include <stdexcept>
#include <string>

// The number of the signal that asked the run to stop, 0 while none has.
extern volatile std::sig_atomic_t zarn_bist_stop_signal;

// Installs the handler for SIGINT, SIGTERM and SIGHUP.
void installStopHandlers();

class BistInterrupted : public std::runtime_error {
public:
    explicit BistInterrupted(int sig)
        : std::runtime_error("interrupted by signal " + std::to_string(sig)), signal_(sig)
    {
    }
    int signal() const { return signal_; }

private:
    int signal_;
};
