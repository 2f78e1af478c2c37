// A second FFT, independent of the measurement's radix-4 path: recursive
// mixed-radix decimation in time (radix 2, 3, 4 and 5 butterflies and a
// direct transform for any other prime) for any size. The tests hold the
// measurement's transform against it (for 1024 points the two must agree to
// the bit: the same decimation over the same twiddles) and the reference
// measurement is built on it.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

struct MixedRadixPlan {
    uint32_t fftSize = 0;
    // exp(-j 2 pi k / N), computed as the measurement's plan computes them.
    std::vector<std::complex<float>> twiddles;
    // Radix of each stage and the transform length left after it.
    std::vector<unsigned> factors;
    std::vector<unsigned> remainders;
    // Work area of the general-radix butterfly.
    mutable std::vector<std::complex<float>> scratch;
};

namespace mixed_radix_detail {

using cf = std::complex<float>;

inline cf cmul(cf a, cf b)
{
    return cf(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

inline void butterfly2(cf *out, size_t stride, const MixedRadixPlan &plan, size_t m)
{
    cf *out2 = out + m;
    const cf *tw = plan.twiddles.data();
    for (size_t k = 0; k < m; k++) {
        const cf t = cmul(out2[k], tw[k * stride]);
        out2[k] = out[k] - t;
        out[k] += t;
    }
}

inline void butterfly3(cf *out, size_t stride, const MixedRadixPlan &plan, size_t m)
{
    const cf *tw = plan.twiddles.data();
    const float epi3 = tw[stride * m].imag();
    const size_t m2 = 2 * m;
    for (size_t k = 0; k < m; k++) {
        const cf s1 = cmul(out[k + m], tw[k * stride]);
        const cf s2 = cmul(out[k + m2], tw[2 * k * stride]);
        const cf s3 = s1 + s2;
        cf s0 = s1 - s2;
        out[k + m] = cf(out[k].real() - s3.real() * 0.5f, out[k].imag() - s3.imag() * 0.5f);
        s0 = cf(s0.real() * epi3, s0.imag() * epi3);
        out[k] += s3;
        out[k + m2] = cf(out[k + m].real() + s0.imag(), out[k + m].imag() - s0.real());
        out[k + m] = cf(out[k + m].real() - s0.imag(), out[k + m].imag() + s0.real());
    }
}

inline void butterfly4(cf *out, size_t stride, const MixedRadixPlan &plan, size_t m)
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
        out[k + m] = cf(s5.real() + s4.imag(), s5.imag() - s4.real());
        out[k + m3] = cf(s5.real() - s4.imag(), s5.imag() + s4.real());
    }
}

inline void butterfly5(cf *out, size_t stride, const MixedRadixPlan &plan, size_t m)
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
inline void butterflyGeneric(cf *out, size_t stride, const MixedRadixPlan &plan, size_t m, size_t p)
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
inline void mixedRadixStage(const MixedRadixPlan &plan, size_t stage, cf *out, const cf *in, size_t stride)
{
    const size_t p = plan.factors[stage];
    const size_t m = plan.remainders[stage];
    if (m == 1) {
        for (size_t q = 0; q < p; q++)
            out[q] = in[q * stride];
    } else {
        for (size_t q = 0; q < p; q++)
            mixedRadixStage(plan, stage + 1, out + q * m, in + q * stride, stride * p);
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

} // namespace mixed_radix_detail

// Stages: radix 4 while it divides, then 2, then odd numbers; a factor whose
// square exceeds what is left takes all of it.
inline MixedRadixPlan mixedRadixPlan(uint32_t n)
{
    if (n < 2)
        throw std::invalid_argument("transform size must be at least 2");
    MixedRadixPlan plan;
    plan.fftSize = n;
    plan.twiddles.resize(n);
    const float step = -6.2831855f / static_cast<float>(n);
    for (uint32_t k = 0; k < n; k++)
        plan.twiddles[k] = std::exp(std::complex<float>(0.0f, static_cast<float>(k) * step));
    unsigned rest = n;
    unsigned p = 4;
    do {
        while (rest % p != 0) {
            if (p == 4)
                p = 2;
            else if (p == 2)
                p = 3;
            else
                p += 2;
            if (static_cast<uint64_t>(p) * p > rest)
                p = rest;
        }
        rest /= p;
        plan.factors.push_back(p);
        plan.remainders.push_back(rest);
    } while (rest > 1);
    return plan;
}

// Forward transform, no scaling: out[k] = sum x[n] exp(-j 2 pi n k / N).
// in and out hold plan.fftSize samples and must not overlap.
inline void mixedRadixFft(const MixedRadixPlan &plan, const std::complex<float> *in,
                          std::complex<float> *out)
{
    mixed_radix_detail::mixedRadixStage(plan, 0, out, in, 1);
}
