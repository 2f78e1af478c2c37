// A SoapySDR device whose every call the self-test makes is a mock method, for
// tests that check exact call sequences. The overloads the self-test must not
// use (the overall gain, the plain frequency) are mocked too, so a strict mock
// catches a call that lands on the wrong one.
#pragma once

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <SoapySDR/Device.hpp>

#include "rf_sweeper.h"

class MockDevice : public SoapySDR::Device {
public:
    MOCK_METHOD(std::vector<std::string>, listGains, (const int, const size_t), (const, override));
    MOCK_METHOD(double, getGain, (const int, const size_t, const std::string &), (const, override));
    MOCK_METHOD(double, getGain, (const int, const size_t), (const, override));
    MOCK_METHOD(void, setGain, (const int, const size_t, const std::string &, const double),
                (override));
    MOCK_METHOD(void, setGain, (const int, const size_t, const double), (override));
    MOCK_METHOD(void, setAntenna, (const int, const size_t, const std::string &), (override));
    MOCK_METHOD(void, setDCOffsetMode, (const int, const size_t, const bool), (override));
    MOCK_METHOD(void, writeSetting, (const std::string &, const std::string &), (override));
    MOCK_METHOD(void, writeSetting,
                (const int, const size_t, const std::string &, const std::string &), (override));
    MOCK_METHOD(double, getSampleRate, (const int, const size_t), (const, override));
    MOCK_METHOD(void, setSampleRate, (const int, const size_t, const double), (override));
    MOCK_METHOD(double, getFrequency, (const int, const size_t, const std::string &),
                (const, override));
    MOCK_METHOD(double, getFrequency, (const int, const size_t), (const, override));
    MOCK_METHOD(void, setFrequency,
                (const int, const size_t, const std::string &, const double,
                 const SoapySDR::Kwargs &),
                (override));
    MOCK_METHOD(void, setFrequency,
                (const int, const size_t, const double, const SoapySDR::Kwargs &), (override));
    MOCK_METHOD(std::vector<unsigned>, readRegisters,
                (const std::string &, const unsigned, const size_t), (const, override));
    MOCK_METHOD(unsigned, readRegister, (const std::string &, const unsigned), (const, override));

    // Not a radio call: the sweeper giving the device back (see borrowRadio).
    MOCK_METHOD(void, released, ());
};

// Hands a mock that the test owns to a sweeper; when the sweeper gives it
// back, the mock's released() is called instead of SoapySDR's unmake.
inline RadioPtr borrowRadio(MockDevice &dev)
{
    return RadioPtr(&dev, RadioRelease{[](SoapySDR::Device *d) {
                        static_cast<MockDevice *>(d)->released();
                    }});
}
