// The simulated radio: a SoapySDR device with the unit's two-channel
// transceiver and front end, its loopback paths and its receive snapshot
// registers. See README.md for the model and the test controls.
#pragma once

#include "vela_sim_env.h"
#include "vela_tables.h"

#include <SoapySDR/Device.hpp>

#include <complex>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vela {

// Size of the table of normal draws behind the snapshot noise (a power of 2).
constexpr std::size_t kGaussTableSize = 4096;

class VelaRadio : public SoapySDR::Device {
public:
    VelaRadio(const SoapySDR::Kwargs &args, SimOptions options);
    ~VelaRadio() override;

    // Identification
    std::string getDriverKey() const override;
    std::string getHardwareKey() const override;
    SoapySDR::Kwargs getHardwareInfo() const override;

    // Channels
    size_t getNumChannels(int dir) const override;
    bool getFullDuplex(int dir, size_t ch) const override;

    // Streams: the unit's samples come from the snapshot registers only.
    std::vector<std::string> getStreamFormats(int dir, size_t ch) const override;
    SoapySDR::Stream *setupStream(int dir, const std::string &format, const std::vector<size_t> &channels,
                                  const SoapySDR::Kwargs &args) override;

    // Antennas
    std::vector<std::string> listAntennas(int dir, size_t ch) const override;
    void setAntenna(int dir, size_t ch, const std::string &name) override;
    std::string getAntenna(int dir, size_t ch) const override;

    // DC offset
    bool hasDCOffsetMode(int dir, size_t ch) const override;
    void setDCOffsetMode(int dir, size_t ch, bool automatic) override;
    bool getDCOffsetMode(int dir, size_t ch) const override;

    // Gains
    std::vector<std::string> listGains(int dir, size_t ch) const override;
    void setGain(int dir, size_t ch, double value) override;
    void setGain(int dir, size_t ch, const std::string &name, double value) override;
    double getGain(int dir, size_t ch) const override;
    double getGain(int dir, size_t ch, const std::string &name) const override;
    SoapySDR::Range getGainRange(int dir, size_t ch) const override;
    SoapySDR::Range getGainRange(int dir, size_t ch, const std::string &name) const override;

    // Frequencies
    void setFrequency(int dir, size_t ch, double frequency, const SoapySDR::Kwargs &args) override;
    void setFrequency(int dir, size_t ch, const std::string &name, double frequency,
                      const SoapySDR::Kwargs &args) override;
    double getFrequency(int dir, size_t ch) const override;
    double getFrequency(int dir, size_t ch, const std::string &name) const override;
    std::vector<std::string> listFrequencies(int dir, size_t ch) const override;
    SoapySDR::RangeList getFrequencyRange(int dir, size_t ch) const override;
    SoapySDR::RangeList getFrequencyRange(int dir, size_t ch, const std::string &name) const override;

    // Sample rate
    void setSampleRate(int dir, size_t ch, double rate) override;
    double getSampleRate(int dir, size_t ch) const override;
    SoapySDR::RangeList getSampleRateRange(int dir, size_t ch) const override;

    // Registers
    std::vector<std::string> listRegisterInterfaces() const override;
    void writeRegister(const std::string &name, unsigned addr, unsigned value) override;
    unsigned readRegister(const std::string &name, unsigned addr) const override;
    void writeRegisters(const std::string &name, unsigned addr, const std::vector<unsigned> &value) override;
    std::vector<unsigned> readRegisters(const std::string &name, unsigned addr, size_t length) const override;

    // Settings
    SoapySDR::ArgInfoList getSettingInfo() const override;
    void writeSetting(const std::string &key, const std::string &value) override;
    std::string readSetting(const std::string &key) const override;
    SoapySDR::ArgInfoList getSettingInfo(int dir, size_t ch) const override;
    void writeSetting(int dir, size_t ch, const std::string &key, const std::string &value) override;
    std::string readSetting(int dir, size_t ch, const std::string &key) const override;

    // One tone that reaches a receive channel, as the model sees it.
    struct Tone {
        int txChannel;
        double levelDbfs;  // amplitude relative to full scale, dB
        double offsetHz;   // from the receive centre
    };
    std::vector<Tone> tonesReaching(size_t rxCh) const;
    double noisePower(size_t rxCh) const;

private:
    struct Path {
        std::map<std::string, double> gains;  // as set (clamped)
        std::map<std::string, std::string> settings;
        double rate = 10e6;
        double rf = 1e9;
        double bb = 0.0;
        std::string antenna = "TRX";
        bool dcCorrection = false;
    };

    static void checkPath(int dir, size_t ch);
    Path &path(int dir, size_t ch) { return paths_[dir][ch]; }
    const Path &path(int dir, size_t ch) const { return paths_[dir][ch]; }
    double gainInEffect(int dir, size_t ch, const char *name) const;
    double pathGain(int dir, size_t ch, unsigned pathBit) const;
    double sumOfStages(int dir, size_t ch) const;
    bool settingTrue(int dir, size_t ch, const char *key) const;
    long tsgLevel(size_t txCh) const;
    unsigned statusWord() const;
    std::vector<unsigned> snapshot(size_t ch, size_t words) const;

    SoapySDR::Kwargs args_;
    SimOptions options_;
    Trace trace_;
    Path paths_[2][kChannels];
    std::map<std::string, std::string> deviceSettings_;
    mutable std::mt19937_64 rng_;
    // Standard normal draws made once at start-up; each snapshot picks from
    // them at random (see snapshot()).
    std::vector<double> gaussTable_;
    mutable unsigned long snapshots_ = 0;
};

}  // namespace vela
