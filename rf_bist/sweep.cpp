// The sweep drivers: walk the test groups, measure each on the receive
// channels, judge it against its limits, decide whether to go on, and record
// everything in the results file.

#include <SoapySDR/Device.hpp>

#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "config_parse.h"
#include "console.h"
#include "rf_sweeper.h"
#include "stop_request.h"
#include "test_config.h"

using nlohmann::json;

volatile std::sig_atomic_t zarn_bist_stop_signal = 0;

namespace {

extern "C" void onStopSignal(int sig)
{
    zarn_bist_stop_signal = sig;
}

} // namespace

void installStopHandlers()
{
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

namespace {

constexpr double kDefaultCenterFreq = 560000000.0;

// What differs between the RF and the baseband sweep; the frame around it
// (group order, string settings, channel selection, bail rules, results file)
// is shared.
struct SweepDriver {
    // Once per group, before its string settings are written.
    std::function<void(json &group)> beginGroup;
    // Measures every point of one receive channel into tones and noises;
    // returns the frequency list that was swept.
    std::function<json(int ch, json &group, std::vector<double> &tones, std::vector<double> &noises)>
        measureChannel;
};

// What one measurement point costs and reports, for both drivers.
void measurePoint(RfSweeper &sweeper, int ch, double f, CaptureSettings &s, json &group,
                  std::vector<double> &tones, std::vector<double> &noises)
{
    if (zarn_bist_stop_signal)
        throw BistInterrupted(zarn_bist_stop_signal);
    GainList gains = sweeper.lbGains(ch, group);
    sweeper.setupSweep(ch, s, gains);
    if (zarn_dbg > 3) {
        const unsigned status = sweeper.device->readRegister("RFEMOD", 4);
        zarn_debug("Current RF MOD status value 0x%x", status);
    }
    const auto [tone, noise] = sweeper.takeCapture(ch, s);
    if (zarn_dbg > 2)
        zarn_debug("Tone level at freq %.2f for channel %d: %.2fdB, noise floor :%.2fdB", f, ch, tone, noise);
    tones.push_back(tone);
    noises.push_back(noise);
}

bool isNoBailGroup(const json &group)
{
    if (!group.is_object())
        return false;
    auto it = group.find("NO_BAIL");
    return it != group.end() && it->is_boolean() && it->get<bool>();
}

int runGroups(RfSweeper &sweeper, const SweepDriver &driver, bool diag, bool singleChannel, int channel,
              bool noBail)
{
    if (diag && zarn_dbg >= 0)
        zarn_warn("full diagonistic settings sweep being skipped");

    int result = 0;
    // An object section is walked in member-name order, a null one has no
    // groups: exactly what iterating the JSON value gives.
    for (json &group : sweeper.testSection) {
        const std::string name = getName(group);
        if (driver.beginGroup)
            driver.beginGroup(group);
        if (group.is_object() && group.contains("STRING_SETTINGS"))
            sweeper.writeStringSettings(group["STRING_SETTINGS"]);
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
            sweeper.clearGains();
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

    if (!sweeper.outFile.empty())
        write_conf(sweeper.outFile, sweeper.testSection);
    return result;
}

} // namespace

int RfSweeper::sweepRf(bool diag, bool singleChannel, int channel, bool noBail)
{
    SweepDriver driver;
    driver.measureChannel = [this](int ch, json &group, std::vector<double> &tones, std::vector<double> &noises) {
        // The tone sits one seventh of the sample rate above the receive
        // centre at every point: both directions tune together.
        for (const json &point : sweepFreqs) {
            const double f = point.get<double>();
            CaptureSettings s{sampleRate, txBbOffset, 0.0, f, f};
            measurePoint(*this, ch, f, s, group, tones, noises);
        }
        return sweepFreqs;
    };

    int result = runGroups(*this, driver, diag, singleChannel, channel, noBail);

    // Attenuator steps are only meaningful on a unit that passed its limits,
    // unless the operator asked to see everything.
    if (attn && (noBail || result == 0)) {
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
        const double rate = getOrElse(group, "RATE", sampleRate).get<double>();
        CaptureSettings s{rate, 0.0, 0.0, center, center};
        writeCaptureSettings(s);
    };
    driver.measureChannel = [this](int ch, json &group, std::vector<double> &tones, std::vector<double> &noises) {
        json list = getOrElse(group, "FREQS", sweepFreqs);
        const std::string type = getOrElse(group, "TYPE", "TX").get<std::string>();
        const double center = getOrElse(group, "CENTER_FREQ", kDefaultCenterFreq).get<double>();
        const double rate = getOrElse(group, "RATE", sampleRate).get<double>();
        // One direction holds the centre while the other moves, so the tone
        // walks across the receive baseband.
        const bool sweepRx = type == "RX";
        for (const json &point : list) {
            const double f = point.get<double>();
            CaptureSettings s{rate, 0.0, 0.0, sweepRx ? center : f, sweepRx ? f : center};
            measurePoint(*this, ch, f, s, group, tones, noises);
        }
        return list;
    };
    return runGroups(*this, driver, diag, singleChannel, channel, noBail);
}

int RfSweeper::checkAttnResults()
{
    const double tolerance = config_parse("ATTN_THRESH", confFile).get<double>();
    return checkAttnSteps(testSection, tolerance);
}
