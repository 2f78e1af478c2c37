// The tone measurement's hot loops in NEON, four lanes at a time: the
// windowed digit-reversed load fused with the bottom radix-4 level, the
// levels above it, the last level fused with the centred power spectrum, and
// the logarithms of the noise floor. Each lane performs exactly the scalar
// kernels' operations in their order (multiply-accumulate only in its
// non-fused ARMv7 form, which rounds the product first), so normal numbers
// give the same bits.
#include "spectrum_neon.h"

#if defined(__arm__) && defined(__ARM_NEON)

#include <arm_neon.h>

namespace {

// FPSCR cumulative flags: an input subnormal was flushed to zero (IDC), a
// result underflowed and, in NEON, was flushed to zero (UFC).
constexpr uint32_t kFpscrIdc = 1u << 7;
constexpr uint32_t kFpscrUfc = 1u << 3;
constexpr uint32_t kFlushFlags = kFpscrIdc | kFpscrUfc;

inline uint32_t readFpscr()
{
    uint32_t v;
    asm volatile("vmrs %0, fpscr" : "=r"(v) : : "memory");
    return v;
}

inline void writeFpscr(uint32_t v)
{
    asm volatile("vmsr fpscr, %0" : : "r"(v) : "memory");
}

// 4x4 transposes of the rows r0..r3 (real parts) and i0..i3 (imaginary
// parts); row d of the result is stored as four complex values at
// out + 2 * d * stride.
inline void storeTransposed(float *out, uint32_t stride, float32x4_t r0, float32x4_t r1,
                            float32x4_t r2, float32x4_t r3, float32x4_t i0, float32x4_t i1,
                            float32x4_t i2, float32x4_t i3)
{
    const float32x4x2_t r01 = vtrnq_f32(r0, r1), r23 = vtrnq_f32(r2, r3);
    const float32x4x2_t i01 = vtrnq_f32(i0, i1), i23 = vtrnq_f32(i2, i3);
    float32x4x2_t row;
    row.val[0] = vcombine_f32(vget_low_f32(r01.val[0]), vget_low_f32(r23.val[0]));
    row.val[1] = vcombine_f32(vget_low_f32(i01.val[0]), vget_low_f32(i23.val[0]));
    vst2q_f32(out, row);
    row.val[0] = vcombine_f32(vget_low_f32(r01.val[1]), vget_low_f32(r23.val[1]));
    row.val[1] = vcombine_f32(vget_low_f32(i01.val[1]), vget_low_f32(i23.val[1]));
    vst2q_f32(out + 2 * stride, row);
    row.val[0] = vcombine_f32(vget_high_f32(r01.val[0]), vget_high_f32(r23.val[0]));
    row.val[1] = vcombine_f32(vget_high_f32(i01.val[0]), vget_high_f32(i23.val[0]));
    vst2q_f32(out + 4 * stride, row);
    row.val[0] = vcombine_f32(vget_high_f32(r01.val[1]), vget_high_f32(r23.val[1]));
    row.val[1] = vcombine_f32(vget_high_f32(i01.val[1]), vget_high_f32(i23.val[1]));
    vst2q_f32(out + 6 * stride, row);
}

// Windowed digit-reversed load and the bottom level (m = 1, all twiddles 1)
// into y, n interleaved complex values. Output position j = 4t + q takes
// input q * n/4 + r(t), r the reversal of t's digits; for four inputs u ..
// u + 3 of one quarter (u a multiple of 4) the positions are
// rev[u] + d * n/4 + q, d = 0 .. 3. So each lane d runs one butterfly over
// the four quarters, and a transpose turns the four outputs q of the four
// lanes into four contiguous runs.
__attribute__((noinline)) void bottomLevel(uint32_t n, const float *x, const float *win,
                                           const uint32_t *rev, float *y)
{
    const uint32_t quarter = n / 4;
    for (uint32_t u = 0; u < quarter; u += 4) {
        float32x4_t ar[4], ai[4];
        for (uint32_t q = 0; q < 4; q++) {
            const uint32_t i = 2 * (q * quarter + u);
            const float32x4x2_t v = vld2q_f32(x + i);
            const float32x4_t w = vld2q_f32(win + i).val[0];
            ar[q] = vmulq_f32(v.val[0], w);
            ai[q] = vmulq_f32(v.val[1], w);
        }
        const float32x4_t s5r = vsubq_f32(ar[0], ar[2]), s5i = vsubq_f32(ai[0], ai[2]);
        const float32x4_t g0r = vaddq_f32(ar[0], ar[2]), g0i = vaddq_f32(ai[0], ai[2]);
        const float32x4_t s3r = vaddq_f32(ar[1], ar[3]), s3i = vaddq_f32(ai[1], ai[3]);
        const float32x4_t s4r = vsubq_f32(ar[1], ar[3]), s4i = vsubq_f32(ai[1], ai[3]);
        storeTransposed(y + 2 * rev[u], quarter, vaddq_f32(g0r, s3r), vaddq_f32(s5r, s4i),
                        vsubq_f32(g0r, s3r), vsubq_f32(s5r, s4i), vaddq_f32(g0i, s3i),
                        vsubq_f32(s5i, s4r), vsubq_f32(g0i, s3i), vaddq_f32(s5i, s4r));
    }
}

// Outputs of one radix-4 butterfly across four k.
struct Butterfly {
    float32x4_t r0, i0, r1, i1, r2, i2, r3, i3;
};

// tw: the level's twiddles for these four k in the plan's lane layout.
inline Butterfly butterfly(const float *tw, float32x4x2_t a0, float32x4x2_t a1, float32x4x2_t a2,
                           float32x4x2_t a3)
{
    const float32x4x2_t w1 = vld2q_f32(tw), w2 = vld2q_f32(tw + 8), w3 = vld2q_f32(tw + 16);
    const float32x4_t a0r = a0.val[0], a0i = a0.val[1], a1r = a1.val[0], a1i = a1.val[1];
    const float32x4_t a2r = a2.val[0], a2i = a2.val[1], a3r = a3.val[0], a3i = a3.val[1];
    // a*b - c*d as round(round(a*b) - round(c*d)): vmls rounds its product.
    const float32x4_t s0r = vmlsq_f32(vmulq_f32(a1r, w1.val[0]), a1i, w1.val[1]);
    const float32x4_t s0i = vmlaq_f32(vmulq_f32(a1r, w1.val[1]), a1i, w1.val[0]);
    const float32x4_t s1r = vmlsq_f32(vmulq_f32(a2r, w2.val[0]), a2i, w2.val[1]);
    const float32x4_t s1i = vmlaq_f32(vmulq_f32(a2r, w2.val[1]), a2i, w2.val[0]);
    const float32x4_t s2r = vmlsq_f32(vmulq_f32(a3r, w3.val[0]), a3i, w3.val[1]);
    const float32x4_t s2i = vmlaq_f32(vmulq_f32(a3r, w3.val[1]), a3i, w3.val[0]);
    const float32x4_t s5r = vsubq_f32(a0r, s1r), s5i = vsubq_f32(a0i, s1i);
    const float32x4_t g0r = vaddq_f32(a0r, s1r), g0i = vaddq_f32(a0i, s1i);
    const float32x4_t s3r = vaddq_f32(s0r, s2r), s3i = vaddq_f32(s0i, s2i);
    const float32x4_t s4r = vsubq_f32(s0r, s2r), s4i = vsubq_f32(s0i, s2i);
    return Butterfly{vaddq_f32(g0r, s3r), vaddq_f32(g0i, s3i), vaddq_f32(s5r, s4i),
                     vsubq_f32(s5i, s4r), vsubq_f32(g0r, s3r), vsubq_f32(g0i, s3i),
                     vsubq_f32(s5r, s4i), vaddq_f32(s5i, s4r)};
}

inline float32x4x2_t pair(float32x4_t re, float32x4_t im)
{
    float32x4x2_t v;
    v.val[0] = re;
    v.val[1] = im;
    return v;
}

// One level with 4 <= m < n/4, in place on y (interleaved complex values).
__attribute__((noinline)) void level(uint32_t n, uint32_t m, const float *twLevel, float *y)
{
    for (uint32_t o = 0; o < n; o += 4 * m) {
        float *y0 = y + 2 * o, *y1 = y0 + 2 * m, *y2 = y1 + 2 * m, *y3 = y2 + 2 * m;
        const float *tw = twLevel;
        for (const float *end = y1; y0 != end; y0 += 8, y1 += 8, y2 += 8, y3 += 8, tw += 24) {
            const Butterfly b =
                butterfly(tw, vld2q_f32(y0), vld2q_f32(y1), vld2q_f32(y2), vld2q_f32(y3));
            vst2q_f32(y0, pair(b.r0, b.i0));
            vst2q_f32(y1, pair(b.r1, b.i1));
            vst2q_f32(y2, pair(b.r2, b.i2));
            vst2q_f32(y3, pair(b.r3, b.i3));
        }
    }
}

// r*r + i*i as round(round(r*r) + round(i*i)).
inline float32x4_t norm(float32x4_t r, float32x4_t i)
{
    return vmlaq_f32(vmulq_f32(r, r), i, i);
}

// The last level (m = n/4, one block) straight into the centred power
// spectrum: output q*m + k lands at entry (q*m + k + n/2) mod n.
__attribute__((noinline)) void lastLevelPower(uint32_t n, const float *tw, const float *y,
                                              float *power)
{
    const uint32_t m = n / 4;
    const float *y0 = y, *y1 = y + 2 * m, *y2 = y + 4 * m, *y3 = y + 6 * m;
    float *p0 = power + 2 * m, *p1 = power + 3 * m, *p2 = power, *p3 = power + m;
    for (const float *end = y1; y0 != end;
         y0 += 8, y1 += 8, y2 += 8, y3 += 8, p0 += 4, p1 += 4, p2 += 4, p3 += 4, tw += 24) {
        const Butterfly b = butterfly(tw, vld2q_f32(y0), vld2q_f32(y1), vld2q_f32(y2), vld2q_f32(y3));
        vst1q_f32(p0, norm(b.r0, b.i0));
        vst1q_f32(p1, norm(b.r1, b.i1));
        vst1q_f32(p2, norm(b.r2, b.i2));
        vst1q_f32(p3, norm(b.r3, b.i3));
    }
}

// a / b lane by lane with VFP's division on the single registers that alias
// q0 and q1, without moving the lanes through core registers.
inline float32x4_t divideLanes(float32x4_t a, float32x4_t b)
{
    register float32x4_t q0 asm("q0") = a;
    register float32x4_t q1 asm("q1") = b;
    asm("vdiv.f32 s0, s0, s4\n\t"
        "vdiv.f32 s1, s1, s5\n\t"
        "vdiv.f32 s2, s2, s6\n\t"
        "vdiv.f32 s3, s3, s7"
        : "+w"(q0)
        : "w"(q1));
    return q0;
}

// The logarithms' eight lanes, four at a time. NEON has no
// divide; t = (m-1)/(m+1) takes one VFP division per lane, the scalar
// kernels' own instruction, so t is the same to the bit (a reciprocal
// estimate refined by Newton steps is not). Returns whether any entry is not
// a positive, finite, normal number.
__attribute__((noinline)) bool log2Lanes(const float *v, uint32_t n, Log2Lanes &out)
{
    const uint32x4_t kNormalLow = vdupq_n_u32(0x00800000u);
    const uint32x4_t kRecentre = vdupq_n_u32(0x3f800000u - 0x3f3504f3u);
    const uint32x4_t kMantissa = vdupq_n_u32(0x007fffffu);
    const uint32x4_t kSqrtHalf = vdupq_n_u32(0x3f3504f3u);
    const float32x4_t one = vdupq_n_f32(1.0f);
    const float32x4_t c3 = vdupq_n_f32(1.0f / 3), c5 = vdupq_n_f32(1.0f / 5);
    const float32x4_t c7 = vdupq_n_f32(1.0f / 7), c9 = vdupq_n_f32(1.0f / 9);
    const float32x4_t log2e = vdupq_n_f32(1.4426950408889634f);
    // Positive normal finite floats lie in [0x00800000, 0x7f800000): their
    // bits less 0x00800000 stay below 0x7f000000 (anything else wraps or
    // lands above).
    uint32x4_t worst = vdupq_n_u32(0);
    uint32x4_t biasedExponents = vdupq_n_u32(0);
    float32x4_t lanes[2] = {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)};
    for (uint32_t i = 0; i < n; i += 4) {
        const uint32x4_t bits = vreinterpretq_u32_f32(vld1q_f32(v + i));
        worst = vmaxq_u32(worst, vsubq_u32(bits, kNormalLow));
        // Mantissa scaled into [sqrt(1/2), sqrt(2)), exponent to match.
        const uint32x4_t shifted = vaddq_u32(bits, kRecentre);
        biasedExponents = vsraq_n_u32(biasedExponents, shifted, 23);
        const float32x4_t m =
            vreinterpretq_f32_u32(vaddq_u32(vandq_u32(shifted, kMantissa), kSqrtHalf));
        const float32x4_t t = divideLanes(vsubq_f32(m, one), vaddq_f32(m, one));
        const float32x4_t t2 = vmulq_f32(t, t);
        float32x4_t series = vaddq_f32(c7, vmulq_f32(t2, c9));
        series = vaddq_f32(c5, vmulq_f32(t2, series));
        series = vaddq_f32(c3, vmulq_f32(t2, series));
        series = vaddq_f32(one, vmulq_f32(t2, series));
        // 2t exactly as t + t.
        const float32x4_t term = vmulq_f32(vmulq_f32(vaddq_f32(t, t), series), log2e);
        float32x4_t &lane = lanes[(i / 4) % 2];
        lane = vaddq_f32(lane, term);
    }
    vst1q_f32(out.lanes, lanes[0]);
    vst1q_f32(out.lanes + 4, lanes[1]);
    const uint32x2_t e2 = vadd_u32(vget_low_u32(biasedExponents), vget_high_u32(biasedExponents));
    out.exponents = static_cast<int32_t>(vget_lane_u32(vpadd_u32(e2, e2), 0)) -
                    127 * static_cast<int32_t>(n);
    const uint32x2_t w2 = vmax_u32(vget_low_u32(worst), vget_high_u32(worst));
    return vget_lane_u32(vpmax_u32(w2, w2), 0) >= 0x7f000000u;
}

} // namespace

bool spectrumNeonBuilt()
{
    return true;
}

bool spectrumPowerLog2Neon(uint32_t n, const float *x, const float *window,
                           const uint32_t *digitReversed, const float *laneTwiddles, float *work,
                           float *power, Log2Lanes &log2)
{
    if (n < 16 || (n & (n - 1)) != 0)
        return false;
    float *y = work;
    // The cumulative flags are cleared for the kernels and the ones that were
    // set are put back afterwards. Every kernel is a call that writes memory,
    // so none moves across the flag accesses.
    const uint32_t before = readFpscr();
    writeFpscr(before & ~kFlushFlags);
    bottomLevel(n, x, window, digitReversed, y);
    // laneTwiddles runs from the largest m down.
    const float *tw = laneTwiddles;
    uint32_t offsets[16];
    uint32_t levels = 0;
    for (uint32_t m = n / 4, offset = 0; m >= 4; offset += 6 * m, m /= 4)
        offsets[levels++] = offset;
    for (uint32_t m = 4, l = levels; m < n / 4; m *= 4)
        level(n, m, tw + offsets[--l], y);
    lastLevelPower(n, tw + offsets[0], y, power);
    const bool bad = log2Lanes(power, n, log2);
    const uint32_t after = readFpscr();
    writeFpscr(after | (before & kFlushFlags));
    return !bad && (after & kFlushFlags) == 0;
}

#else

bool spectrumNeonBuilt()
{
    return false;
}

bool spectrumPowerLog2Neon(uint32_t, const float *, const float *, const uint32_t *, const float *,
                           float *, float *, Log2Lanes &)
{
    return false;
}

#endif
