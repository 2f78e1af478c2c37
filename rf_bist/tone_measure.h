// Tone level and noise floor of one receive block: Hann window, forward FFT,
// centred power spectrum, peak search around the expected tone bin and the
// mean of the bin levels in dB. Everything that does not depend on the
// samples lives in one program-wide plan built before main.
#pragma once

#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

#include "rf_sweeper.h"

// Everything of an n-point measurement that does not depend on the samples.
// n is a power of 4 (the programs use 1024): the transform is radix-4
// decimation in time, run level by level over split real and imaginary
// arrays so that it vectorises.
struct SpectrumPlan {
    uint32_t fftSize = 0;
    // exp(-j 2 pi k / N) for k < N.
    std::vector<std::complex<float>> twiddles;
    // 10*log10(N * sum(w^2)): the level of a full-scale tone on a bin, so
    // that such a tone reads close to 0 dB.
    float refLevel = 0;
    // Hann window values w[i] stored as (w[i], 0).
    std::vector<std::complex<float>> window;

    // digitReversed[j] is the input index that lands at position j;
    // levelTwiddles holds, for each level with m >= 4 from the largest m
    // down, twiddles[k*stride], twiddles[2k*stride] and twiddles[3k*stride]
    // for k < m as six arrays of m floats (re and im for each).
    std::vector<uint32_t> digitReversed;
    std::vector<float> levelTwiddles;
    // levelTwiddles regrouped for the NEON kernels, which take four k at a
    // time: for each level (same order) and each four k, the three twiddles
    // of each k as complex numbers, the four k of the first, then of the
    // second, then of the third (24 floats). ARM builds only.
    std::vector<float> laneTwiddles;
};

// Fills plan for an n-point transform (twiddles, levels, window, reference).
// Throws std::invalid_argument unless n is a power of 4.
void spectrumPlanInit(SpectrumPlan &plan, uint32_t n);

// The program-wide 1024-point plan.
const SpectrumPlan &spectrumPlan();

// Forward transform, no scaling: out[k] = sum x[n] exp(-j 2 pi n k / N).
// in and out hold plan.fftSize samples and must not overlap. This is the
// transform the measurement uses.
void spectrumFft(const SpectrumPlan &plan, const std::complex<float> *in,
                 std::complex<float> *out);

// Centre bin of the expected tone: N/2 + N*h rounded half away from zero,
// h the tone's offset from the receive centre in cycles per sample. A tone
// that lies far off the spectrum (or a position that is not a number) gives
// a value beyond +-2^40, which the peak search treats as outside.
int64_t expectedToneBin(const CaptureSettings &s, uint32_t n);

// (tone level dB, noise floor dB) of the first plan.fftSize samples of x with
// the tone expected around bin c of the centred spectrum. Runs on the NEON
// kernels where the processor has NEON, else on the scalar ones; the result
// is the same bit for bit.
std::pair<double, double> measureSpectrum(const SpectrumPlan &plan, const std::complex<float> *x,
                                          int64_t c);

// The implementations of the measurement's loops (window, transform, power
// spectrum, the noise floor's logarithms). NEON: ARM builds on a processor
// with NEON (getauxval's HWCAP), for plans of a power-of-4 size from 16 up.
enum class SpectrumKernels { Scalar, Neon };

bool spectrumKernelsAvailable(SpectrumKernels kernels);

// Window, transform and centred power spectrum of x into power (plan.fftSize
// floats) and the sum of the entries' base-2 logarithms into log2Sum.
// Scalar: the power spectrum always; returns whether log2Sum holds the sum
// (not when an entry is zero, subnormal, infinite or not a number). NEON:
// returns true only with the scalar kernels' power spectrum and sum to the
// bit; false, with both undefined, when it cannot vouch for that (a
// subnormal met anywhere, which NEON flushes to zero, or an entry that is not
// a positive normal number, or a plan it does not serve).
bool spectrumPowerLog2(SpectrumKernels kernels, const SpectrumPlan &plan,
                       const std::complex<float> *x, float *power, double &log2Sum);

// measureSpectrum on the given kernels (which must be available); where the
// NEON kernels decline, the scalar ones finish the measurement.
std::pair<double, double> measureSpectrumWith(SpectrumKernels kernels, const SpectrumPlan &plan,
                                              const std::complex<float> *x, int64_t c);

// The same with the tone position taken from the point's settings.
std::pair<double, double> measureTone(const SpectrumPlan &plan, const std::complex<float> *x,
                                      const CaptureSettings &s);
