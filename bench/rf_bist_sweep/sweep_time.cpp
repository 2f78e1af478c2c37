// Times the self-test's sweep itself on the simulated radio: the sweeper is
// built and the radio opened as zarn_rf_bist does, then sweepRf() runs every
// point of the configuration and is timed on its own. Prints, on stdout, the
// median over the runs of the sweep's wall time and of the whole
// open-sweep-restore sequence, each against the 1 ms waits the points must
// make, and the peak resident memory of the process (the sweep's own
// lines go to stderr as usual).
//
//   sweep_time CONFIG POINTS [RUNS]
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "rf_sweeper.h"

extern "C" {
int zarn_dbg = 2; // the programs' default level
}

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CONFIG POINTS [RUNS]\n", argv[0]);
        return 2;
    }
    const char *conf = argv[1];
    const double waitsMs = std::atof(argv[2]);
    const int runs = argc > 3 ? std::atoi(argv[3]) : 15;
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); // as the programs do

    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::vector<double> sweep, whole;
    for (int i = 0; i <= runs; i++) {
        const auto t0 = Clock::now();
        int status;
        Clock::duration swept;
        {
            SweeperOptions options;
            options.confFile = conf;
            RfSweeper sweeper(std::move(options));
            const auto t1 = Clock::now();
            status = sweeper.sweepRf(false, false, 0, false);
            swept = Clock::now() - t1;
        }
        const auto t2 = Clock::now();
        if (status != 0) {
            std::fprintf(stdout, "sweep failed with status %d\n", status);
            return 1;
        }
        if (i == 0)
            continue; // warms the caches
        sweep.push_back(ms(swept));
        whole.push_back(ms(t2 - t0));
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("sweep alone (median of %d):   %.2f ms   ratio to the waits: %.3f (target <= 1.05)\n", runs,
                 median(sweep), median(sweep) / waitsMs);
    std::printf("open, sweep, restore, release: %.2f ms   ratio %.3f\n", median(whole),
                 median(whole) / waitsMs);
    std::printf("peak resident memory (%d sweeps in one process): %ld kB\n", runs + 1, ru.ru_maxrss);
    return 0;
}
