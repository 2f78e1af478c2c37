// The signal model behind the receive snapshot: which transmit channel reaches
// which receive channel in the current loopback state, at what level, and what
// a 16-bit snapshot of tone, DC offset and noise looks like.
#include "vela_radio.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

namespace vela {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Coupling of each loopback path and its slope over RF frequency.
struct Coupling {
    double lossDb;
    double slopeDbPerGHz;
};
constexpr Coupling kLmsLoop{-50.0, -0.6};
constexpr Coupling kCalLeak{-60.0, -1.0};
constexpr Coupling kCable{-45.0, -1.5};

constexpr double kAdcNoiseDbfs = -72.0;    // converter noise, whatever the gains
constexpr double kInputNoiseDbfs = -118.0; // thermal noise before the receive stages
constexpr double kDcI = 0.010;             // receive DC offset without correction
constexpr double kDcQ = -0.006;

// One step of the SplitMix64 generator.
inline uint64_t splitmix64(uint64_t &state)
{
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// A sample value as the converter's 16-bit two's complement word: rounded to
// the nearest step (ties to even, as nearbyint in the default rounding mode:
// adding and taking away 1.5 * 2^52 leaves the rounded value for any
// |v| < 2^51) and held at full scale.
inline unsigned quantise(double v)
{
    constexpr double kRound = 6755399441055744.0;
    const double s = std::clamp((v * 32768.0 + kRound) - kRound, -32768.0, 32767.0);
    return static_cast<unsigned>(static_cast<int>(s)) & 0xffffu;
}

double dbToPower(double db)
{
    return std::pow(10.0, db / 10.0);
}

// A switch setting is on only when it holds exactly "true".
bool isTrue(const std::map<std::string, std::string> &settings, const char *key)
{
    const auto it = settings.find(key);
    return it != settings.end() && it->second == "true";
}

}  // namespace

double VelaRadio::gainInEffect(int dir, size_t ch, const char *name) const
{
    for (const auto &s : options_.faults.stuck)
        if (s.first == name)
            return s.second;
    const auto &gains = path(dir, ch).gains;
    const auto it = gains.find(name);
    return it == gains.end() ? 0.0 : it->second;
}

double VelaRadio::pathGain(int dir, size_t ch, unsigned pathBit) const
{
    std::size_t n = 0;
    const GainStage *stages = stagesOf(dir, n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (stages[i].paths & pathBit)
            sum += gainInEffect(dir, ch, stages[i].name);
    return sum;
}

bool VelaRadio::settingTrue(int dir, size_t ch, const char *key) const
{
    return isTrue(path(dir, ch).settings, key);
}

long VelaRadio::tsgLevel(size_t txCh) const
{
    const auto &settings = path(kTx, txCh).settings;
    const auto it = settings.find("TSP_TSG_CONST");
    return it == settings.end() ? 0 : std::strtol(it->second.c_str(), nullptr, 10);
}

std::vector<VelaRadio::Tone> VelaRadio::tonesReaching(size_t rxCh) const
{
    std::vector<Tone> tones;
    if (options_.faults.deadRx[rxCh])
        return tones;
    const Path &rx = path(kRx, rxCh);
    const size_t other = 1 - rxCh;

    auto add = [&](size_t txCh, const Coupling &c, unsigned pathBit) {
        if (options_.faults.deadTx[txCh])
            return;
        const long tsg = tsgLevel(txCh);
        if (tsg <= 0)
            return;
        const Path &tx = path(kTx, txCh);
        const double toneRf = tx.rf + tx.bb;
        const double offset = toneRf - (rx.rf + rx.bb);
        const double x = offset / rx.rate;
        // Beyond half the rate the decimation filters leave nothing.
        if (!(std::fabs(x) < 0.5))
            return;
        double level = 20.0 * std::log10(static_cast<double>(tsg) / 32768.0) + pathGain(kTx, txCh, pathBit) +
                       pathGain(kRx, rxCh, pathBit) + c.lossDb + c.slopeDbPerGHz * toneRf / 1e9 -
                       0.5 * (2.0 * x) * (2.0 * x) + options_.faults.excessDb;
        for (const auto &d : options_.faults.droop)
            if (toneRf > d.first)
                level -= d.second;
        tones.push_back(Tone{static_cast<int>(txCh), level, offset});
    };

    if (rx.antenna == "LB2") {
        add(other, kLmsLoop, kLoopbackPath);
    } else {
        if (isTrue(deviceSettings_, "FE_ENABLE_CAL_PATH"))
            add(rxCh, kCalLeak, kFrontEndPath);
        if (settingTrue(kTx, other, "TX_ENB_OVERRIDE"))
            add(other, kCable, kFrontEndPath);
    }
    return tones;
}

double VelaRadio::noisePower(size_t rxCh) const
{
    const unsigned input = path(kRx, rxCh).antenna == "LB2" ? kLoopbackPath : kFrontEndPath;
    return dbToPower(kAdcNoiseDbfs) + dbToPower(kInputNoiseDbfs + pathGain(kRx, rxCh, input));
}

std::vector<unsigned> VelaRadio::snapshot(size_t ch, size_t words) const
{
    const Path &rx = path(kRx, ch);
    const std::complex<double> dc = rx.dcCorrection ? std::complex<double>() : std::complex<double>(kDcI, kDcQ);
    std::vector<std::complex<double>> x(words, dc);

    // One start phase per transmit channel, drawn whether or not its tone
    // arrives, so that a fault removing a tone leaves the noise unchanged.
    std::uniform_real_distribution<double> phase(0.0, 2.0 * kPi);
    double starts[kChannels];
    for (double &s : starts)
        s = phase(rng_);
    for (const Tone &tone : tonesReaching(ch)) {
        const double amp = std::pow(10.0, tone.levelDbfs / 20.0);
        const double start = starts[tone.txChannel];
        const double step = 2.0 * kPi * tone.offsetHz / rx.rate;
        // A rotating phasor instead of a sine and cosine per sample: over
        // 1024 steps it drifts by about 1e-13, far below the 2^-15 of a
        // snapshot step. Long snapshots start again from the exact phase.
        const std::complex<double> turn = std::polar(1.0, step);
        std::complex<double> z;
        for (size_t i = 0; i < words; ++i) {
            if (i % 1024 == 0)
                z = std::polar(amp, start + step * static_cast<double>(i));
            x[i] += z;
            z *= turn;
        }
    }

    // Gaussian noise, cheaply: each component takes a random entry of the
    // table of normal draws with a random sign, so a capture costs one step
    // of a small generator (seeded from the device's generator) per sample
    // instead of two normal deviates.
    const double sigma = std::sqrt(noisePower(ch) / 2.0);
    const double scale[2] = {sigma, -sigma};
    constexpr uint64_t kMask = kGaussTableSize - 1;
    constexpr unsigned kBits = 12;
    static_assert(kGaussTableSize == uint64_t{1} << kBits, "table size and index width disagree");
    const double *g = gaussTable_.data();
    uint64_t state = rng_();
    std::vector<unsigned> out;
    out.reserve(words);
    for (const auto &v : x) {
        const uint64_t r = splitmix64(state);
        const double re = v.real() + g[r & kMask] * scale[r >> 62 & 1];
        const double im = v.imag() + g[r >> kBits & kMask] * scale[r >> 63];
        out.push_back(quantise(re) | (quantise(im) << 16));
    }
    return out;
}

unsigned VelaRadio::statusWord() const
{
    const bool cal = isTrue(deviceSettings_, "FE_ENABLE_CAL_PATH");
    unsigned v = 0x56u << 24;
    v |= 0x3u;  // both LOs locked
    v |= (cal ? 1u : 0u) << 2;
    v |= (settingTrue(kTx, 0, "TX_ENB_OVERRIDE") ? 1u : 0u) << 3;
    v |= (settingTrue(kTx, 1, "TX_ENB_OVERRIDE") ? 1u : 0u) << 4;
    v |= (path(kRx, 0).antenna == "LB2" ? 1u : 0u) << 5;
    v |= (path(kRx, 1).antenna == "LB2" ? 1u : 0u) << 6;
    v |= static_cast<unsigned>(snapshots_ & 0xffu) << 8;
    return v;
}

}  // namespace vela
