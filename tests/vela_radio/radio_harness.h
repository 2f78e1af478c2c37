// Test harness for the simulated radio: opens it through SoapySDR exactly as the
// self-test does, drives it through the three loopback set-ups, and measures a
// snapshot with an independent spectrum (FFTW, double precision).
#pragma once

#include <SoapySDR/Device.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace radiotest {

// Sets an environment variable for the scope, restoring the previous state.
class EnvVar {
public:
    EnvVar(const char *name, const std::optional<std::string> &value);
    ~EnvVar();
    EnvVar(const EnvVar &) = delete;
    EnvVar &operator=(const EnvVar &) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

struct Unmake {
    void operator()(SoapySDR::Device *d) const { SoapySDR::Device::unmake(d); }
};
using Radio = std::unique_ptr<SoapySDR::Device, Unmake>;

// make with "driver" = "vela-arm" and "show" = "1".
Radio openRadio();

enum Mode { kLms = 0, kInternal = 1, kExternal = 2 };
const char *modeName(int mode);

using GainMap = std::map<std::string, double>;

// The fourteen quiet values on both channels.
void clearGains(SoapySDR::Device &dev);

struct Point {
    double rate = 10e6;
    double txBb = 10e6 / 7.0;
    double rxBb = 0.0;
    double txRf = 1e9;
    double rxRf = 1e9;
};

// The self-test's per-point set-up: test signal off on both, capture settings,
// gains (transmit gains on the transmitting channel), loopback path.
void setupPoint(SoapySDR::Device &dev, int mode, int ch, const Point &p, const GainMap &tx, const GainMap &rx);
int transmitter(int mode, int ch);

struct Measurement {
    double tone;        // dB, peak of bins c-10..c+10 minus K
    double noise;       // dB, mean of bin levels minus K
    unsigned peakBin;   // index of the largest bin of the centred spectrum
    unsigned expected;  // c
    std::vector<double> power;  // centred power spectrum
};

std::vector<std::complex<double>> toSamples(const std::vector<unsigned> &words);
Measurement measure(const std::vector<std::complex<double>> &x, const Point &p);
Measurement capture(SoapySDR::Device &dev, int ch, const Point &p);

// The README's worked example gains, on top of the quiet state.
struct PathGains {
    GainMap tx, rx;
    double txStages, rxStages;  // sums of the stages in the path after clearGains
};
PathGains exampleGains(int mode);
Point rfSweep(double f);

// Level the README promises for a tone of amplitude s dBFS at the RF-sweep
// position, as the self-test's measurement reads it.
constexpr double kRfSweepReadOffset = -2.26;
constexpr double kLevelTolerance = 0.2;

// Expected tone amplitude (dBFS) for a path, from the documented model.
double expectedDbfs(int mode, double txStages, double rxStages, double toneRfHz);

}  // namespace radiotest
