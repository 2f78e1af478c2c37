#include "tone_measure.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#if defined(__arm__)
#include <sys/auxv.h>
#endif

#include "spectrum_neon.h"

namespace {

using cf = std::complex<float>;

bool isPowerOf4(uint32_t n)
{
    while (n > 1 && n % 4 == 0)
        n /= 4;
    return n == 1;
}

// Bottom level of the radix-4 decimation (m = 1): every group of four
// neighbours is one butterfly, and all its twiddles are exp(0) = 1.
void radix4Bottom(size_t n, float *__restrict re, float *__restrict im)
{
    for (size_t o = 0; o < n; o += 4) {
        const float f0r = re[o], f0i = im[o];
        const float s0r = re[o + 1], s0i = im[o + 1];
        const float s1r = re[o + 2], s1i = im[o + 2];
        const float s2r = re[o + 3], s2i = im[o + 3];
        const float s5r = f0r - s1r, s5i = f0i - s1i;
        const float g0r = f0r + s1r, g0i = f0i + s1i;
        const float s3r = s0r + s2r, s3i = s0i + s2i;
        const float s4r = s0r - s2r, s4i = s0i - s2i;
        re[o + 2] = g0r - s3r;
        im[o + 2] = g0i - s3i;
        re[o] = g0r + s3r;
        im[o] = g0i + s3i;
        re[o + 1] = s5r + s4i;
        im[o + 1] = s5i - s4r;
        re[o + 3] = s5r - s4i;
        im[o + 3] = s5i + s4r;
    }
}

// One block of a level with m >= 4: the radix-4 butterflies of the four
// quarter-blocks, with the same operations in the same order as the
// recursion's radix-4 butterfly, across k over contiguous memory.
void radix4Block(size_t m, const float *__restrict tw, float *__restrict r0,
                 float *__restrict i0, float *__restrict r1, float *__restrict i1,
                 float *__restrict r2, float *__restrict i2, float *__restrict r3,
                 float *__restrict i3)
{
    const float *w1r = tw, *w1i = tw + m, *w2r = tw + 2 * m, *w2i = tw + 3 * m;
    const float *w3r = tw + 4 * m, *w3i = tw + 5 * m;
    for (size_t k = 0; k < m; k++) {
        const float s0r = r1[k] * w1r[k] - i1[k] * w1i[k];
        const float s0i = r1[k] * w1i[k] + i1[k] * w1r[k];
        const float s1r = r2[k] * w2r[k] - i2[k] * w2i[k];
        const float s1i = r2[k] * w2i[k] + i2[k] * w2r[k];
        const float s2r = r3[k] * w3r[k] - i3[k] * w3i[k];
        const float s2i = r3[k] * w3i[k] + i3[k] * w3r[k];
        const float s5r = r0[k] - s1r, s5i = i0[k] - s1i;
        const float g0r = r0[k] + s1r, g0i = i0[k] + s1i;
        const float s3r = s0r + s2r, s3i = s0i + s2i;
        const float s4r = s0r - s2r, s4i = s0i - s2i;
        r2[k] = g0r - s3r;
        i2[k] = g0i - s3i;
        r0[k] = g0r + s3r;
        i0[k] = g0i + s3i;
        r1[k] = s5r + s4i;
        i1[k] = s5i - s4r;
        r3[k] = s5r - s4i;
        i3[k] = s5i + s4r;
    }
}

// The radix-4 transform of n samples (windowed on the way in when win, the
// plan's window, is given) into split arrays re and im.
void radix4Transform(const SpectrumPlan &plan, const cf *x, const cf *win, float *re, float *im)
{
    const size_t n = plan.fftSize;
    const uint32_t *rev = plan.digitReversed.data();
    for (size_t j = 0; j < n; j++) {
        const cf v = x[rev[j]];
        const float w = win ? win[rev[j]].real() : 1.0f;
        re[j] = win ? v.real() * w : v.real();
        im[j] = win ? v.imag() * w : v.imag();
    }
    radix4Bottom(n, re, im);
    // levelTwiddles runs from the largest m down; the levels are applied
    // from the smallest up.
    size_t offsets[16]; // a 32-bit size has at most 16 radix-4 levels
    size_t level = 0;
    for (size_t m = n / 4, offset = 0; m >= 4; offset += 6 * m, m /= 4)
        offsets[level++] = offset;
    for (size_t m = 4; m <= n / 4; m *= 4) {
        const float *tw = plan.levelTwiddles.data() + offsets[--level];
        for (size_t o = 0; o < n; o += 4 * m)
            radix4Block(m, tw, re + o, im + o, re + o + m, im + o + m, re + o + 2 * m,
                        im + o + 2 * m, re + o + 3 * m, im + o + 3 * m);
    }
}

// Sum of log2(v[i]) for positive, finite, normal values: the exponents are
// summed exactly as integers and only the mantissas' logarithms (|x| <= 0.5)
// in float lanes, so the sum stays far more precise than the 0.001 dB the
// noise floor is read to. Returns false, having summed nothing useful, when
// any value is zero, subnormal, infinite or not a number.
bool sumLog2Normal(const float *v, size_t n, double &sum)
{
    constexpr size_t kLanes = 8;
    uint32_t bad = 0;
    int32_t exponents = 0;
    float lanes[kLanes] = {};
    const size_t whole = n - n % kLanes;
    for (size_t i = 0; i < whole; i += kLanes) {
        for (size_t l = 0; l < kLanes; l++) {
            uint32_t bits;
            std::memcpy(&bits, &v[i + l], sizeof bits);
            // Positive normal finite floats lie in [0x00800000, 0x7f800000).
            bad |= static_cast<uint32_t>(bits - 0x00800000u >= 0x7f000000u);
            // Mantissa scaled into [sqrt(1/2), sqrt(2)), exponent to match.
            const uint32_t shifted = bits + (0x3f800000u - 0x3f3504f3u);
            const int32_t e = static_cast<int32_t>(shifted >> 23) - 127;
            const uint32_t mbits = (shifted & 0x007fffffu) + 0x3f3504f3u;
            float m;
            std::memcpy(&m, &mbits, sizeof m);
            // ln m = 2 atanh(t), t = (m - 1)/(m + 1), |t| <= 0.172.
            const float t = (m - 1.0f) / (m + 1.0f);
            const float t2 = t * t;
            const float series =
                1.0f + t2 * (1.0f / 3 + t2 * (1.0f / 5 + t2 * (1.0f / 7 + t2 * (1.0f / 9))));
            lanes[l] += 2.0f * t * series * 1.4426950408889634f;
            exponents += e;
        }
    }
    for (size_t i = whole; i < n; i++) {
        if (!(std::isnormal(v[i]) && v[i] > 0))
            bad = 1;
        else
            lanes[0] += std::log2(v[i]);
    }
    if (bad)
        return false;
    double mantissas = 0;
    for (float l : lanes)
        mantissas += l;
    sum = static_cast<double>(exponents) + mantissas;
    return true;
}

// The sum of the NEON kernels' lanes, added up as sumLog2Normal adds its own.
double log2Total(const Log2Lanes &l)
{
    double mantissas = 0;
    for (float lane : l.lanes)
        mantissas += lane;
    return static_cast<double>(l.exponents) + mantissas;
}

// Window, transform and centred power spectrum with the scalar kernels;
// work holds 2n floats apart from power (restrict lets the power loops
// vectorise).
void powerScalar(const SpectrumPlan &plan, const cf *x, float *__restrict work,
                 float *__restrict power)
{
    const uint32_t n = plan.fftSize;
    const uint32_t half = n / 2;
    float *re0 = work, *im0 = work + n;
    radix4Transform(plan, x, plan.window.data(), re0, im0);

    // Centred order: entry n/2 is the receive centre.
    for (uint32_t m = 0; m < half; m++)
        power[m] = re0[m + half] * re0[m + half] + im0[m + half] * im0[m + half];
    for (uint32_t m = half; m < n; m++)
        power[m] = re0[m - half] * re0[m - half] + im0[m - half] * im0[m - half];
}

bool powerLog2(SpectrumKernels kernels, const SpectrumPlan &plan, const cf *x, float *work,
               float *power, double &log2Sum)
{
    if (kernels == SpectrumKernels::Scalar) {
        powerScalar(plan, x, work, power);
        return sumLog2Normal(power, plan.fftSize, log2Sum);
    }
    if (plan.laneTwiddles.empty())
        return false;
    static_assert(sizeof(cf) == 2 * sizeof(float), "complex<float> is two floats");
    Log2Lanes lanes;
    if (!spectrumPowerLog2Neon(plan.fftSize, reinterpret_cast<const float *>(x),
                               reinterpret_cast<const float *>(plan.window.data()),
                               plan.digitReversed.data(), plan.laneTwiddles.data(), work, power,
                               lanes))
        return false;
    log2Sum = log2Total(lanes);
    return true;
}

// NEON where this build has the kernels and the processor runs them.
bool neonUsable()
{
#if defined(__arm__)
    static const bool usable = spectrumNeonBuilt() && (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0;
    return usable;
#else
    return false;
#endif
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
    if (n < 4 || !isPowerOf4(n))
        throw std::invalid_argument("spectrum size must be a power of 4");

    plan.fftSize = n;

    plan.twiddles.resize(n);
    const float step = -6.2831855f / static_cast<float>(n);
    for (uint32_t k = 0; k < n; k++)
        plan.twiddles[k] = std::exp(cf(0.0f, static_cast<float>(k) * step));

    plan.window.resize(n);
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; i++) {
        float a = static_cast<float>(i * 6.283185307179586);
        a = a / static_cast<float>(n - 1);
        const float w = (1.0f - std::cos(a)) * 0.5f;
        plan.window[i] = cf(w, 0.0f);
        sum = sum + w * w;
    }
    plan.refLevel = 20.0f * std::log10(std::sqrt(sum / static_cast<float>(n))) +
                    20.0f * std::log10(static_cast<float>(n));

    plan.digitReversed.clear();
    plan.levelTwiddles.clear();
    plan.laneTwiddles.clear();
    unsigned digits = 0;
    for (uint32_t len = n; len > 1; len /= 4)
        digits++;
    for (uint32_t j = 0; j < n; j++) {
        uint32_t r = 0;
        for (unsigned d = 0, v = j; d < digits; d++, v /= 4)
            r = r * 4 + v % 4;
        plan.digitReversed.push_back(r);
    }
    for (uint32_t m = n / 4; m >= 4; m /= 4) {
        const uint32_t stride = n / (4 * m);
        for (uint32_t q = 1; q <= 3; q++) {
            for (int part = 0; part < 2; part++) {
                for (uint32_t k = 0; k < m; k++) {
                    const cf t = plan.twiddles[q * k * stride];
                    plan.levelTwiddles.push_back(part == 0 ? t.real() : t.imag());
                }
            }
        }
    }
#if defined(__arm__)
    for (uint32_t m = n / 4, offset = 0; m >= 4; offset += 6 * m, m /= 4)
        for (uint32_t k = 0; k < m; k += 4)
            for (uint32_t q = 0; q < 3; q++)
                for (uint32_t l = 0; l < 4; l++)
                    for (uint32_t part = 0; part < 2; part++)
                        plan.laneTwiddles.push_back(
                            plan.levelTwiddles[offset + (2 * q + part) * m + k + l]);
#endif
}

const SpectrumPlan &spectrumPlan()
{
    return programPlan.plan;
}

void spectrumFft(const SpectrumPlan &plan, const cf *in, cf *out)
{
    const size_t n = plan.fftSize;
    std::vector<float> work(2 * n);
    radix4Transform(plan, in, nullptr, work.data(), work.data() + n);
    for (size_t i = 0; i < n; i++)
        out[i] = cf(work[i], work[n + i]);
}

int64_t expectedToneBin(const CaptureSettings &s, uint32_t n)
{
    const double h = ((s.txRfFreq + s.txBbFreq) - (s.rxRfFreq + s.rxBbFreq)) / s.rate;
    const double pos = n / 2 + n * h;
    // Anything beyond this is far off the spectrum; keeping it bounded keeps
    // the integer arithmetic below defined.
    const double far = 1099511627776.0; // 2^40
    if (std::isnan(pos) || pos <= -far)
        return -static_cast<int64_t>(far);
    if (pos >= far)
        return static_cast<int64_t>(far);
    return static_cast<int64_t>(std::round(pos));
}

bool spectrumKernelsAvailable(SpectrumKernels kernels)
{
    return kernels == SpectrumKernels::Scalar || neonUsable();
}

bool spectrumPowerLog2(SpectrumKernels kernels, const SpectrumPlan &plan, const cf *x,
                       float *power, double &log2Sum)
{
    std::vector<float> work(2 * size_t(plan.fftSize));
    return powerLog2(kernels, plan, x, work.data(), power, log2Sum);
}

std::pair<double, double> measureSpectrum(const SpectrumPlan &plan, const cf *x, int64_t c)
{
    return measureSpectrumWith(neonUsable() ? SpectrumKernels::Neon : SpectrumKernels::Scalar,
                               plan, x, c);
}

std::pair<double, double> measureSpectrumWith(SpectrumKernels kernels, const SpectrumPlan &plan,
                                              const cf *x, int64_t c)
{
    const uint32_t n = plan.fftSize;
    // Work area of the transform and the power spectrum; kept per thread so
    // a measurement allocates nothing.
    thread_local std::vector<float> work;
    work.resize(3 * size_t(n));
    float *power = work.data() + 2 * size_t(n);

    // The NEON kernels answer only when their result is the scalar one to
    // the bit; else the scalar kernels run.
    double log2Sum;
    bool whole = kernels == SpectrumKernels::Neon &&
                 powerLog2(SpectrumKernels::Neon, plan, x, work.data(), power, log2Sum);
    if (!whole)
        whole = powerLog2(SpectrumKernels::Scalar, plan, x, work.data(), power, log2Sum);

    // Search window c-10 .. c+10, with its ends taken as unsigned 32-bit
    // numbers: a window that runs off either end of the spectrum collapses
    // to a single entry.
    const int64_t last = static_cast<int64_t>(n) - 1;
    const int64_t hi = (c + 10 < 0 || c + 10 > last) ? last : c + 10;
    const int64_t lo = c - 10;
    float peak;
    if (lo >= 0 && lo < hi)
        peak = *std::max_element(power + lo, power + hi + 1);
    else
        peak = power[hi];

    const float tone = 10.0f * std::log10(std::max(peak, 1e-20f)) - plan.refLevel;

    // Mean of the bins' levels in dB. A spectrum with an empty, infinite or
    // undefined bin takes the bin-by-bin route, which gives the defined
    // infinite or undefined result.
    float noise;
    if (whole) {
        noise = static_cast<float>(10.0 * 0.30102999566398120 * log2Sum / n);
    } else {
        noise = 0.0f;
        for (uint32_t m = 0; m < n; m++)
            noise += 10.0f * std::log10(power[m]) / static_cast<float>(n);
    }
    noise -= plan.refLevel;

    return {tone, noise};
}

std::pair<double, double> measureTone(const SpectrumPlan &plan, const cf *x,
                                      const CaptureSettings &s)
{
    return measureSpectrum(plan, x, expectedToneBin(s, plan.fftSize));
}
