// Whole measurement of one 1024-sample block (window, FFT, centred power
// spectrum, peak search, noise floor with its 1024 logarithms) next to
// FFTW's 1024-point single-precision forward transform alone. The measurement
// runs once per sweep point, beside a 1 ms settling wait, on a much slower
// processor than this one.
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include "reference_measure.h"
#include "tone_measure.h"

extern "C" {
int zarn_dbg = 2;
}

namespace {

constexpr uint32_t N = 1024;

// A loopback tone at the RF-sweep position over receiver noise, as a
// capture of the unit looks.
std::vector<std::complex<float>> captureLikeBlock(unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 3e-4f);
    std::vector<std::complex<float>> x(N);
    for (uint32_t n = 0; n < N; n++) {
        const double ph = 2 * M_PI * n / 7.0 + 0.3;
        x[n] = std::complex<float>(0.15f * std::cos(ph) + noise(rng),
                                   0.15f * std::sin(ph) + noise(rng));
    }
    return x;
}

const CaptureSettings kRfPoint{10000000.0, 10000000.0 / 7, 0, 1e9, 1e9};

void BM_WholeMeasurement(benchmark::State &state)
{
    const auto x = captureLikeBlock(1);
    const SpectrumPlan &plan = spectrumPlan();
    for (auto _ : state) {
        auto r = measureTone(plan, x.data(), kRfPoint);
        benchmark::DoNotOptimize(r);
    }
    // Largest difference to the step-by-step single-precision computation
    // over a set of blocks, in dB.
    double worst = 0;
    for (unsigned seed = 1; seed <= 200; seed++) {
        const auto b = captureLikeBlock(seed);
        const auto got = measureTone(plan, b.data(), kRfPoint);
        const auto ref = referenceMeasure(plan, b.data(), expectedToneBin(kRfPoint, N));
        worst = std::max({worst, std::abs(got.first - ref.first), std::abs(got.second - ref.second)});
    }
    state.counters["max_diff_dB"] = worst;
}
BENCHMARK(BM_WholeMeasurement);

void BM_ReferenceMeasurement(benchmark::State &state)
{
    const auto x = captureLikeBlock(1);
    const SpectrumPlan &plan = spectrumPlan();
    const int64_t c = expectedToneBin(kRfPoint, N);
    for (auto _ : state) {
        auto r = referenceMeasure(plan, x.data(), c);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ReferenceMeasurement);

void BM_OwnFftOnly(benchmark::State &state)
{
    const auto x = captureLikeBlock(1);
    std::vector<std::complex<float>> out(N);
    const SpectrumPlan &plan = spectrumPlan();
    for (auto _ : state) {
        spectrumFft(plan, x.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_OwnFftOnly);

void BM_FftwForward1024(benchmark::State &state)
{
    fftwf_complex *in = fftwf_alloc_complex(N);
    fftwf_complex *out = fftwf_alloc_complex(N);
    fftwf_plan p = fftwf_plan_dft_1d(N, in, out, FFTW_FORWARD, FFTW_MEASURE);
    const auto x = captureLikeBlock(1);
    for (uint32_t n = 0; n < N; n++) {
        in[n][0] = x[n].real();
        in[n][1] = x[n].imag();
    }
    for (auto _ : state) {
        fftwf_execute(p);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(p);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(BM_FftwForward1024);

} // namespace

BENCHMARK_MAIN();
