// The sweeper: the radio's lifetime and gains, the loopback paths, capture
// and measurement of a point, the test configuration and the sweep drivers.

#include "rf_sweeper.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <SoapySDR/Device.hpp>

#include "config_parse.h"
#include "console.h"
#include "stop_request.h"
#include "test_config.h"
#include "tone_measure.h"

using nlohmann::json;

namespace {

constexpr int kTx = 0;
constexpr int kRx = 1;

// Level of the transmit test-signal generator that, with the transmit
// baseband offset, makes the loopback tone.
constexpr int kTestSignalLevel = 32768;

std::string testSignalLevelText()
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", kTestSignalLevel);
    return buf;
}

struct QuietGain {
    int direction;
    const char *name;
    double value;
};

// Every stage the unit's radios can have, at a level that lets no test signal
// through; written on both channels whether or not the path has the stage.
const QuietGain kQuietGains[] = {
    {kRx, "LNA1", 0},  {kRx, "LNA2", 0},    {kRx, "LNA", 0},  {kRx, "LB_LNA", 0},
    {kRx, "TIA", 0},   {kRx, "PGA", 0},     {kRx, "ATTN1", -18}, {kRx, "ATTN2", -18},
    {kTx, "ATTN", -18}, {kTx, "PAD", 0},    {kTx, "LB_PAD", -4.3}, {kTx, "PA1", 0},
    {kTx, "PA2", 0},   {kTx, "IAMP", 0},
};

// I in bits 0-15, Q in bits 16-31, both signed 16-bit; full scale 32768.
int32_t signed16(uint32_t half)
{
    return half >= 0x8000u ? static_cast<int32_t>(half) - 0x10000 : static_cast<int32_t>(half);
}

template <typename T>
std::complex<T> wordToSample(uint32_t word)
{
    const double scale = 0.000030517578125; // 2^-15
    return std::complex<T>(static_cast<T>(signed16(word & 0xFFFFu) * scale),
                           static_cast<T>(signed16(word >> 16) * scale));
}

// The baseband sweep's centre when a group names none.
constexpr double kDefaultCenterFreq = 560000000.0;

bool isNoBailGroup(const json &group)
{
    if (!group.is_object())
        return false;
    auto it = group.find("NO_BAIL");
    return it != group.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

void RadioRelease::operator()(SoapySDR::Device *dev) const noexcept
{
    if (dev == nullptr || release == nullptr)
        return;
    try {
        release(dev);
    } catch (const std::exception &e) {
        zarn_err("Failed to release the radio: %s", e.what());
    } catch (...) {
        zarn_err("Failed to release the radio");
    }
}

void RadioRelease::unmakeRadio(SoapySDR::Device *dev)
{
    SoapySDR::Device::unmake(dev);
}

RadioPtr openRadio()
{
    SoapySDR::Kwargs args;
    args["driver"] = "vela-arm";
    args["show"] = "1";
    SoapySDR::Device *dev = SoapySDR::Device::make(args);
    if (dev == nullptr)
        throw std::runtime_error("SoapySDR::Device::make() returned no device");
    return RadioPtr(dev);
}

std::complex<float> snapshotWordToSample(uint32_t word)
{
    return wordToSample<float>(word);
}

template <typename T>
std::vector<std::complex<T>> readSamples(SoapySDR::Device *device, unsigned ch)
{
    std::vector<std::complex<T>> block;
    block.reserve(kCaptureSize);
    const std::vector<unsigned> words = device->readRegisters("RX_SNOOPER", ch, kCaptureSize);
    for (unsigned word : words)
        block.push_back(wordToSample<T>(word));
    return block;
}

template std::vector<std::complex<float>> readSamples<float>(SoapySDR::Device *, unsigned);

RfSweeper::RfSweeper(SweeperOptions options) : RfSweeper(openRadio(), std::move(options)) {}

RfSweeper::RfSweeper(RadioPtr radio, SweeperOptions options)
    : options_(std::move(options)), device_(std::move(radio))
{
    if (!device_)
        throw std::runtime_error("no radio to test");

    // Until the gains are recorded nothing has been changed on the radio: a
    // failure here only gives the radio back (the member owns it).
    saveSettings();

    try {
        clearGains();
        initConf();
    } catch (...) {
        // The destructor will not run for a sweeper that was never built:
        // leave the radio with the gains it had.
        restoreSettingsLogged();
        throw;
    }
}

RfSweeper::~RfSweeper()
{
    restoreSettingsLogged();
    device_.reset();
}

void RfSweeper::restoreSettingsLogged()
{
    try {
        restoreSettings();
    } catch (const std::exception &e) {
        zarn_err("Failed to restore the radio's gains: %s", e.what());
    } catch (...) {
        zarn_err("Failed to restore the radio's gains");
    }
}

void RfSweeper::saveSettings()
{
    for (uint32_t ch = 0; ch < 2; ch++) {
        for (int dir : {kRx, kTx}) {
            for (const std::string &name : device_->listGains(dir, ch))
                savedGains_.push_back({dir, ch, name, device_->getGain(dir, ch, name)});
        }
    }
}

void RfSweeper::restoreSettings()
{
    // Every saved gain gets its chance even when one write fails; the first
    // failure is passed on afterwards.
    std::exception_ptr first;
    for (const GainEntry &g : savedGains_) {
        try {
            device_->setGain(g.direction, g.channel, g.name, g.value);
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

void RfSweeper::setGains(const GainList &gains)
{
    for (const GainEntry &g : gains)
        device_->setGain(g.direction, g.channel, g.name, g.value);
}

void RfSweeper::clearGains()
{
    GainList quiet;
    for (uint32_t ch = 0; ch < 2; ch++) {
        for (const QuietGain &q : kQuietGains)
            quiet.push_back({q.direction, ch, q.name, q.value});
    }
    setGains(quiet);
}

GainList RfSweeper::lbGains(int ch, nlohmann::json &group)
{
    // The internal leakage path loops a channel onto itself; the LMS and
    // external paths carry the other channel's signal.
    const int other = 1 - ch;
    const uint32_t txCh = options_.loopMode == LoopMode::Internal ? ch : other;

    GainList gains;
    nlohmann::json &tx = group["TX"];
    for (auto it = tx.begin(); it != tx.end(); ++it)
        gains.push_back({kTx, txCh, it.key(), it.value().get<double>()});
    nlohmann::json &rx = group["RX"];
    for (auto it = rx.begin(); it != rx.end(); ++it)
        gains.push_back({kRx, static_cast<uint32_t>(ch), it.key(), it.value().get<double>()});
    return gains;
}

void RfSweeper::writeStringSettings(nlohmann::json &list)
{
    // Entries are read with bounds-checked access: a short entry is refused
    // with the JSON library's error instead of being padded into the file's
    // data.
    for (const nlohmann::json &entry : list) {
        const int direction = entry.at(0).get<int>();
        const int channel = entry.at(1).get<int>();
        const std::string key = entry.at(2).get<std::string>();
        const std::string value = entry.at(3).get<std::string>();
        device_->writeSetting(direction, channel, key, value);
    }
}

void RfSweeper::setupLMSLb(int ch)
{
    const int other = 1 - ch;
    device_->setAntenna(kRx, ch, "LB2");
    device_->writeSetting(kRx, ch, "RBB_SET_PATH", std::string("BYP"));
    device_->writeSetting(kTx, other, "TSP_TSG_CONST", testSignalLevelText());
    device_->writeSetting(kTx, ch, "TSP_TSG_CONST", std::string("0"));
    device_->writeSetting(kTx, other, "TX_ENB_OVERRIDE", std::string("false"));
    device_->writeSetting(kTx, ch, "TX_ENB_OVERRIDE", std::string("false"));
    device_->setDCOffsetMode(kRx, ch, true);
}

void RfSweeper::setupInternalLb(int ch)
{
    device_->setAntenna(kRx, ch, "TRX");
    device_->writeSetting(std::string("FE_ENABLE_CAL_PATH"), std::string("true"));
    device_->writeSetting(kTx, ch, "TSP_TSG_CONST", testSignalLevelText());
    device_->setDCOffsetMode(kRx, ch, true);
}

void RfSweeper::setupExternalLb(int ch)
{
    const int other = 1 - ch;
    if (options_.noFilter && zarn_dbg >= 0)
        zarn_warn("Bypassing filter for external loopback not supported. Ignoring option.");
    device_->setAntenna(kRx, ch, "TRX");
    device_->writeSetting(kTx, other, "TSP_TSG_CONST", testSignalLevelText());
    device_->setDCOffsetMode(kRx, ch, true);
    device_->writeSetting(kTx, other, "TX_ENB_OVERRIDE", std::string("true"));
    device_->writeSetting(kTx, ch, "TX_ENB_OVERRIDE", std::string("false"));
}

void RfSweeper::writeCaptureSettings(CaptureSettings &s)
{
    // The radio reports what is in effect; only a value that differs exactly
    // is written, so an unchanged setting costs no retune.
    for (size_t c = 0; c < 2; c++) {
        if (device_->getSampleRate(kTx, c) != s.rate)
            device_->setSampleRate(kTx, c, s.rate);
        if (device_->getSampleRate(kRx, c) != s.rate)
            device_->setSampleRate(kRx, c, s.rate);
        if (device_->getFrequency(kTx, c, "BB") != s.txBbFreq)
            device_->setFrequency(kTx, c, "BB", s.txBbFreq, SoapySDR::Kwargs());
        if (device_->getFrequency(kRx, c, "BB") != s.rxBbFreq)
            device_->setFrequency(kRx, c, "BB", s.rxBbFreq, SoapySDR::Kwargs());
        if (device_->getFrequency(kTx, c, "RF") != s.txRfFreq)
            device_->setFrequency(kTx, c, "RF", s.txRfFreq, SoapySDR::Kwargs());
        if (device_->getFrequency(kRx, c, "RF") != s.rxRfFreq)
            device_->setFrequency(kRx, c, "RF", s.rxRfFreq, SoapySDR::Kwargs());
    }
}

int RfSweeper::setupSweep(int ch, CaptureSettings &s, GainList &gains)
{
    for (size_t txCh = 0; txCh < 2; txCh++)
        device_->writeSetting(kTx, txCh, "TSP_TSG_CONST", std::string("0"));
    writeCaptureSettings(s);
    setGains(gains);

    switch (options_.loopMode) {
    case LoopMode::Internal:
        setupInternalLb(ch);
        break;
    case LoopMode::External:
        setupExternalLb(ch);
        break;
    case LoopMode::Lms:
        setupLMSLb(ch);
        break;
    default:
        zarn_err("Sweep set to unsupported type %d", static_cast<int>(options_.loopMode));
        // Leaving at once skips the destructor: give the unit its gains back
        // and release the radio first.
        try {
            restoreSettings();
        } catch (...) {
        }
        device_.reset();
        std::exit(-1);
    }

    // The radio needs its settling time in full, even when a signal cuts the
    // sleep short.
    settle_(std::chrono::milliseconds(1));
    return 0;
}

std::pair<double, double> RfSweeper::takeCapture(int ch, CaptureSettings &s)
{
    const std::vector<std::complex<float>> block = readSamples<float>(device_.get(), ch);
    if (block.size() < kCaptureSize) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "RX snapshot of channel %d returned %zu of %u samples", ch,
                      block.size(), kCaptureSize);
        throw std::runtime_error(msg);
    }
    return measureTone(spectrumPlan(), block.data(), s);
}

// ---- test configuration ----

void RfSweeper::initConf()
{
    nlohmann::json root = config_parse("", options_.confFile);

    // "FREQS" is read even when a per-mode list replaces it below, so a file
    // without it is refused in every mode. The document in hand answers it:
    // the same lookup as config_parse's, without reading the file again.
    sweepFreqs_ = root.at(options_.quick ? "FREQS_QUICK" : "FREQS");

    const char *sectionKey = "LB_LMS";
    const char *freqsKey = "LB_LMS_FREQS";
    if (options_.loopMode == LoopMode::Internal) {
        sectionKey = "LB_INT";
        freqsKey = "LB_INT_FREQS";
    } else if (options_.loopMode != LoopMode::Lms) {
        sectionKey = "LB_EXT";
        freqsKey = "LB_EXT_FREQS";
    }

    if (!options_.quick && root.is_object()) {
        auto it = root.find(freqsKey);
        if (it != root.end())
            sweepFreqs_ = *it;
    }

    // A missing section is a null section (nothing to measure), not an error.
    testSection_ = root[sectionKey];
}

// ---- sweep drivers: walk the test groups, measure each on the receive
// channels, judge it against its limits, decide whether to go on, and record
// everything in the results file ----

// What differs between the RF and the baseband sweep; the frame around it
// (group order, string settings, channel selection, bail rules, results file)
// is shared.
struct RfSweeper::SweepDriver {
    // Once per group, before its string settings are written.
    std::function<void(json &group)> beginGroup;
    // Measures every point of one receive channel into tones and noises;
    // returns the frequency list that was swept.
    std::function<json(int ch, json &group, std::vector<double> &tones, std::vector<double> &noises)>
        measureChannel;
};

// What one measurement point costs and reports, for both drivers.
void RfSweeper::measurePoint(int ch, double f, CaptureSettings &s, json &group,
                             std::vector<double> &tones, std::vector<double> &noises)
{
    if (zarn_bist_stop_signal)
        throw BistInterrupted(zarn_bist_stop_signal);
    GainList gains = lbGains(ch, group);
    setupSweep(ch, s, gains);
    if (zarn_dbg > 3) {
        const unsigned status = device_->readRegister("RFEMOD", 4);
        zarn_debug("Current RF MOD status value 0x%x", status);
    }
    const auto [tone, noise] = takeCapture(ch, s);
    if (zarn_dbg > 2)
        zarn_debug("Tone level at freq %.2f for channel %d: %.2fdB, noise floor :%.2fdB", f, ch, tone, noise);
    tones.push_back(tone);
    noises.push_back(noise);
}

int RfSweeper::runGroups(const SweepDriver &driver, bool diag, bool singleChannel, int channel,
                         bool noBail)
{
    if (diag && zarn_dbg >= 0)
        zarn_warn("full diagonistic settings sweep being skipped");

    int result = 0;
    // An object section is walked in member-name order, a null one has no
    // groups: exactly what iterating the JSON value gives.
    for (json &group : testSection_) {
        const std::string name = getName(group);
        if (driver.beginGroup)
            driver.beginGroup(group);
        if (group.is_object() && group.contains("STRING_SETTINGS"))
            writeStringSettings(group["STRING_SETTINGS"]);
        if (zarn_dbg >= 0)
            zarn_info("Measuring response for new set of gains: %s", name.c_str());

        for (int ch = 0; ch < 2; ++ch) {
            std::vector<double> tones;
            std::vector<double> noises;
            if (singleChannel && ch != channel) {
                if (zarn_dbg >= 0)
                    zarn_notice("Skipping channel %d", ch);
                continue;
            }
            clearGains();
            json swept = driver.measureChannel(ch, group, tones, noises);
            group["power " + std::to_string(ch)] = tones;
            group["FREQS"] = std::move(swept);
            group["noise power " + std::to_string(ch)] = noises;
        }

        const int flags = validateResult(group);
        if (flags == 0)
            continue;
        group["FAIL"] = true;
        if (noBail || isNoBailGroup(group)) {
            zarn_err("Board failed a gain conf. No bail flag set: continuing test.");
            continue;
        }
        if ((flags & 1) && !(flags & 2)) {
            zarn_err("Board failed a gain conf. Only lower threshold fails. Test is safe to continue.");
            result |= flags;
            continue;
        }
        zarn_err("Board failed a gain conf. Bailing.");
        result |= flags;
        break;
    }

    if (!options_.outFile.empty())
        write_conf(options_.outFile, testSection_);
    return result;
}

int RfSweeper::sweepRf(bool diag, bool singleChannel, int channel, bool noBail)
{
    SweepDriver driver;
    driver.measureChannel = [this](int ch, json &group, std::vector<double> &tones, std::vector<double> &noises) {
        // The tone sits one seventh of the sample rate above the receive
        // centre at every point: both directions tune together.
        for (const json &point : sweepFreqs_) {
            const double f = point.get<double>();
            CaptureSettings s{sampleRate_, txBbOffset_, 0.0, f, f};
            measurePoint(ch, f, s, group, tones, noises);
        }
        return sweepFreqs_;
    };

    int result = runGroups(driver, diag, singleChannel, channel, noBail);

    // Attenuator steps are only meaningful on a unit that passed its limits,
    // unless the operator asked to see everything.
    if (options_.attn && (noBail || result == 0)) {
        if (singleChannel) {
            if (zarn_dbg >= 0)
                zarn_warn("Validate Attentuation does not support single channel test.");
            result = -95;
        } else {
            result |= checkAttnResults();
        }
    }
    return result;
}

int RfSweeper::sweepBb(bool diag, bool singleChannel, int channel, bool noBail)
{
    SweepDriver driver;
    driver.beginGroup = [this](json &group) {
        const double center = getOrElse(group, "CENTER_FREQ", kDefaultCenterFreq).get<double>();
        const double rate = getOrElse(group, "RATE", sampleRate_).get<double>();
        CaptureSettings s{rate, 0.0, 0.0, center, center};
        writeCaptureSettings(s);
    };
    driver.measureChannel = [this](int ch, json &group, std::vector<double> &tones, std::vector<double> &noises) {
        json list = getOrElse(group, "FREQS", sweepFreqs_);
        const std::string type = getOrElse(group, "TYPE", "TX").get<std::string>();
        const double center = getOrElse(group, "CENTER_FREQ", kDefaultCenterFreq).get<double>();
        const double rate = getOrElse(group, "RATE", sampleRate_).get<double>();
        // One direction holds the centre while the other moves, so the tone
        // walks across the receive baseband.
        const bool sweepRx = type == "RX";
        for (const json &point : list) {
            const double f = point.get<double>();
            CaptureSettings s{rate, 0.0, 0.0, sweepRx ? center : f, sweepRx ? f : center};
            measurePoint(ch, f, s, group, tones, noises);
        }
        return list;
    };
    return runGroups(driver, diag, singleChannel, channel, noBail);
}

int RfSweeper::checkAttnResults()
{
    const double tolerance = config_parse("ATTN_THRESH", options_.confFile).get<double>();
    return checkAttnSteps(testSection_, tolerance);
}
