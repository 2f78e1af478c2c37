// The measurement's NEON kernels against its scalar kernels: the same power
// spectrum, the same logarithm sum and the same (tone, noise) to the bit on
// blocks from full-scale tones to zeros, subnormal numbers, infinities and
// NaN. NEON flushes subnormal numbers to zero and drops NaN payloads; where
// that could show, the NEON kernels must decline and leave the block to the
// scalar ones. Runs on ARM with NEON (the unit; qemu-arm's default CPU);
// skipped elsewhere.
#include <algorithm>
#include <cctype>
#include <cfenv>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rf_sweeper.h"
#include "tone_measure.h"

using cf = std::complex<float>;

namespace {

constexpr uint32_t N = 1024;

uint32_t bitsOf(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

uint64_t bitsOf(double v)
{
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

float fromBits(uint32_t b)
{
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Complex tone of amplitude amp at `cycles` per sample, phase 0.3.
std::vector<cf> tone(double amp, double cycles, uint32_t n = N)
{
    std::vector<cf> x(n);
    for (uint32_t i = 0; i < n; i++) {
        const double ph = 2 * M_PI * cycles * i + 0.3;
        x[i] = cf(static_cast<float>(amp * std::cos(ph)), static_cast<float>(amp * std::sin(ph)));
    }
    return x;
}

std::vector<cf> addNoise(std::vector<cf> x, double sigma, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, sigma);
    for (cf &v : x)
        v += cf(static_cast<float>(g(rng)), static_cast<float>(g(rng)));
    return x;
}

// Receive snapshot words as the radio hands them over, tone plus noise,
// quantised to 16 bits.
std::vector<cf> snapshotBlock(double amp, double cycles, double sigma, unsigned seed)
{
    const std::vector<cf> analog = addNoise(tone(amp, cycles), sigma, seed);
    std::vector<cf> x(N);
    auto word = [](float v) {
        const long q = std::lround(std::min(32767.0, std::max(-32768.0, v * 32768.0)));
        return static_cast<uint32_t>(q) & 0xffffu;
    };
    for (uint32_t i = 0; i < N; i++)
        x[i] = snapshotWordToSample(word(analog[i].real()) | word(analog[i].imag()) << 16);
    return x;
}

// Whether the NEON kernels must vouch for a block themselves, must decline
// it, or may do either (the result is the same either way).
enum class Neon { Answers, Declines, Either };

struct KernelCase {
    std::string label;
    std::function<std::vector<cf>()> block;
    Neon neon;
};

void PrintTo(const KernelCase &c, std::ostream *os)
{
    *os << c.label;
}

class SpectrumKernelsTest : public testing::TestWithParam<KernelCase> {
protected:
    void SetUp() override
    {
        if (!spectrumKernelsAvailable(SpectrumKernels::Neon))
            GTEST_SKIP() << "no NEON kernels here: they are built for ARM and run on processors "
                            "with NEON (the unit, or qemu-arm)";
    }
};

const float kQuietNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

const KernelCase kCases[] = {
    {"full-scale tone on bin 600", [] { return tone(1.0, (600.0 - N / 2) / N); }, Neon::Answers},
    {"full-scale tone at the RF sweep position", [] { return tone(1.0, 1.0 / 7); }, Neon::Answers},
    {"tone at bin 0 over noise", [] { return addNoise(tone(0.5, -0.5), 1e-4, 2); }, Neon::Answers},
    {"tone at bin 0 alone (some bins empty)", [] { return tone(0.5, -0.5); }, Neon::Declines},
    {"tone at bin 1023 over noise",
     [] { return addNoise(tone(0.25, 511.0 / N), 1e-3, 3); },
     Neon::Answers},
    {"tone between bins over noise",
     [] { return addNoise(tone(0.1, 0.2371), 3e-4, 4); },
     Neon::Answers},
    {"several tones",
     [] {
         auto x = tone(0.3, 0.1);
         const auto b = tone(0.2, -0.33), c = tone(0.01, 0.49);
         for (uint32_t i = 0; i < N; i++)
             x[i] += b[i] + c[i];
         return x;
     },
     Neon::Answers},
    {"noise only", [] { return addNoise(std::vector<cf>(N), 1e-2, 5); }, Neon::Answers},
    {"converter words: tone over noise",
     [] { return snapshotBlock(0.15, 1.0 / 7, 3e-4, 6); },
     Neon::Answers},
    {"converter words: noise a few steps wide",
     [] { return snapshotBlock(0.0, 0.0, 3.0 / 32768, 7); },
     Neon::Answers},
    {"converter words at full scale, clipped",
     [] { return snapshotBlock(1.05, 0.1, 3.0 / 32768, 14); },
     Neon::Answers},
    {"full scale: every sample -1 - 1j",
     [] { return std::vector<cf>(N, cf(-1.0f, -1.0f)); },
     Neon::Either}, // a constant's far bins hold rounding errors, or nothing
    {"full scale: alternating corners",
     [] {
         std::vector<cf> x(N);
         for (uint32_t i = 0; i < N; i++)
             x[i] = (i * 7919u) % 3 ? cf(1.0f, -1.0f) : cf(-1.0f, 0.999969482421875f);
         return x;
     },
     Neon::Declines}, // its spectrum has empty bins
    {"large values", [] { return addNoise(tone(1e15, 0.1), 1e12, 8); }, Neon::Answers},
    {"small values, powers still normal",
     [] { return addNoise(tone(1e-15, 0.1), 1e-16, 9); },
     Neon::Answers},
    {"tiny values: powers underflow",
     [] { return addNoise(tone(1e-25, 0.1), 1e-26, 10); },
     Neon::Declines},
    {"subnormal samples", [] { return addNoise(tone(1e-39, 0.1), 1e-40, 11); }, Neon::Declines},
    {"one subnormal sample among normal ones",
     [] {
         auto x = addNoise(tone(0.5, 0.1), 1e-3, 12);
         x[300] = cf(fromBits(0x00000123u), 0.25f);
         return x;
     },
     Neon::Declines}, // the sample is flushed: only the flags tell
    {"zeros", [] { return std::vector<cf>(N); }, Neon::Declines},
    {"one non-zero sample (window zero there)",
     [] {
         std::vector<cf> x(N);
         x[0] = cf(1.0f, 1.0f);
         return x;
     },
     Neon::Declines},
    {"impulse", [] {
         std::vector<cf> x(N);
         x[512] = cf(1.0f, 0.0f);
         return x;
     },
     Neon::Answers},
    {"infinite sample",
     [] {
         auto x = tone(0.5, 0.1);
         x[100] = cf(kInf, 0.0f);
         return x;
     },
     Neon::Declines},
    {"infinite sample where the window is zero",
     [] {
         auto x = tone(0.5, 0.1);
         x[0] = cf(-kInf, kInf);
         return x;
     },
     Neon::Declines},
    {"quiet NaN sample",
     [] {
         auto x = tone(0.5, 0.1);
         x[100] = cf(kQuietNan, 0.0f);
         return x;
     },
     Neon::Declines},
    {"negative NaN with a payload",
     [] {
         auto x = tone(0.5, 0.1);
         x[700] = cf(0.0f, fromBits(0xffc12345u));
         return x;
     },
     Neon::Declines},
    {"signalling NaN",
     [] {
         auto x = tone(0.5, 0.1);
         x[5] = cf(fromBits(0x7f800001u), 0.0f);
         return x;
     },
     Neon::Declines},
};

TEST_P(SpectrumKernelsTest, NeonGivesTheScalarResultToTheBit)
{
    const KernelCase &c = GetParam();
    const std::vector<cf> x = c.block();
    const SpectrumPlan &plan = spectrumPlan();

    std::vector<float> scalarPower(N), neonPower(N);
    double scalarSum = 0, neonSum = 0;
    const bool scalarWhole =
        spectrumPowerLog2(SpectrumKernels::Scalar, plan, x.data(), scalarPower.data(), scalarSum);
    const bool neonWhole =
        spectrumPowerLog2(SpectrumKernels::Neon, plan, x.data(), neonPower.data(), neonSum);
    if (c.neon != Neon::Either) {
        EXPECT_EQ(neonWhole, c.neon == Neon::Answers);
    }
    if (neonWhole) {
        ASSERT_TRUE(scalarWhole) << "NEON vouched for a spectrum with an entry that is not normal";
        for (uint32_t m = 0; m < N; m++)
            ASSERT_EQ(bitsOf(neonPower[m]), bitsOf(scalarPower[m])) << "entry " << m;
        EXPECT_EQ(bitsOf(neonSum), bitsOf(scalarSum));
    }

    // The whole measurement at a few tone positions (inside, at the edges,
    // off the spectrum), whichever kernels answer.
    for (int64_t bin : {658, 512, 5, 1020, 2000}) {
        const auto scalar = measureSpectrumWith(SpectrumKernels::Scalar, plan, x.data(), bin);
        const auto neon = measureSpectrumWith(SpectrumKernels::Neon, plan, x.data(), bin);
        const auto chosen = measureSpectrum(plan, x.data(), bin);
        EXPECT_EQ(bitsOf(neon.first), bitsOf(scalar.first)) << "tone, bin " << bin;
        EXPECT_EQ(bitsOf(neon.second), bitsOf(scalar.second)) << "noise, bin " << bin;
        EXPECT_EQ(bitsOf(chosen.first), bitsOf(scalar.first)) << "tone, bin " << bin;
        EXPECT_EQ(bitsOf(chosen.second), bitsOf(scalar.second)) << "noise, bin " << bin;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, SpectrumKernelsTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<KernelCase> &info) {
                             std::string name;
                             for (char ch : info.param.label)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// Every size the NEON kernels serve: the bottom level, the levels between
// and the last one at each width.
TEST_F(SpectrumKernelsTest, EveryPowerOf4SizeFrom16)
{
    std::mt19937 rng(1216);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (uint32_t n : {16u, 64u, 256u, 1024u, 4096u}) {
        SpectrumPlan plan;
        spectrumPlanInit(plan, n);
        for (int block = 0; block < 3; block++) {
            std::vector<cf> x(n);
            for (cf &v : x)
                v = cf(u(rng), u(rng));
            std::vector<float> scalarPower(n), neonPower(n);
            double scalarSum = 0, neonSum = 0;
            ASSERT_TRUE(spectrumPowerLog2(SpectrumKernels::Scalar, plan, x.data(),
                                          scalarPower.data(), scalarSum));
            ASSERT_TRUE(spectrumPowerLog2(SpectrumKernels::Neon, plan, x.data(), neonPower.data(),
                                          neonSum))
                << "n = " << n;
            for (uint32_t m = 0; m < n; m++)
                ASSERT_EQ(bitsOf(neonPower[m]), bitsOf(scalarPower[m])) << "n = " << n << ", " << m;
            EXPECT_EQ(bitsOf(neonSum), bitsOf(scalarSum)) << "n = " << n;
        }
    }
    // A size it does not serve is declined, and measured by the scalar kernels.
    for (uint32_t n : {4u}) {
        SpectrumPlan plan;
        spectrumPlanInit(plan, n);
        const std::vector<cf> x = tone(0.5, 0.1, n);
        std::vector<float> power(n);
        double sum;
        EXPECT_FALSE(spectrumPowerLog2(SpectrumKernels::Neon, plan, x.data(), power.data(), sum))
            << "n = " << n;
        const auto scalar = measureSpectrumWith(SpectrumKernels::Scalar, plan, x.data(), n / 3);
        const auto neon = measureSpectrumWith(SpectrumKernels::Neon, plan, x.data(), n / 3);
        EXPECT_EQ(bitsOf(neon.first), bitsOf(scalar.first)) << "n = " << n;
        EXPECT_EQ(bitsOf(neon.second), bitsOf(scalar.second)) << "n = " << n;
    }
}

// The kernels clear the cumulative underflow flags for themselves; a flag
// the program had raised before is still raised after.
TEST_F(SpectrumKernelsTest, RaisedFloatingPointFlagsStayRaised)
{
    const std::vector<cf> x = addNoise(tone(0.5, 0.1), 1e-3, 13);
    std::vector<float> power(N);
    double sum;
    std::feclearexcept(FE_ALL_EXCEPT);
    std::feraiseexcept(FE_UNDERFLOW);
    ASSERT_TRUE(
        spectrumPowerLog2(SpectrumKernels::Neon, spectrumPlan(), x.data(), power.data(), sum));
    EXPECT_TRUE(std::fetestexcept(FE_UNDERFLOW));
    std::feclearexcept(FE_ALL_EXCEPT);
}

} // namespace
