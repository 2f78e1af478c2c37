#pragma once
// A stream of SIGALRM every few microseconds, installed without SA_RESTART so
// that every sleep it lands in comes back early with EINTR. Counts the
// signals; puts the previous handler back and stops the timer on leaving.
#include <signal.h>
#include <sys/time.h>

#include <atomic>

class AlarmStorm {
public:
    explicit AlarmStorm(long everyMicroseconds)
    {
        count() = 0;
        struct sigaction sa = {};
        sa.sa_handler = [](int) { count()++; };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        installed = sigaction(SIGALRM, &sa, &old) == 0;
        struct itimerval every = {{0, everyMicroseconds}, {0, everyMicroseconds}};
        running = installed && setitimer(ITIMER_REAL, &every, nullptr) == 0;
    }
    ~AlarmStorm()
    {
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        if (installed)
            sigaction(SIGALRM, &old, nullptr);
    }
    AlarmStorm(const AlarmStorm &) = delete;
    AlarmStorm &operator=(const AlarmStorm &) = delete;

    bool ok() const { return running; }
    int signals() const { return count().load(); }

private:
    static std::atomic<int> &count()
    {
        static std::atomic<int> n{0};
        return n;
    }
    struct sigaction old = {};
    bool installed = false;
    bool running = false;
};
