/*
 * Sets up loopback measurements on a SoapySDR device and turns captured samples into tone level,
 * peak position and noise. A test opens a radio, silences it with clearGains, takes gains and
 * frequencies from exampleGains and rfSweep, applies them with setupPoint and calls capture, which
 * reads a block, converts it and hands it to measure. clearGains has to come first, because
 * setupPoint writes only the stages named in its maps. The Point given to capture must be the one
 * set up, since measure looks for the tone where that point puts it.
 */
#include "radio_harness.h"

#include <fftw3.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace radiotest {
namespace {

constexpr unsigned kN = 1024;

struct Hann {
    double w[kN];
    double k;  // reference level, dB
    Hann()
    {
        double sum = 0.0;
        for (unsigned i = 0; i < kN; ++i) {
            w[i] = 0.5 * (1.0 - std::cos(2.0 * M_PI * i / (kN - 1)));
            sum += w[i] * w[i];
        }
        // The squares sum to 0.375 * 1023 = 383.6, so k is 10 log10(1024 * 383.6) = 55.94 dB. A
        // full-scale tone on a bin peaks at 511.5 squared, 54.18 dB, and therefore reads -1.77.
        k = 10.0 * std::log10(kN * sum);
    }
};
const Hann &hann()
{
    static const Hann h;
    return h;
}

}  // namespace

EnvVar::EnvVar(const char *name, const std::optional<std::string> &value) : name_(name)
{
    if (const char *old = std::getenv(name))
        old_ = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

EnvVar::~EnvVar()
{
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

Radio openRadio()
{
    SoapySDR::Kwargs args;
    args["driver"] = "vela-arm";
    args["show"] = "1";
    return Radio(SoapySDR::Device::make(args));
}

const char *modeName(int mode)
{
    switch (mode) {
    case kLms: return "lms";
    case kInternal: return "internal";
    default: return "external";
    }
}

void clearGains(SoapySDR::Device &dev)
{
    static const struct {
        int dir;
        const char *name;
        double db;
    } quiet[] = {
        {1, "LNA1", 0}, {1, "LNA2", 0}, {1, "LNA", 0}, {1, "LB_LNA", 0}, {1, "TIA", 0},
        {1, "PGA", 0}, {1, "ATTN1", -18}, {1, "ATTN2", -18}, {0, "ATTN", -18}, {0, "PAD", 0},
        {0, "LB_PAD", -4.3}, {0, "PA1", 0}, {0, "PA2", 0}, {0, "IAMP", 0},
    };
    for (size_t ch = 0; ch < 2; ++ch)
        for (const auto &q : quiet)
            dev.setGain(q.dir, ch, q.name, q.db);
}

int transmitter(int mode, int ch)
{
    // Clearing bit 1 leaves zero for modes 0 and 2, which send from the other channel, and nonzero
    // for mode 1, which stays on its own. This has to agree with the channel that setupPoint's
    // switch gives the tone.
    return (mode & ~2) ? ch : 1 - ch;
}

void setupPoint(SoapySDR::Device &dev, int mode, int ch, const Point &p, const GainMap &tx, const GainMap &rx)
{
    const int other = 1 - ch;
    // Both generators go off first, so a tone from an earlier point on the same radio cannot
    // remain on the wrong channel.
    dev.writeSetting(0, 0, "TSP_TSG_CONST", "0");
    dev.writeSetting(0, 1, "TSP_TSG_CONST", "0");
    for (size_t c = 0; c < 2; ++c) {
        dev.setSampleRate(0, c, p.rate);
        dev.setSampleRate(1, c, p.rate);
        dev.setFrequency(0, c, "BB", p.txBb);
        dev.setFrequency(1, c, "BB", p.rxBb);
        dev.setFrequency(0, c, "RF", p.txRf);
        dev.setFrequency(1, c, "RF", p.rxRf);
    }
    const int t = transmitter(mode, ch);
    for (const auto &g : tx)
        dev.setGain(0, t, g.first, g.second);
    for (const auto &g : rx)
        dev.setGain(1, ch, g.first, g.second);
    switch (mode) {
    case kLms:
        dev.setAntenna(1, ch, "LB2");
        dev.writeSetting(1, ch, "RBB_SET_PATH", "BYP");
        dev.writeSetting(0, other, "TSP_TSG_CONST", "32768");
        dev.writeSetting(0, ch, "TSP_TSG_CONST", "0");
        dev.writeSetting(0, other, "TX_ENB_OVERRIDE", "false");
        dev.writeSetting(0, ch, "TX_ENB_OVERRIDE", "false");
        dev.setDCOffsetMode(1, ch, true);
        break;
    case kInternal:
        dev.setAntenna(1, ch, "TRX");
        dev.writeSetting("FE_ENABLE_CAL_PATH", "true");
        dev.writeSetting(0, ch, "TSP_TSG_CONST", "32768");
        dev.setDCOffsetMode(1, ch, true);
        break;
    default:
        dev.setAntenna(1, ch, "TRX");
        dev.writeSetting(0, other, "TSP_TSG_CONST", "32768");
        dev.setDCOffsetMode(1, ch, true);
        dev.writeSetting(0, other, "TX_ENB_OVERRIDE", "true");
        dev.writeSetting(0, ch, "TX_ENB_OVERRIDE", "false");
        break;
    }
}

std::vector<std::complex<double>> toSamples(const std::vector<unsigned> &words)
{
    std::vector<std::complex<double>> x;
    x.reserve(words.size());
    for (unsigned w : words) {
        // The cast restores the sign: a low half of 0xffff is -1, or -1/32768 after scaling.
        const auto i = static_cast<int16_t>(w & 0xffffu);
        const auto q = static_cast<int16_t>(w >> 16);
        x.emplace_back(i / 32768.0, q / 32768.0);
    }
    return x;
}

Measurement measure(const std::vector<std::complex<double>> &x, const Point &p)
{
    if (x.size() < kN)
        throw std::invalid_argument("measure needs 1024 samples");
    const Hann &h = hann();
    fftw_complex *in = fftw_alloc_complex(kN);
    fftw_complex *out = fftw_alloc_complex(kN);
    fftw_plan plan = fftw_plan_dft_1d(kN, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
    for (unsigned n = 0; n < kN; ++n) {
        in[n][0] = x[n].real() * h.w[n];
        in[n][1] = x[n].imag() * h.w[n];
    }
    fftw_execute(plan);
    Measurement m{};
    m.power.resize(kN);
    for (unsigned i = 0; i < kN; ++i) {
        // Puts zero frequency in the middle: i = 512 takes output 0, and i = 0 takes output 512,
        // the most negative frequency.
        const unsigned k = (i + kN / 2) % kN;
        m.power[i] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    }
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);

    const double hpos = ((p.txRf + p.txBb) - (p.rxRf + p.rxBb)) / p.rate;
    const long c = std::lround(kN / 2 + kN * hpos);
    m.expected = static_cast<unsigned>(c);
    double peak = 0.0;
    // A tone 6 MHz up at a 10 MHz rate gives c = 1126, so the range 1116 to 1023 is empty, peak
    // stays 0 and the floor of 1e-20 keeps the logarithm finite.
    for (long i = std::max(0L, c - 10); i <= std::min<long>(kN - 1, c + 10); ++i)
        peak = std::max(peak, m.power[i]);
    m.tone = 10.0 * std::log10(std::max(peak, 1e-20)) - h.k;
    double sum = 0.0;
    m.peakBin = 0;
    for (unsigned i = 0; i < kN; ++i) {
        // Averages decibels, not power, over the whole spectrum, so a tone in a few bins hardly
        // lifts the result.
        sum += 10.0 * std::log10(m.power[i]) / kN;
        if (m.power[i] > m.power[m.peakBin])
            m.peakBin = i;
    }
    m.noise = sum - h.k;
    return m;
}

Measurement capture(SoapySDR::Device &dev, int ch, const Point &p)
{
    return measure(toSamples(dev.readRegisters("RX_SNOOPER", static_cast<unsigned>(ch), kN)), p);
}

PathGains exampleGains(int mode)
{
    switch (mode) {
    case kLms:  // IAMP 0 + PAD 30 + LB_PAD -4.3; LB_LNA 6 + TIA 3 + PGA 0
        // The last two numbers are the summed stage gains for expectedDbfs and count on stages
        // outside the maps being at their cleared values: 0 + 30 - 4.3 = 25.7.
        return {{{"PAD", 30}}, {{"LB_LNA", 6}, {"TIA", 3}}, 25.7, 9.0};
    case kInternal:  // IAMP 0 + PAD 30 + PA1 0 + ATTN 0; LNA 15 + TIA 3, the rest 0
        return {{{"ATTN", 0}, {"PAD", 30}}, {{"ATTN1", 0}, {"ATTN2", 0}, {"LNA", 15}, {"TIA", 3}}, 30.0, 18.0};
    default:
        return {{{"ATTN", 0}, {"PAD", 20}}, {{"ATTN1", 0}, {"ATTN2", 0}, {"LNA", 10}, {"TIA", 3}}, 20.0, 13.0};
    }
}

Point rfSweep(double f)
{
    Point p;
    p.txRf = p.rxRf = f;
    return p;
}

double expectedDbfs(int mode, double txStages, double rxStages, double toneRfHz)
{
    // Loss grows with the tone's own RF, carrier plus baseband. Internal path at 1 GHz: 30 + 18 -
    // 60 - 1 = -13 dBFS, before any window loss.
    const double ghz = toneRfHz / 1e9;
    switch (mode) {
    case kLms: return txStages + rxStages - 50.0 - 0.6 * ghz;
    case kInternal: return txStages + rxStages - 60.0 - 1.0 * ghz;
    default: return txStages + rxStages - 45.0 - 1.5 * ghz;
    }
}

}  // namespace radiotest
