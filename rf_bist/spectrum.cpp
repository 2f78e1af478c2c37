/*
 * Reduces a block of complex samples to two decibel figures: the level of an expected tone and the
 * mean level of the whole spectrum. The samples are windowed, pass through a recursive mixed-radix
 * Fourier transform, and are put in centred order as powers, from which the peak near the expected
 * entry and the average are taken. The plan carries the tables and the reference level and must be
 * filled by spectrumPlanInit before a transform. Factors above 5 use the plan's scratch buffer, so
 * such a plan serves one transform at a time.
 */
#include "spectrum.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

using cf = std::complex<float>;

// Written out rather than left to std::complex's operator*, whose checks for
// infinities cost a library call per product.
inline cf cmul(cf a, cf b)
{
    return cf(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

// Works in place on two finished m-point transforms lying one after the other. At each stage
// stride * radix * m equals the plan's size, so k * stride finds this shorter length's roots in
// the one full-size table.
void butterfly2(cf *out, size_t stride, const SpectrumPlan &plan, size_t m)
{
    cf *out2 = out + m;
    const cf *tw = plan.twiddles.data();
    for (size_t k = 0; k < m; k++) {
        const cf t = cmul(out2[k], tw[k * stride]);
        out2[k] = out[k] - t;
        out[k] += t;
    }
}

void butterfly3(cf *out, size_t stride, const SpectrumPlan &plan, size_t m)
{
    const cf *tw = plan.twiddles.data();
    const float epi3 = tw[stride * m].imag();
    const size_t m2 = 2 * m;
    for (size_t k = 0; k < m; k++) {
        const cf s1 = cmul(out[k + m], tw[k * stride]);
        const cf s2 = cmul(out[k + m2], tw[2 * k * stride]);
        const cf s3 = s1 + s2;
        cf s0 = s1 - s2;
        // out[k + m] serves as a temporary for out[k] - s3/2, so it is formed before s3 is added
        // to out[k] and read for k + m2 before its own final value overwrites it.
        out[k + m] = cf(out[k].real() - s3.real() * 0.5f, out[k].imag() - s3.imag() * 0.5f);
        s0 = cf(s0.real() * epi3, s0.imag() * epi3);
        out[k] += s3;
        out[k + m2] = cf(out[k + m].real() + s0.imag(), out[k + m].imag() - s0.real());
        out[k + m] = cf(out[k + m].real() - s0.imag(), out[k + m].imag() + s0.real());
    }
}

void butterfly4(cf *out, size_t stride, const SpectrumPlan &plan, size_t m)
{
    const cf *tw = plan.twiddles.data();
    const size_t m2 = 2 * m;
    const size_t m3 = 3 * m;
    for (size_t k = 0; k < m; k++) {
        const cf s0 = cmul(out[k + m], tw[k * stride]);
        const cf s1 = cmul(out[k + m2], tw[2 * k * stride]);
        const cf s2 = cmul(out[k + m3], tw[3 * k * stride]);
        const cf s5 = out[k] - s1;
        out[k] += s1;
        const cf s3 = s0 + s2;
        const cf s4 = s0 - s2;
        out[k + m2] = out[k] - s3;
        out[k] += s3;
        // These are s5 - i*s4 and s5 + i*s4 written out. The signs are fixed for the forward
        // transform and do not follow plan.inverse.
        out[k + m] = cf(s5.real() + s4.imag(), s5.imag() - s4.real());
        out[k + m3] = cf(s5.real() - s4.imag(), s5.imag() + s4.real());
    }
}

void butterfly5(cf *out, size_t stride, const SpectrumPlan &plan, size_t m)
{
    const cf *tw = plan.twiddles.data();
    const cf ya = tw[stride * m];
    const cf yb = tw[stride * 2 * m];
    cf *o0 = out;
    cf *o1 = out + m;
    cf *o2 = out + 2 * m;
    cf *o3 = out + 3 * m;
    cf *o4 = out + 4 * m;
    for (size_t u = 0; u < m; u++) {
        const cf s0 = o0[u];
        const cf s1 = cmul(o1[u], tw[u * stride]);
        const cf s2 = cmul(o2[u], tw[2 * u * stride]);
        const cf s3 = cmul(o3[u], tw[3 * u * stride]);
        const cf s4 = cmul(o4[u], tw[4 * u * stride]);
        // Inputs 1 and 4 have conjugate roots, as do 2 and 3, so sums need only the real parts of
        // ya and yb and differences only the imaginary parts.
        const cf s7 = s1 + s4;
        const cf s10 = s1 - s4;
        const cf s8 = s2 + s3;
        const cf s9 = s2 - s3;
        o0[u] = cf(o0[u].real() + (s7.real() + s8.real()), o0[u].imag() + (s7.imag() + s8.imag()));
        const cf s5(s0.real() + s7.real() * ya.real() + s8.real() * yb.real(),
                    s0.imag() + s7.imag() * ya.real() + s8.imag() * yb.real());
        const cf s6(s10.imag() * ya.imag() + s9.imag() * yb.imag(),
                    -(s10.real() * ya.imag()) - s9.real() * yb.imag());
        o1[u] = s5 - s6;
        o4[u] = s5 + s6;
        const cf s11(s0.real() + s7.real() * yb.real() + s8.real() * ya.real(),
                     s0.imag() + s7.imag() * yb.real() + s8.imag() * ya.real());
        const cf s12(-(s10.imag() * yb.imag()) + s9.imag() * ya.imag(),
                     s10.real() * yb.imag() - s9.real() * ya.imag());
        o2[u] = s11 + s12;
        o3[u] = s11 - s12;
    }
}

// Any other radix: a direct p-point transform of each group of p outputs.
void butterflyGeneric(cf *out, size_t stride, const SpectrumPlan &plan, size_t m, size_t p)
{
    const cf *tw = plan.twiddles.data();
    const size_t n = plan.fftSize;
    std::vector<cf> &scratch = plan.scratch;
    if (scratch.size() < p)
        scratch.resize(p);
    for (size_t u = 0; u < m; u++) {
        for (size_t q1 = 0, k = u; q1 < p; q1++, k += m)
            scratch[q1] = out[k];
        for (size_t q1 = 0, k = u; q1 < p; q1++, k += m) {
            size_t twidx = 0;
            out[k] = scratch[0];
            for (size_t q = 1; q < p; q++) {
                // Both terms are below n, so one subtraction is enough to wrap. With n = p = 7,
                // stride 1 and k = 6 the index runs 6, 5, 4, 3, 2, 1.
                twidx += stride * k;
                if (twidx >= n)
                    twidx -= n;
                out[k] += cmul(scratch[q], tw[twidx]);
            }
        }
    }
}

// One decimation-in-time stage: transform the p interleaved sub-sequences of
// length m, then combine them with radix-p butterflies.
void fftStage(const SpectrumPlan &plan, size_t stage, cf *out, const cf *in, size_t stride)
{
    const size_t p = plan.factors[stage];
    const size_t m = plan.remainders[stage];
    // The input is read only at this innermost level, while out is being filled, so the two must
    // not overlap. For n = 8 the stages are radix 4 with m = 2, then radix 2: the first pair takes
    // in[0] and in[4], the next in[1] and in[5].
    if (m == 1) {
        for (size_t q = 0; q < p; q++)
            out[q] = in[q * stride];
    } else {
        for (size_t q = 0; q < p; q++)
            fftStage(plan, stage + 1, out + q * m, in + q * stride, stride * p);
    }
    switch (p) {
    case 2:
        butterfly2(out, stride, plan, m);
        break;
    case 3:
        butterfly3(out, stride, plan, m);
        break;
    case 4:
        butterfly4(out, stride, plan, m);
        break;
    case 5:
        butterfly5(out, stride, plan, m);
        break;
    default:
        butterflyGeneric(out, stride, plan, m, p);
        break;
    }
}

// Built during static initialisation, before main; the runtime destroys it
// at exit.
struct ProgramPlan {
    SpectrumPlan plan;
    ProgramPlan() { spectrumPlanInit(plan, kCaptureSize); }
};

const ProgramPlan programPlan;

} // namespace

void spectrumPlanInit(SpectrumPlan &plan, uint32_t n)
{
    if (n < 2)
        throw std::invalid_argument("spectrum size must be at least 2");

    plan.fftSize = n;
    plan.inverse = false;

    plan.twiddles.resize(n);
    const float step = -6.2831855f / static_cast<float>(n);
    for (uint32_t k = 0; k < n; k++)
        plan.twiddles[k] = std::exp(cf(0.0f, static_cast<float>(k) * step));

    plan.factors.clear();
    plan.remainders.clear();
    unsigned rest = n;
    // Fours come out first, then 2, 3 and the odd numbers: n = 60 gives factors 4, 3, 5 and
    // remainders 15, 5, 1.
    unsigned p = 4;
    do {
        while (rest % p != 0) {
            if (p == 4)
                p = 2;
            else if (p == 2)
                p = 3;
            else
                p += 2;
            // With no divisor up to its square root, rest is prime and becomes the last factor.
            // The product needs 64 bits because 65537 squared overflows 32.
            if (static_cast<uint64_t>(p) * p > rest)
                p = rest;
        }
        rest /= p;
        plan.factors.push_back(p);
        plan.remainders.push_back(rest);
    } while (rest > 1);

    plan.scratch.clear();

    plan.window.resize(n);
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; i++) {
        float a = static_cast<float>(i * 6.283185307179586);
        a = a / static_cast<float>(n - 1);
        const float w = (1.0f - std::cos(a)) * 0.5f;
        plan.window[i] = cf(w, 0.0f);
        sum = sum + w * w;
    }
    // The window's root mean square times n, in decibels. For n = 1024 the mean of w * w is about
    // 0.375, giving -4.3 + 60.2 = 55.9 dB.
    plan.refLevel = 20.0f * std::log10(std::sqrt(sum / static_cast<float>(n))) +
                    20.0f * std::log10(static_cast<float>(n));
}

const SpectrumPlan &spectrumPlan()
{
    return programPlan.plan;
}

void spectrumFft(const SpectrumPlan &plan, const cf *in, cf *out)
{
    fftStage(plan, 0, out, in, 1);
}

int64_t expectedToneBin(const CaptureSettings &s, uint32_t n)
{
    // The tone's offset from the receive centre as a fraction of the sample rate. An offset of one
    // seventh with n = 1024 gives 512 + 146.29, so entry 658.
    const double h = ((s.txRfFreq + s.txBbFreq) - (s.rxRfFreq + s.rxBbFreq)) / s.rate;
    const double pos = n / 2 + n * h;
    // Anything beyond this is far off the spectrum; keeping it bounded keeps
    // the integer arithmetic below defined.
    const double far = 1099511627776.0; // 2^40
    // NaN, as from equal frequencies at rate 0, must be caught before the integer conversion,
    // which is undefined for it.
    if (std::isnan(pos) || pos <= -far)
        return -static_cast<int64_t>(far);
    if (pos >= far)
        return static_cast<int64_t>(far);
    return static_cast<int64_t>(std::round(pos));
}

std::pair<double, double> measureSpectrum(const SpectrumPlan &plan, const cf *x, int64_t c)
{
    const uint32_t n = plan.fftSize;
    thread_local std::vector<cf> y;
    thread_local std::vector<cf> spectrum;
    thread_local std::vector<float> power;
    y.resize(n);
    spectrum.resize(n);
    power.resize(n);

    for (uint32_t i = 0; i < n; i++) {
        const float w = plan.window[i].real();
        y[i] = cf(x[i].real() * w, x[i].imag() * w);
    }
    spectrumFft(plan, y.data(), spectrum.data());

    // Centred order: entry n/2 is the receive centre.
    const uint32_t half = n / 2;
    for (uint32_t m = 0; m < n; m++) {
        // With n = 1024, entry 0 takes transform index 512, the most negative frequency, and entry
        // 512 takes index 0.
        const cf v = spectrum[(m + half) % n];
        power[m] = v.real() * v.real() + v.imag() * v.imag();
    }

    // Search window c-10 .. c+10, with its ends taken as unsigned 32-bit
    // numbers: a window that runs off either end of the spectrum collapses
    // to a single entry.
    const int64_t last = static_cast<int64_t>(n) - 1;
    // With n = 1024, c = 500 searches 490..510 and c = 1020 searches 1010..1023, while c = 5 reads
    // only entry 15 and c = -11 only entry 1023.
    const int64_t hi = (c + 10 < 0 || c + 10 > last) ? last : c + 10;
    const int64_t lo = c - 10;
    float peak;
    if (lo >= 0 && lo < hi)
        peak = *std::max_element(power.begin() + lo, power.begin() + hi + 1);
    else
        peak = power[hi];

    const float tone = 10.0f * std::log10(std::max(peak, 1e-20f)) - plan.refLevel;

    // Averages decibels, not powers, so a strong tone hardly counts: one entry raised by 60 dB
    // among 1024 lifts the mean by about 0.06 dB. A single zero power makes it minus infinity.
    float noise = 0.0f;
    for (uint32_t m = 0; m < n; m++)
        noise += 10.0f * std::log10(power[m]) / static_cast<float>(n);
    noise -= plan.refLevel;

    return {tone, noise};
}

std::pair<double, double> measureTone(const SpectrumPlan &plan, const cf *x,
                                      const CaptureSettings &s)
{
    return measureSpectrum(plan, x, expectedToneBin(s, plan.fftSize));
}
