// Runs the self-test's measurement of one 1024-sample block COUNT times on a
// capture-like block (a loopback tone at the RF-sweep position over receiver
// noise) and nothing else. Counting the instructions of two runs with
// different counts and dividing the difference by the difference of the
// counts gives the instructions of one measurement, free of the program's
// start-up and exit.
//
//   tone_count COUNT
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tone_measure.h"

extern "C" {
int zarn_dbg = 2;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s COUNT\n", argv[0]);
        return 2;
    }
    const long count = std::atol(argv[1]);
    constexpr uint32_t n = 1024;
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 3e-4f);
    std::vector<std::complex<float>> x(n);
    for (uint32_t i = 0; i < n; i++) {
        const double ph = 2 * M_PI * i / 7.0 + 0.3;
        x[i] = std::complex<float>(0.15f * std::cos(ph) + noise(rng), 0.15f * std::sin(ph) + noise(rng));
    }
    const CaptureSettings point{10000000.0, 10000000.0 / 7, 0, 1e9, 1e9};
    const SpectrumPlan &plan = spectrumPlan();
    double sum = 0;
    for (long i = 0; i < count; i++) {
        const auto r = measureTone(plan, x.data(), point);
        sum += r.first + r.second;
    }
    // The result is printed so that the loop cannot be left out.
    std::printf("%ld measurements, sum of levels %.3f dB\n", count, sum);
    return 0;
}
