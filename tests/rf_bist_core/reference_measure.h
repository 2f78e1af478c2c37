// The measurement of one block written out step by step in single precision,
// exactly as the self-test defines it, with no attention to speed. The
// product's measurement must agree with it to 0.001 dB.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <utility>
#include <vector>

#include "mixed_radix_fft.h"
#include "tone_measure.h"

// The second transform's plan for n points, built once per size and thread.
inline const MixedRadixPlan &referencePlan(uint32_t n)
{
    thread_local std::map<uint32_t, MixedRadixPlan> plans;
    auto it = plans.find(n);
    if (it == plans.end())
        it = plans.emplace(n, mixedRadixPlan(n)).first;
    return it->second;
}

inline std::pair<double, double> referenceMeasure(const SpectrumPlan &plan,
                                                  const std::complex<float> *x, int64_t c)
{
    const uint32_t n = plan.fftSize;
    std::vector<std::complex<float>> y(n), X(n);
    for (uint32_t i = 0; i < n; i++)
        y[i] = x[i] * plan.window[i].real();
    mixedRadixFft(referencePlan(n), y.data(), X.data());
    std::vector<float> P(n);
    for (uint32_t m = 0; m < n; m++)
        P[m] = std::norm(X[(m + n / 2) % n]);

    // Window ends compared as unsigned 32-bit numbers.
    const uint32_t c32 = static_cast<uint32_t>(c);
    uint32_t hi = c32 + 10;
    if (hi > n - 1)
        hi = n - 1;
    const uint32_t lo = c32 - 10;
    float peak = P[hi];
    if (lo < hi)
        for (uint32_t m = lo; m <= hi; m++)
            peak = std::max(peak, P[m]);

    const float tone = 10.0f * std::log10(std::max(peak, 1e-20f)) - plan.refLevel;
    float noise = 0.0f;
    for (uint32_t m = 0; m < n; m++)
        noise += 10.0f * std::log10(P[m]) / static_cast<float>(n);
    noise -= plan.refLevel;
    return {tone, noise};
}
