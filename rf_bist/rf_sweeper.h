// The RF self-test's sweeper: the one object of a self-test run. It owns the
// radio for its whole life, records the radio's gains when it is built and
// writes them back when it goes away, and offers the loopback, gain and
// capture operations that the sweep drivers use point by point.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "settle_wait.h"

namespace SoapySDR {
class Device;
}

// The self-test's verbosity level; defined (and exported) by the program's
// main, raised by -v. Info, notice and warning lines print at 0 and above.
extern "C" int zarn_dbg;

// One gain setting of the radio. Directions are SoapySDR's: 0 transmit,
// 1 receive.
struct GainEntry {
    int32_t direction;
    uint32_t channel;
    std::string name;
    double value; // dB
};

// Gains are always handed to the radio in list order.
using GainList = std::vector<GainEntry>;

// What a measurement point asks of the radio. The same settings apply to both
// channels.
struct CaptureSettings {
    double rate;     // samples per second, both directions
    double txBbFreq; // Hz, transmit baseband (NCO) offset
    double rxBbFreq; // Hz, receive baseband (NCO) offset
    double txRfFreq; // Hz, transmit RF tuning
    double rxRfFreq; // Hz, receive RF tuning
};

// Number of samples in one receive snapshot, and of the measurement's FFT.
constexpr unsigned kCaptureSize = 1024;

// Gives an open radio back. The default hands it to SoapySDR::Device::unmake;
// a test that builds a sweeper on a device of its own supplies its own.
struct RadioRelease {
    void (*release)(SoapySDR::Device *) = &unmakeRadio;
    void operator()(SoapySDR::Device *dev) const noexcept;

    static void unmakeRadio(SoapySDR::Device *dev);
};

// Sole owner of the open radio: whatever way a sweeper (or a sweeper being
// built) goes away, the radio is released exactly once.
using RadioPtr = std::unique_ptr<SoapySDR::Device, RadioRelease>;

// Opens the unit's radio through SoapySDR ("driver" = "vela-arm",
// "show" = "1"). Throws what SoapySDR::Device::make throws.
RadioPtr openRadio();

// Reads one receive snapshot of channel ch ("RX_SNOOPER", 1024 words) and
// converts every word returned: I in bits 0-15, Q in bits 16-31, both signed
// 16-bit, scaled by 2^-15. The block holds as many samples as words came back.
template <typename T>
std::vector<std::complex<T>> readSamples(SoapySDR::Device *device, unsigned ch);

// One snapshot word as a sample (exposed for the word-format checks).
std::complex<float> snapshotWordToSample(uint32_t word);

// The loopback path a run measures through; the numbers are the mode codes of
// the test configuration's sections and of the radio's settings.
enum class LoopMode : int32_t {
    Lms = 0,      // inside the LMS7002 (section "LB_LMS")
    Internal = 1, // the front end's internal leakage path ("LB_INT")
    External = 2, // an external loopback cable ("LB_EXT")
};

// What a run asks of the sweeper: set by the command line.
struct SweeperOptions {
    std::string confFile;             // the test configuration
    std::string outFile;              // the results file; empty for none
    LoopMode loopMode = LoopMode::Lms;
    bool quick = false;               // the short frequency list ("FREQS_QUICK")
    bool noFilter = false;            // -f: asks to bypass the external path's filter
    bool attn = false;                // sweepRf checks the attenuator steps after the sweep
};

class RfSweeper {
public:
    // Opens the radio, saves its gains, sets every gain stage quiet and loads
    // the test configuration. If anything after opening fails, the saved
    // gains are written back and the radio is released before the error
    // leaves.
    explicit RfSweeper(SweeperOptions options);
    // The same on a radio the caller opened; the sweeper takes it over and
    // gives it back through radio's releaser.
    RfSweeper(RadioPtr radio, SweeperOptions options);
    // Writes the saved gains back, then releases the radio.
    ~RfSweeper();

    RfSweeper(const RfSweeper &) = delete;
    RfSweeper &operator=(const RfSweeper &) = delete;

    // Gains as found, and putting them back.
    void saveSettings();
    void restoreSettings();
    // restoreSettings for the ways out that cannot pass an error on (the
    // destructor, a constructor already failing): a failure is logged.
    void restoreSettingsLogged();

    // Gain control and loopback paths.
    void setGains(const GainList &gains);
    void clearGains();
    GainList lbGains(int ch, nlohmann::json &group);
    void writeStringSettings(nlohmann::json &list);
    void setupLMSLb(int ch);
    void setupInternalLb(int ch);
    void setupExternalLb(int ch);

    // Capture.
    void writeCaptureSettings(CaptureSettings &s);
    int setupSweep(int ch, CaptureSettings &s, GainList &gains);
    // (tone level dB, noise floor dB) of one snapshot on receive channel ch.
    // A snapshot shorter than 1024 samples is an error of the radio
    // interface and throws std::runtime_error.
    std::pair<double, double> takeCapture(int ch, CaptureSettings &s);

    // Test configuration: the test section for the loopback mode and the
    // sweep frequency list.
    void initConf();

    // Sweep drivers and the attenuator check.
    int sweepRf(bool diag, bool singleChannel, int channel, bool noBail);
    int sweepBb(bool diag, bool singleChannel, int channel, bool noBail);
    int checkAttnResults();

    // What the sweeper holds, for reading.
    const SweeperOptions &options() const { return options_; }
    const GainList &savedGains() const { return savedGains_; }
    // The test section, with the measurements once a sweep has run.
    const nlohmann::json &testSection() const { return testSection_; }
    const nlohmann::json &sweepFreqs() const { return sweepFreqs_; }
    double sampleRate() const { return sampleRate_; }
    double txBbOffset() const { return txBbOffset_; }

private:
    struct SweepDriver;
    // The frame both sweeps share: group order, string settings, channel
    // selection, validation, bail rules and the results file.
    int runGroups(const SweepDriver &driver, bool diag, bool singleChannel, int channel, bool noBail);
    // One measurement point of receive channel ch into tones and noises.
    void measurePoint(int ch, double f, CaptureSettings &s, nlohmann::json &group,
                      std::vector<double> &tones, std::vector<double> &noises);

    SweeperOptions options_;
    double sampleRate_ = 10000000.0;
    double txBbOffset_ = 10000000.0 / 7;
    GainList savedGains_;
    RadioPtr device_;
    nlohmann::json testSection_;
    nlohmann::json sweepFreqs_;
    SettleWait settle_;
};
