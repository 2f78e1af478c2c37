// The measurement of one block: the program-wide plan, the FFT against a
// direct DFT, tone level and noise floor on blocks whose answer is known, the
// peak-search window at the spectrum's edges, and snapshot word conversion.
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mixed_radix_fft.h"
#include "mock_device.h"
#include "reference_measure.h"
#include "tone_measure.h"

using cf = std::complex<float>;
using testing::Return;

namespace {

constexpr uint32_t N = 1024;

// Level a full-scale complex tone exactly on a bin reads with the Hann window,
// worked out in double: 20 log10(sum w) - 10 log10(N sum w^2).
double onBinLevel()
{
    double sw = 0, sw2 = 0;
    for (uint32_t i = 0; i < N; i++) {
        const double w = 0.5 * (1 - std::cos(2 * M_PI * i / (N - 1)));
        sw += w;
        sw2 += w * w;
    }
    return 20 * std::log10(sw) - 10 * std::log10(N * sw2);
}

// A block holding complex tones; each sits exactly on centred spectrum entry
// `entry` (frequency entry - N/2 bins) with the given amplitude.
std::vector<cf> tones(std::initializer_list<std::pair<int, double>> list)
{
    std::vector<cf> x(N);
    for (uint32_t n = 0; n < N; n++) {
        std::complex<double> v = 0;
        for (const auto &[entry, amp] : list)
            v += amp * std::exp(std::complex<double>(0, 2 * M_PI * (entry - int(N / 2)) * n / N));
        x[n] = cf(static_cast<float>(v.real()), static_cast<float>(v.imag()));
    }
    return x;
}

// Settings that put the expected tone at centred entry c (rate N Hz, so one
// bin is 1 Hz).
CaptureSettings toneAt(double c)
{
    return CaptureSettings{double(N), 0, 0, c - N / 2, 0};
}

} // namespace

TEST(SpectrumPlan, ProgramPlanIsTheSpecifiedOne)
{
    const SpectrumPlan &plan = spectrumPlan();
    EXPECT_EQ(plan.fftSize, N);
    EXPECT_EQ(plan.digitReversed.size(), N);
    EXPECT_NEAR(plan.refLevel, 55.942, 0.0005);
    double sw2 = 0;
    for (const cf &w : plan.window)
        sw2 += double(w.real()) * w.real();
    EXPECT_NEAR(plan.refLevel, 10 * std::log10(N * sw2), 1e-4);

    ASSERT_EQ(plan.window.size(), N);
    EXPECT_EQ(plan.window[0], cf(0, 0));
    EXPECT_LT(plan.window[N - 1].real(), 1e-6f);
    for (uint32_t i = 0; i < N; i++) {
        EXPECT_EQ(plan.window[i].imag(), 0.0f);
        EXPECT_NEAR(plan.window[i].real(), 0.5 * (1 - std::cos(2 * M_PI * i / (N - 1))), 1e-6) << i;
    }
    ASSERT_EQ(plan.twiddles.size(), N);
    EXPECT_EQ(plan.twiddles[0], cf(1, 0));
    for (uint32_t k = 0; k < N; k++) {
        EXPECT_NEAR(plan.twiddles[k].real(), std::cos(-2 * M_PI * k / N), 1e-6) << k;
        EXPECT_NEAR(plan.twiddles[k].imag(), std::sin(-2 * M_PI * k / N), 1e-6) << k;
    }
}

// Only sizes the radix-4 transform serves are planned.
TEST(SpectrumPlan, RefusesSizesThatAreNoPowerOf4)
{
    for (uint32_t n : {0u, 1u, 2u, 8u, 360u, 512u, 1000u}) {
        SpectrumPlan plan;
        EXPECT_THROW(spectrumPlanInit(plan, n), std::invalid_argument) << n;
    }
    for (uint32_t n : {4u, 16u, 4096u}) {
        SpectrumPlan plan;
        EXPECT_NO_THROW(spectrumPlanInit(plan, n)) << n;
        EXPECT_EQ(plan.fftSize, n);
    }
}

// The second transform's stages, so that the sizes below reach every
// butterfly it has.
TEST(MixedRadixFft, StagesForOtherSizes)
{
    const struct {
        uint32_t n;
        std::vector<unsigned> factors, remainders;
    } cases[] = {
        {360, {4, 2, 3, 3, 5}, {90, 45, 15, 5, 1}},
        {77, {7, 11}, {11, 1}},
        {2, {2}, {1}},
        {13, {13}, {1}},
    };
    for (const auto &c : cases) {
        const MixedRadixPlan plan = mixedRadixPlan(c.n);
        EXPECT_EQ(plan.factors, c.factors) << c.n;
        EXPECT_EQ(plan.remainders, c.remainders) << c.n;
    }
}

// Both transforms against the definition: the measurement's radix-4 path
// (sizes that are powers of 4) and the mixed-radix recursion the tests
// compare it with, with every butterfly (2, 3, 4, 5 and the general one).
TEST(SpectrumFft, MatchesDirectDftOnRandomBlocks)
{
    std::mt19937 rng(20261216);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const struct {
        uint32_t n;
        bool radix4;
    } cases[] = {
        {1024, true}, {64, true}, {4, true},
        {1024, false}, {360, false}, {77, false}, {250, false}, {1000, false},
    };
    for (const auto &c : cases) {
        const uint32_t n = c.n;
        SpectrumPlan plan;
        if (c.radix4)
            spectrumPlanInit(plan, n);
        const MixedRadixPlan mixed = mixedRadixPlan(n);
        for (int block = 0; block < 2; block++) {
            std::vector<cf> x(n), X(n);
            for (cf &v : x)
                v = cf(u(rng), u(rng));
            if (c.radix4)
                spectrumFft(plan, x.data(), X.data());
            else
                mixedRadixFft(mixed, x.data(), X.data());
            double maxErr = 0, maxMag = 0;
            for (uint32_t k = 0; k < n; k++) {
                std::complex<double> ref = 0;
                for (uint32_t i = 0; i < n; i++)
                    ref += std::complex<double>(x[i]) *
                           std::polar(1.0, -2 * M_PI * double((uint64_t(i) * k) % n) / n);
                maxErr = std::max(maxErr, std::abs(std::complex<double>(X[k]) - ref));
                maxMag = std::max(maxMag, std::abs(ref));
            }
            EXPECT_LT(maxErr, 1e-5 * maxMag) << "n = " << n << (c.radix4 ? " radix-4" : " mixed radix");
        }
    }
}

// The measurement's radix-4 path is the recursion's decimation run level by
// level: the same operations on the same twiddles, so the same X to the bit.
TEST(SpectrumFft, Radix4PathIsTheRecursionBitForBit)
{
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const SpectrumPlan &plan = spectrumPlan();
    const MixedRadixPlan mixed = mixedRadixPlan(N);
    for (int block = 0; block < 20; block++) {
        std::vector<cf> x(N), fast(N), recursive(N);
        for (cf &v : x)
            v = cf(u(rng), u(rng)) * float(std::pow(10.0, -(block % 5)));
        spectrumFft(plan, x.data(), fast.data());
        mixedRadixFft(mixed, x.data(), recursive.data());
        for (uint32_t k = 0; k < N; k++)
            ASSERT_EQ(fast[k], recursive[k]) << "block " << block << " bin " << k;
    }
}

TEST(ToneBin, PositionFromSettings)
{
    const double rf = 600e6;
    EXPECT_EQ(expectedToneBin({10000000.0, 10000000.0 / 7, 0, rf, rf}, N), 658);
    EXPECT_EQ(expectedToneBin({10000000.0, 0, 0, rf, rf}, N), 512);
    // Baseband sweep of the receive side: tone 0.1 of the rate above, then below.
    EXPECT_EQ(expectedToneBin({10000000.0, 0, 0, 1e9, 999e6}, N), 614);
    EXPECT_EQ(expectedToneBin({10000000.0, 0, 0, 1e9, 1001e6}, N), 410);
    // Halves round away from zero.
    EXPECT_EQ(expectedToneBin(toneAt(512.5), N), 513);
    EXPECT_EQ(expectedToneBin(toneAt(511.5), N), 512);
    EXPECT_EQ(expectedToneBin(toneAt(-3.5), N), -4);
}

TEST(Measure, WorkedValues)
{
    const SpectrumPlan &plan = spectrumPlan();
    const double ref = onBinLevel();
    EXPECT_NEAR(ref, -1.77, 0.005);

    const auto onBin = tones({{600, 1.0}});
    EXPECT_NEAR(measureTone(plan, onBin.data(), toneAt(600)).first, ref, 0.001);

    // The RF sweep's tone, one seventh of the rate above the centre.
    std::vector<cf> seventh(N);
    for (uint32_t n = 0; n < N; n++)
        seventh[n] = cf(std::cos(2 * M_PI * n / 7), std::sin(2 * M_PI * n / 7));
    const double rf = 600e6;
    const auto [tone, noise] = measureTone(plan, seventh.data(), {10000000.0, 10000000.0 / 7, 0, rf, rf});
    EXPECT_NEAR(tone, -2.22, 0.005);
    EXPECT_LT(noise, tone - 40);
}

TEST(Measure, ZeroBlock)
{
    const std::vector<cf> zeros(N);
    const auto [tone, noise] = measureSpectrum(spectrumPlan(), zeros.data(), 658);
    EXPECT_FLOAT_EQ(tone, -200.0f - spectrumPlan().refLevel);
    EXPECT_NEAR(tone, -255.942, 0.001);
    EXPECT_TRUE(std::isinf(noise) && noise < 0);
}

// The noise floor is the mean of the bins' levels in dB, not the level of the
// mean power: for |X|^2 = |1 + 0.5 e^(-j theta)|^2 the former is 0 dB, the
// latter 0.97 dB.
TEST(Measure, NoiseFloorIsMeanOfBinLevels)
{
    const SpectrumPlan &plan = spectrumPlan();
    std::vector<cf> x(N);
    x[512] = cf(1, 0);
    x[513] = cf(0.5f * plan.window[512].real() / plan.window[513].real(), 0);
    const double w = plan.window[512].real();
    const auto [tone, noise] = measureSpectrum(plan, x.data(), 512);
    EXPECT_NEAR(noise, 20 * std::log10(w) - plan.refLevel, 0.005);
    EXPECT_NEAR(tone, 20 * std::log10(1.5 * w) - plan.refLevel, 0.005);
}

// Tones sit exactly on a bin, so each spreads only onto its two neighbours
// (the window's main lobe); the cases keep those neighbours where they do not
// change the answer.
struct WindowCase {
    const char *label;
    double position; // expected centred entry, as the settings give it
    std::initializer_list<std::pair<int, double>> block;
    double dbBelowFullScale; // level the peak search must find
};

TEST(Measure, SearchWindowEdges)
{
    const WindowCase cases[] = {
        {"both ends inclusive, low", 658, {{648, 1.0}}, 0},
        {"both ends inclusive, high", 658, {{668, 1.0}}, 0},
        {"strongest inside wins", 658, {{650, 0.1}, {660, 1.0}}, 0},
        {"just outside is not seen", 658, {{646, 1.0}, {670, 1.0}, {658, 0.1}}, -20},
        {"c = 5: only entry 15", 5, {{5, 1.0}, {15, 0.1}}, -20},
        {"c = 1020: 1010 .. 1023", 1020, {{1008, 1.0}, {1023, 0.1}}, -20},
        {"c = 1020 finds the strongest in range", 1020, {{1012, 0.5}, {1023, 0.1}}, -6.0206},
        {"c = 1015: window ends at 1023", 1015, {{1023, 0.5}, {1003, 1.0}}, -6.0206},
        {"c = 1040: last entry alone", 1040, {{1023, 0.1}, {1030 - 1024, 1.0}}, -20},
        {"tone far above: last entry", 512 + 3.0 * N, {{1023, 0.1}, {600, 1.0}}, -20},
        {"tone far below: last entry", 512 - 3.0 * N, {{1023, 0.1}, {10, 1.0}}, -20},
        {"c + 10 just below zero: last entry", -11, {{1023, 0.1}, {5, 1.0}}, -20},
    };
    const double ref = onBinLevel();
    for (const WindowCase &c : cases) {
        const auto x = tones(c.block);
        const auto [tone, noise] = measureTone(spectrumPlan(), x.data(), toneAt(c.position));
        EXPECT_NEAR(tone, ref + c.dbBelowFullScale, 0.01) << c.label;
    }
}

TEST(Measure, RateZeroTakesTheLastEntry)
{
    const auto x = tones({{1023, 0.1}, {512, 1.0}});
    const double tone = measureTone(spectrumPlan(), x.data(), {0, 0, 0, 600e6, 600e6}).first;
    EXPECT_NEAR(tone, onBinLevel() - 20, 0.01);
}

TEST(SnapshotWords, ConvertedExactly)
{
    const struct {
        uint32_t word;
        float i, q;
    } cases[] = {
        {0x80007FFFu, 0.999969482421875f, -1.0f},
        {0x00018000u, -1.0f, 0.000030517578125f},
        {0x00000000u, 0.0f, 0.0f},
        {0xFFFFFFFFu, -0.000030517578125f, -0.000030517578125f},
        {0x40000001u, 0.000030517578125f, 0.5f},
    };
    testing::NiceMock<MockDevice> dev;
    std::vector<unsigned> words;
    for (const auto &c : cases) {
        EXPECT_EQ(snapshotWordToSample(c.word), cf(c.i, c.q)) << std::hex << c.word;
        words.push_back(c.word);
    }
    EXPECT_CALL(dev, readRegisters(std::string("RX_SNOOPER"), 1u, 1024u)).WillOnce(Return(words));
    const std::vector<cf> block = readSamples<float>(&dev, 1);
    ASSERT_EQ(block.size(), std::size(cases)) << "as many samples as words came back";
    for (size_t k = 0; k < block.size(); k++)
        EXPECT_EQ(block[k], cf(cases[k].i, cases[k].q)) << k;
}

// The measurement takes shortcuts (split arrays, the level-by-level radix-4
// transform, the noise floor's logarithms summed by exponent and mantissa);
// every reported level stays within 0.001 dB of the step-by-step
// single-precision computation, over blocks from full-scale tones to
// converter noise.
TEST(Measure, AgreesWithStepByStepComputation)
{
    std::mt19937 rng(8);
    const SpectrumPlan &plan = spectrumPlan();
    double worstTone = 0, worstNoise = 0;
    for (int block = 0; block < 120; block++) {
        const double amp = std::pow(10.0, -(block % 6)); // 0 .. -100 dB tones
        const double sigma = std::pow(10.0, -2.0 - (block % 5)); // noise
        const double cycles = 0.5 * std::uniform_real_distribution<double>(-1, 1)(rng);
        std::normal_distribution<double> g(0.0, sigma);
        std::vector<cf> x(N);
        for (uint32_t n = 0; n < N; n++) {
            const double ph = 2 * M_PI * cycles * n;
            x[n] = cf(static_cast<float>(amp * std::cos(ph) + g(rng)),
                      static_cast<float>(amp * std::sin(ph) + g(rng)));
        }
        const int64_t c = 512 + std::llround(N * cycles);
        const auto got = measureSpectrum(plan, x.data(), c);
        const auto ref = referenceMeasure(plan, x.data(), c);
        worstTone = std::max(worstTone, std::abs(got.first - ref.first));
        worstNoise = std::max(worstNoise, std::abs(got.second - ref.second));
    }
    EXPECT_LT(worstTone, 0.001);
    EXPECT_LT(worstNoise, 0.001);
}

// A sample that is not a number spoils every bin, and so the noise floor.
TEST(Measure, UndefinedSampleGivesUndefinedNoiseFloor)
{
    auto x = tones({{658, 0.5}});
    x[100] = cf(std::numeric_limits<float>::quiet_NaN(), 0);
    EXPECT_TRUE(std::isnan(measureSpectrum(spectrumPlan(), x.data(), 658).second));
}
