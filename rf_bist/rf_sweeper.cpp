#include "rf_sweeper.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <SoapySDR/Device.hpp>

#include "console.h"
#include "tone_measure.h"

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

RfSweeper::RfSweeper(std::string confFile, std::string outFile, int32_t loopMode, bool quick,
                     bool noFilter, bool attn)
    : RfSweeper(openRadio(), std::move(confFile), std::move(outFile), loopMode, quick, noFilter,
                attn)
{
}

RfSweeper::RfSweeper(RadioPtr radio, std::string confFile, std::string outFile, int32_t loopMode,
                     bool quick, bool noFilter, bool attn)
    : confFile(std::move(confFile)), outFile(std::move(outFile)), loopMode(loopMode),
      noFilter(noFilter), attn(attn), quick(quick), sampleRate(10000000.0),
      txBbOffset(10000000.0 / 7), savedGains(), device(std::move(radio)), testSection(),
      sweepFreqs()
{
    if (!device)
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
    device.reset();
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
            for (const std::string &name : device->listGains(dir, ch))
                savedGains.push_back({dir, ch, name, device->getGain(dir, ch, name)});
        }
    }
}

void RfSweeper::restoreSettings()
{
    // Every saved gain gets its chance even when one write fails; the first
    // failure is passed on afterwards.
    std::exception_ptr first;
    for (const GainEntry &g : savedGains) {
        try {
            device->setGain(g.direction, g.channel, g.name, g.value);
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
        device->setGain(g.direction, g.channel, g.name, g.value);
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
    const uint32_t txCh = (loopMode & ~2) != 0 ? ch : other;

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
        device->writeSetting(direction, channel, key, value);
    }
}

void RfSweeper::setupLMSLb(int ch)
{
    const int other = 1 - ch;
    device->setAntenna(kRx, ch, "LB2");
    device->writeSetting(kRx, ch, "RBB_SET_PATH", std::string("BYP"));
    device->writeSetting(kTx, other, "TSP_TSG_CONST", testSignalLevelText());
    device->writeSetting(kTx, ch, "TSP_TSG_CONST", std::string("0"));
    device->writeSetting(kTx, other, "TX_ENB_OVERRIDE", std::string("false"));
    device->writeSetting(kTx, ch, "TX_ENB_OVERRIDE", std::string("false"));
    device->setDCOffsetMode(kRx, ch, true);
}

void RfSweeper::setupInternalLb(int ch)
{
    device->setAntenna(kRx, ch, "TRX");
    device->writeSetting(std::string("FE_ENABLE_CAL_PATH"), std::string("true"));
    device->writeSetting(kTx, ch, "TSP_TSG_CONST", testSignalLevelText());
    device->setDCOffsetMode(kRx, ch, true);
}

void RfSweeper::setupExternalLb(int ch)
{
    const int other = 1 - ch;
    if (noFilter && zarn_dbg >= 0)
        zarn_warn("Bypassing filter for external loopback not supported. Ignoring option.");
    device->setAntenna(kRx, ch, "TRX");
    device->writeSetting(kTx, other, "TSP_TSG_CONST", testSignalLevelText());
    device->setDCOffsetMode(kRx, ch, true);
    device->writeSetting(kTx, other, "TX_ENB_OVERRIDE", std::string("true"));
    device->writeSetting(kTx, ch, "TX_ENB_OVERRIDE", std::string("false"));
}

void RfSweeper::writeCaptureSettings(CaptureSettings &s)
{
    // The radio reports what is in effect; only a value that differs exactly
    // is written, so an unchanged setting costs no retune.
    for (size_t c = 0; c < 2; c++) {
        if (device->getSampleRate(kTx, c) != s.rate)
            device->setSampleRate(kTx, c, s.rate);
        if (device->getSampleRate(kRx, c) != s.rate)
            device->setSampleRate(kRx, c, s.rate);
        if (device->getFrequency(kTx, c, "BB") != s.txBbFreq)
            device->setFrequency(kTx, c, "BB", s.txBbFreq, SoapySDR::Kwargs());
        if (device->getFrequency(kRx, c, "BB") != s.rxBbFreq)
            device->setFrequency(kRx, c, "BB", s.rxBbFreq, SoapySDR::Kwargs());
        if (device->getFrequency(kTx, c, "RF") != s.txRfFreq)
            device->setFrequency(kTx, c, "RF", s.txRfFreq, SoapySDR::Kwargs());
        if (device->getFrequency(kRx, c, "RF") != s.rxRfFreq)
            device->setFrequency(kRx, c, "RF", s.rxRfFreq, SoapySDR::Kwargs());
    }
}

int RfSweeper::setupSweep(int ch, CaptureSettings &s, GainList &gains)
{
    for (size_t txCh = 0; txCh < 2; txCh++)
        device->writeSetting(kTx, txCh, "TSP_TSG_CONST", std::string("0"));
    writeCaptureSettings(s);
    setGains(gains);

    switch (loopMode) {
    case 1:
        setupInternalLb(ch);
        break;
    case 2:
        setupExternalLb(ch);
        break;
    case 0:
        setupLMSLb(ch);
        break;
    default:
        zarn_err("Sweep set to unsupported type %d", loopMode);
        // Leaving at once skips the destructor: give the unit its gains back
        // and release the radio first.
        try {
            restoreSettings();
        } catch (...) {
        }
        device.reset();
        std::exit(-1);
    }

    // The radio needs its settling time in full, even when a signal cuts the
    // sleep short.
    settle(std::chrono::milliseconds(1));
    return 0;
}

std::pair<double, double> RfSweeper::takeCapture(int ch, CaptureSettings &s)
{
    const std::vector<std::complex<float>> block = readSamples<float>(device.get(), ch);
    if (block.size() < kCaptureSize) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "RX snapshot of channel %d returned %zu of %u samples", ch,
                      block.size(), kCaptureSize);
        throw std::runtime_error(msg);
    }
    return measureTone(spectrumPlan(), block.data(), s);
}
