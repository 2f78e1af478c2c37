/*
 * Simulates a radio behind the SoapySDR device interface, holding its state in memory and tracing
 * the calls made on it. The constructor fills a path record for each direction and channel, plus
 * the device-wide settings, from the stage and setting tables; setters change those records and
 * getters read them back. A typical method opens a TraceLine, adds its arguments, validates them
 * with checkPath and its own checks, and only then touches state, so a rejected call leaves the
 * radio's settings as they were. Sample streams are refused: receive samples come from
 * readRegisters, which also applies the configured capture faults.
 */
#include "vela_radio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace vela {
namespace {

// Anything other than kTx reads as "receive", so callers validate the direction first, as
// checkPath does before it builds its channel message.
const char *dirName(int dir)
{
    return dir == kTx ? "transmit" : "receive";
}

// Rejects NaN and the infinities before a value is stored. std::clamp would not catch NaN: its
// comparisons are all false for NaN, so it would be returned unchanged and end up in the gain
// sums.
void checkFinite(double v, const char *what)
{
    if (!std::isfinite(v))
        throw std::invalid_argument(std::string("vela-arm: ") + what + " must be a finite number");
}

std::string hex32(unsigned v)
{
    // Eight digits, the "0x" prefix and the terminator take 11 bytes for a 32-bit value; 0x1a
    // gives "0x0000001a".
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Turns one row of the setting table into SoapySDR's description. The options text picks the type:
// null means an integer with min and max, exactly "true|false" means a boolean, and anything else
// is a list of choices separated by bars.
SoapySDR::ArgInfo settingInfo(const SettingKey &s)
{
    SoapySDR::ArgInfo info;
    info.key = s.key;
    info.name = s.key;
    // This is the value at construction, not the current one; readSetting gives the current one.
    info.value = s.atMake;
    info.description = s.description;
    if (!s.options) {
        info.type = SoapySDR::ArgInfo::INT;
        info.range = SoapySDR::Range(static_cast<double>(s.min), static_cast<double>(s.max), 1.0);
    } else if (std::string(s.options) == "true|false") {
        info.type = SoapySDR::ArgInfo::BOOL;
    } else {
        info.type = SoapySDR::ArgInfo::STRING;
        std::string opts = s.options;
        std::size_t pos = 0;
        for (;;) {
            const auto bar = opts.find('|', pos);
            // On the last choice bar is npos, so the count is huge and substr stops at the end of
            // the text. For "a|bc" the first pass takes 1 character from 0 and sets pos to 2, and
            // the second takes "bc" and leaves the loop.
            info.options.push_back(opts.substr(pos, bar - pos));
            if (bar == std::string::npos)
                break;
            pos = bar + 1;
        }
    }
    return info;
}

// Device scope matches neither direction, so device-wide keys are kept out of the channel records
// and refused by the channel form of writeSetting.
bool scopeMatches(SettingScope scope, int dir)
{
    return (scope == SettingScope::TxChannel && dir == kTx) || (scope == SettingScope::RxChannel && dir == kRx);
}

}  // namespace

// The options parameter is moved from, so trace_ and rng_ are built from the options_ member.
// Members are initialised in the order the class declares them, so options_ has to be declared
// ahead of both.
VelaRadio::VelaRadio(const SoapySDR::Kwargs &args, SimOptions options)
    : args_(args), options_(std::move(options)), trace_(options_.tracePath), rng_(options_.seed),
      gaussTable_(kGaussTableSize)
{
    // The table is drawn from the seeded generator before anything else uses it, so with the same
    // standard library a given seed gives the same table. Extra draws placed ahead of this loop
    // would change its contents.
    std::normal_distribution<double> unit(0.0, 1.0);
    for (double &g : gaussTable_)
        g = unit(rng_);
    for (int dir : {kTx, kRx}) {
        std::size_t n = 0;
        const GainStage *stages = stagesOf(dir, n);
        for (std::size_t ch = 0; ch < kChannels; ++ch) {
            // Every stage and every matching setting gets an entry here, which lets sumOfStages
            // add up the map without consulting the stage table.
            Path &p = path(dir, ch);
            for (std::size_t i = 0; i < n; ++i)
                p.gains[stages[i].name] = stages[i].atMake;
            for (std::size_t i = 0; i < kSettingCount; ++i)
                if (scopeMatches(kSettings[i].scope, dir))
                    p.settings[kSettings[i].key] = kSettings[i].atMake;
        }
    }
    for (std::size_t i = 0; i < kSettingCount; ++i)
        if (kSettings[i].scope == SettingScope::Device)
            deviceSettings_[kSettings[i].key] = kSettings[i].atMake;
    TraceLine(trace_, "make").raw(traceKwargs(args_));
}

VelaRadio::~VelaRadio()
{
    TraceLine(trace_, "unmake");
}

// Guards the methods that take a direction and a channel, and is called before path(dir, ch) is
// used. The direction is tested first because dirName in the second message can only tell two
// directions apart.
void VelaRadio::checkPath(int dir, size_t ch)
{
    if (dir != kTx && dir != kRx)
        throw std::invalid_argument("vela-arm: no direction " + std::to_string(dir));
    if (ch >= kChannels)
        throw std::invalid_argument(std::string("vela-arm: no ") + dirName(dir) + " channel " + std::to_string(ch));
}

std::string VelaRadio::getDriverKey() const
{
    TraceLine t(trace_, "getDriverKey");
    t.result("vela-arm");
    return "vela-arm";
}

std::string VelaRadio::getHardwareKey() const
{
    TraceLine t(trace_, "getHardwareKey");
    t.result("VELA-SIM");
    return "VELA-SIM";
}

SoapySDR::Kwargs VelaRadio::getHardwareInfo() const
{
    TraceLine t(trace_, "getHardwareInfo");
    SoapySDR::Kwargs info;
    info["origin"] = "vela_radio simulator (testbed)";
    info["transceiver"] = "LMS7002 model, two channels per direction";
    info["seed"] = std::to_string(options_.seed);
    // Gives the fault text as configured, or "none", so a log of this call shows which seed and
    // faults a run used.
    info["faults"] = options_.faultsText.empty() ? "none" : options_.faultsText;
    t.result(traceKwargs(info));
    return info;
}

size_t VelaRadio::getNumChannels(int dir) const
{
    TraceLine t(trace_, "getNumChannels");
    t.arg(dir);
    // An unknown direction has zero channels here; it is not an error as it is in the methods that
    // call checkPath.
    const size_t n = (dir == kTx || dir == kRx) ? kChannels : 0;
    t.result(std::to_string(n));
    return n;
}

bool VelaRadio::getFullDuplex(int dir, size_t ch) const
{
    TraceLine t(trace_, "getFullDuplex");
    t.arg(dir).arg(ch);
    checkPath(dir, ch);
    t.result("true");
    return true;
}

std::vector<std::string> VelaRadio::getStreamFormats(int dir, size_t ch) const
{
    TraceLine t(trace_, "getStreamFormats");
    t.arg(dir).arg(ch);
    checkPath(dir, ch);
    // The empty list agrees with setupStream, which refuses every format; the trace shows it as a
    // pair of quotes.
    t.result("\"\"");
    return {};
}

SoapySDR::Stream *VelaRadio::setupStream(int dir, const std::string &format, const std::vector<size_t> &,
                                         const SoapySDR::Kwargs &)
{
    TraceLine t(trace_, "setupStream");
    t.arg(dir).arg(format);
    // Thrown for any arguments, after the direction and format have been given to the trace line.
    throw std::runtime_error("vela-arm: no sample streams; receive samples come from the RX_SNOOPER registers");
}

std::vector<std::string> VelaRadio::listAntennas(int dir, size_t ch) const
{
    TraceLine t(trace_, "listAntennas");
    t.arg(dir).arg(ch);
    checkPath(dir, ch);
    // Must stay in step with the test in setAntenna: a name offered here but not accepted there
    // would make a caller that walks the list fail.
    std::vector<std::string> names = dir == kRx ? std::vector<std::string>{"TRX", "LB2"}
                                                : std::vector<std::string>{"TRX"};
    t.result(traceList(names));
    return names;
}

void VelaRadio::setAntenna(int dir, size_t ch, const std::string &name)
{
    TraceLine t(trace_, "setAntenna");
    t.arg(dir).arg(ch).arg(name);
    checkPath(dir, ch);
    // LB2 is accepted on receive only; the comparison is exact, including case.
    if (!(name == "TRX" || (dir == kRx && name == "LB2")))
        throw std::invalid_argument("vela-arm: no " + std::string(dirName(dir)) + " antenna '" + name + "'");
    path(dir, ch).antenna = name;
}

std::string VelaRadio::getAntenna(int dir, size_t ch) const
{
    TraceLine t(trace_, "getAntenna");
    t.arg(dir).arg(ch);
    checkPath(dir, ch);
    const std::string &a = path(dir, ch).antenna;
    t.result(traceText(a));
    return a;
}

bool VelaRadio::hasDCOffsetMode(int dir, size_t ch) const
{
    TraceLine t(trace_, "hasDCOffsetMode");
    t.arg(dir).arg(ch);
    checkPath(dir, ch);
    t.result(dir == kRx ? "true" : "false");
    return dir == kRx;
}

void VelaRadio::setDCOffsetMode(int dir, size_t ch, bool automatic)
{
    TraceLine t(trace_, "setDCOffsetMode");
    t.arg(dir).arg(ch).arg(automatic);
    checkPath(dir, ch);
    // Transmit is refused even when automatic is false, so callers should ask hasDCOffsetMode
    // first.
    if (dir != kRx)
        throw std::invalid_argument("vela-arm: DC offset correction exists on the receive side only");
    path(dir, ch).dcCorrection = automatic;
}

bool VelaRadio::getDCOffsetMode(int dir, size_t ch) const
{
    TraceLine t(trace_, "getDCOffsetMode");
    t.arg(dir).arg(ch);
    checkPath(dir, ch);
    // Transmit answers false without an exception, unlike the setter.
    const bool on = dir == kRx && path(dir, ch).dcCorrection;
    t.result(on ? "true" : "false");
    return on;
}

std::vector<std::string> VelaRadio::listGains(int dir, size_t ch) const
{
    TraceLine t(trace_, "listGains");
    t.arg(dir).arg(ch);
    checkPath(dir, ch);
    std::size_t n = 0;
    const GainStage *stages = stagesOf(dir, n);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i)
        names.emplace_back(stages[i].name);
    t.result(traceList(names));
    return names;
}

// Sets one stage, clamping the value into its range instead of rejecting it. The trace records the
// applied value, which may differ from the one asked for: 40 on a stage that ends at 30 is stored
// and traced as 30.
void VelaRadio::setGain(int dir, size_t ch, const std::string &name, double value)
{
    TraceLine t(trace_, "setGain");
    t.arg(dir).arg(ch).arg(name).arg(value);
    checkPath(dir, ch);
    // Checked before the stage lookup, so a non-finite value throws even for a stage name that
    // would otherwise be ignored.
    checkFinite(value, "a gain");
    const GainStage *stage = findStage(dir, name);
    if (!stage) {
        // The self-test writes one fixed list of stage names on every path.
        t.result("none");
        return;
    }
    const double applied = std::clamp(value, stage->min, stage->max);
    path(dir, ch).gains[stage->name] = applied;
    t.result(traceNumber(applied));
}

// Spreads a total gain over the stages in table order, filling each one before moving to the next.
// With stages of 0 to 30 and -12 to 12, a total of 25 leaves 25 + 12 = 37 above the minimums; the
// first takes 30 and the second takes 7, giving 30 and -5, which add up to 25.
void VelaRadio::setGain(int dir, size_t ch, double value)
{
    {
        // The inner block ends this trace line before the named setGain calls below open their
        // own, one for each stage.
        TraceLine t(trace_, "setGain");
        t.arg(dir).arg(ch).arg(value);
        checkPath(dir, ch);
        checkFinite(value, "a gain");
    }
    // Distribute from the minimum upwards, RF side first, as SoapySDR does.
    std::size_t n = 0;
    const GainStage *stages = stagesOf(dir, n);
    double left = value;
    // From here left is the gain still to hand out above the sum of the minimums.
    for (std::size_t i = 0; i < n; ++i)
        left -= stages[i].min;
    for (std::size_t i = 0; i < n; ++i) {
        const double span = stages[i].max - stages[i].min;
        // A total below the sum of the minimums makes left negative, so each stage gets 0 extra
        // and sits at its minimum. A total above the sum of the maximums fills every stage and the
        // remainder is dropped without an error.
        const double add = std::clamp(left, 0.0, span);
        setGain(dir, ch, stages[i].name, stages[i].min + add);
        left -= add;
    }
}

double VelaRadio::getGain(int dir, size_t ch, const std::string &name) const
{
    TraceLine t(trace_, "getGain");
    t.arg(dir).arg(ch).arg(name);
    checkPath(dir, ch);
    const auto &gains = path(dir, ch).gains;
    const auto it = gains.find(name);
    // A stage this direction does not have reads as 0, matching the named setGain, which ignores
    // such names.
    const double v = it == gains.end() ? 0.0 : it->second;
    t.result(traceNumber(v));
    return v;
}

double VelaRadio::getGain(int dir, size_t ch) const
{
    TraceLine t(trace_, "getGain");
    t.arg(dir).arg(ch);
    checkPath(dir, ch);
    const double v = sumOfStages(dir, ch);
    t.result(traceNumber(v));
    return v;
}

SoapySDR::Range VelaRadio::getGainRange(int dir, size_t ch, const std::string &name) const
{
    TraceLine t(trace_, "getGainRange");
    t.arg(dir).arg(ch).arg(name);
    checkPath(dir, ch);
    const GainStage *stage = findStage(dir, name);
    // An unknown stage gets the empty range 0 to 0 instead of an exception.
    const SoapySDR::Range r = stage ? SoapySDR::Range(stage->min, stage->max) : SoapySDR::Range(0.0, 0.0);
    t.result(traceNumber(r.minimum()) + "," + traceNumber(r.maximum()));
    return r;
}

SoapySDR::Range VelaRadio::getGainRange(int dir, size_t ch) const
{
    TraceLine t(trace_, "getGainRange");
    t.arg(dir).arg(ch);
    checkPath(dir, ch);
    std::size_t n = 0;
    const GainStage *stages = stagesOf(dir, n);
    // The ends are the sums of the stage minimums and maximums, the same limits at which the
    // overall setGain stops having an effect.
    double lo = 0.0, hi = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        lo += stages[i].min;
        hi += stages[i].max;
    }
    t.result(traceNumber(lo) + "," + traceNumber(hi));
    return SoapySDR::Range(lo, hi);
}

// Does no checking or tracing of its own; the caller must have run checkPath. The overall getGain
// therefore produces a single trace line.
double VelaRadio::sumOfStages(int dir, size_t ch) const
{
    double sum = 0.0;
    for (const auto &kv : path(dir, ch).gains)
        sum += kv.second;
    return sum;
}

// Sets one of the two components and leaves the other alone. Only finiteness is checked: the value
// is stored as given, without clamping to getFrequencyRange.
void VelaRadio::setFrequency(int dir, size_t ch, const std::string &name, double frequency,
                             const SoapySDR::Kwargs &args)
{
    TraceLine t(trace_, "setFrequency");
    t.arg(dir).arg(ch).arg(name).arg(frequency);
    if (!args.empty())
        t.raw(traceKwargs(args));
    checkPath(dir, ch);
    checkFinite(frequency, "a frequency");
    if (name == "RF")
        path(dir, ch).rf = frequency;
    else if (name == "BB")
        path(dir, ch).bb = frequency;
    else
        throw std::invalid_argument("vela-arm: no frequency component '" + name + "'");
}

// Puts the whole frequency into RF and clears BB. Without the clearing, an earlier BB offset of
// 1e6 would make a request for 900e6 read back as 901e6, since the overall getFrequency returns
// the sum.
void VelaRadio::setFrequency(int dir, size_t ch, double frequency, const SoapySDR::Kwargs &args)
{
    TraceLine t(trace_, "setFrequency");
    t.arg(dir).arg(ch).arg(frequency);
    if (!args.empty())
        t.raw(traceKwargs(args));
    checkPath(dir, ch);
    checkFinite(frequency, "a frequency");
    path(dir, ch).rf = frequency;
    path(dir, ch).bb = 0.0;
}

double VelaRadio::getFrequency(int dir, size_t ch, const std::string &name) const
{
    TraceLine t(trace_, "getFrequency");
    t.arg(dir).arg(ch).arg(name);
    checkPath(dir, ch);
    // Left unset because each branch below either assigns it or throws.
    double v;
    if (name == "RF")
        v = path(dir, ch).rf;
    else if (name == "BB")
        v = path(dir, ch).bb;
    else
        throw std::invalid_argument("vela-arm: no frequency component '" + name + "'");
    t.result(traceNumber(v));
    return v;
}

double VelaRadio::getFrequency(int dir, size_t ch) const
{
    TraceLine t(trace_, "getFrequency");
    t.arg(dir).arg(ch);
    checkPath(dir, ch);
    const double v = path(dir, ch).rf + path(dir, ch).bb;
    t.result(traceNumber(v));
    return v;
}

std::vector<std::string> VelaRadio::listFrequencies(int dir, size_t ch) const
{
    TraceLine t(trace_, "listFrequencies");
    t.arg(dir).arg(ch);
    checkPath(dir, ch);
    std::vector<std::string> names{"RF", "BB"};
    t.result(traceList(names));
    return names;
}

SoapySDR::RangeList VelaRadio::getFrequencyRange(int dir, size_t ch, const std::string &name) const
{
    TraceLine t(trace_, "getFrequencyRange");
    t.arg(dir).arg(ch).arg(name);
    checkPath(dir, ch);
    // The BB range follows the path's current sample rate, so it changes after setSampleRate: a
    // rate of 10e6 gives -5e6 to 5e6. The RF range is fixed.
    const double half = path(dir, ch).rate / 2.0;
    SoapySDR::Range r;
    if (name == "RF")
        r = SoapySDR::Range(30e6, 3.8e9);
    else if (name == "BB")
        r = SoapySDR::Range(-half, half);
    else
        throw std::invalid_argument("vela-arm: no frequency component '" + name + "'");
    t.result(traceNumber(r.minimum()) + "," + traceNumber(r.maximum()));
    return {r};
}

SoapySDR::RangeList VelaRadio::getFrequencyRange(int dir, size_t ch) const
{
    TraceLine t(trace_, "getFrequencyRange");
    t.arg(dir).arg(ch);
    checkPath(dir, ch);
    const double half = path(dir, ch).rate / 2.0;
    // Widens the RF limits by the BB reach at each end. At a rate of 10e6 this is 25e6 to 3.805e9.
    const SoapySDR::Range r(30e6 - half, 3.8e9 + half);
    t.result(traceNumber(r.minimum()) + "," + traceNumber(r.maximum()));
    return {r};
}

void VelaRadio::setSampleRate(int dir, size_t ch, double rate)
{
    TraceLine t(trace_, "setSampleRate");
    t.arg(dir).arg(ch).arg(rate);
    checkPath(dir, ch);
    // Zero and negative rates are refused because getFrequencyRange halves the rate to get the BB
    // limits, and a negative one would swap them. The limits from getSampleRateRange are not
    // applied here.
    if (!std::isfinite(rate) || rate <= 0.0)
        throw std::invalid_argument("vela-arm: the sample rate must be a positive number");
    path(dir, ch).rate = rate;
}

double VelaRadio::getSampleRate(int dir, size_t ch) const
{
    TraceLine t(trace_, "getSampleRate");
    t.arg(dir).arg(ch);
    checkPath(dir, ch);
    const double v = path(dir, ch).rate;
    t.result(traceNumber(v));
    return v;
}

SoapySDR::RangeList VelaRadio::getSampleRateRange(int dir, size_t ch) const
{
    TraceLine t(trace_, "getSampleRateRange");
    t.arg(dir).arg(ch);
    checkPath(dir, ch);
    const SoapySDR::Range r(100e3, 61.44e6);
    t.result(traceNumber(r.minimum()) + "," + traceNumber(r.maximum()));
    return {r};
}

// Lists each interface name once, in the order of its first row in the register table, since
// several rows may share an interface.
std::vector<std::string> VelaRadio::listRegisterInterfaces() const
{
    TraceLine t(trace_, "listRegisterInterfaces");
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kRegisterCount; ++i)
        if (std::find(names.begin(), names.end(), kRegisters[i].iface) == names.end())
            names.emplace_back(kRegisters[i].iface);
    t.result(traceList(names));
    return names;
}

void VelaRadio::writeRegister(const std::string &name, unsigned addr, unsigned value)
{
    TraceLine t(trace_, "writeRegister");
    // The value is traced in hexadecimal before the throw, so the trace line has the attempted
    // write even though no register accepts one.
    t.arg(name).arg(addr).raw(hex32(value));
    throw std::invalid_argument("vela-arm: register " + name + " " + std::to_string(addr) + " is read-only");
}

void VelaRadio::writeRegisters(const std::string &name, unsigned addr, const std::vector<unsigned> &value)
{
    TraceLine t(trace_, "writeRegisters");
    // Only the number of words is traced, not their contents.
    t.arg(name).arg(addr).arg(value.size());
    throw std::invalid_argument("vela-arm: register " + name + " " + std::to_string(addr) + " is read-only");
}

// Reads a single-word register. The table row's kind decides the source: a constant for Identity,
// a word computed by statusWord for Status. Snapshot blocks are refused and have to go through
// readRegisters.
unsigned VelaRadio::readRegister(const std::string &name, unsigned addr) const
{
    TraceLine t(trace_, "readRegister");
    t.arg(name).arg(addr);
    const RegisterKey *reg = findRegister(name, addr);
    if (!reg)
        throw std::invalid_argument("vela-arm: no register " + name + " " + std::to_string(addr));
    unsigned v = 0;
    switch (reg->kind) {
    case RegisterKind::Identity:
        v = kRfemodId;
        break;
    case RegisterKind::Status:
        v = statusWord();
        break;
    case RegisterKind::Snapshot:
        throw std::invalid_argument("vela-arm: " + name + " is read with readRegisters");
    }
    t.result(hex32(v));
    return v;
}

// Captures up to kSnooperDepth words from a Snapshot register, whose address doubles as the
// channel number. A single-word register is refused here, just as readRegister refuses a block.
std::vector<unsigned> VelaRadio::readRegisters(const std::string &name, unsigned addr, size_t length) const
{
    TraceLine t(trace_, "readRegisters");
    t.arg(name).arg(addr).arg(length);
    const RegisterKey *reg = findRegister(name, addr);
    if (!reg || reg->kind != RegisterKind::Snapshot)
        throw std::invalid_argument("vela-arm: no register block " + name + " " + std::to_string(addr));
    if (length > kSnooperDepth)
        throw std::invalid_argument("vela-arm: RX_SNOOPER holds " + std::to_string(kSnooperDepth) + " words");
    // Counted only once the request has passed its checks, and before the fault test, so the first
    // valid capture is number 1. One counter serves all channels.
    ++snapshots_;
    // With captureError at 3, the third valid capture throws and the fourth works again, because
    // the failed one was counted too. Zero or less turns the fault off, and testing that first
    // keeps a negative number from being converted to a large unsigned one.
    if (options_.faults.captureError > 0 &&
        snapshots_ == static_cast<unsigned long>(options_.faults.captureError))
        throw std::runtime_error("vela-arm: RX_SNOOPER capture " + std::to_string(snapshots_) +
                                 " failed on channel " + std::to_string(addr) + " (injected fault)");
    std::vector<unsigned> words = snapshot(addr, length);
    // A negative shortSnapshot turns this fault off, while 0 returns no words at all. With 100, a
    // request for 256 words yields 100 and a request for 64 is untouched; the caller sees the
    // shortage only in the size of the result.
    if (options_.faults.shortSnapshot >= 0 && words.size() > static_cast<size_t>(options_.faults.shortSnapshot))
        words.resize(static_cast<size_t>(options_.faults.shortSnapshot));
    // Records how many words are returned, after any shortening, not the samples themselves.
    t.result(std::to_string(words.size()));
    return words;
}

SoapySDR::ArgInfoList VelaRadio::getSettingInfo() const
{
    TraceLine t(trace_, "getSettingInfo");
    SoapySDR::ArgInfoList list;
    std::vector<std::string> keys;
    // Describes device-wide settings only; channel settings come from the overload that takes a
    // direction and channel.
    for (std::size_t i = 0; i < kSettingCount; ++i)
        if (kSettings[i].scope == SettingScope::Device) {
            list.push_back(settingInfo(kSettings[i]));
            keys.emplace_back(kSettings[i].key);
        }
    t.result(traceList(keys));
    return list;
}

SoapySDR::ArgInfoList VelaRadio::getSettingInfo(int dir, size_t ch) const
{
    TraceLine t(trace_, "getSettingInfo");
    t.arg(dir).arg(ch);
    checkPath(dir, ch);
    SoapySDR::ArgInfoList list;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kSettingCount; ++i)
        if (scopeMatches(kSettings[i].scope, dir)) {
            list.push_back(settingInfo(kSettings[i]));
            keys.emplace_back(kSettings[i].key);
        }
    t.result(traceList(keys));
    return list;
}

// Known keys must have device scope and a valid value. A key missing from the setting table is
// stored without any check and can be read back.
void VelaRadio::writeSetting(const std::string &key, const std::string &value)
{
    TraceLine t(trace_, "writeSetting");
    t.arg(key).arg(value);
    if (const SettingKey *s = findSetting(key)) {
        // Once Device is ruled out, the scope is either TxChannel or RxChannel, so the message can
        // choose between two words.
        if (s->scope != SettingScope::Device)
            throw std::invalid_argument("vela-arm: setting " + key + " belongs to a " +
                                        (s->scope == SettingScope::TxChannel ? "transmit" : "receive") + " channel");
        if (!settingValueValid(*s, value))
            throw std::invalid_argument("vela-arm: bad value '" + value + "' for setting " + key);
    }
    deviceSettings_[key] = value;
}

std::string VelaRadio::readSetting(const std::string &key) const
{
    TraceLine t(trace_, "readSetting");
    t.arg(key);
    const auto it = deviceSettings_.find(key);
    // A key that was never stored reads as an empty string instead of throwing.
    const std::string v = it == deviceSettings_.end() ? std::string() : it->second;
    t.result(traceText(v));
    return v;
}

// Channel form of the setting write: the value goes into this one path's record, so other channels
// keep theirs. Keys missing from the table are stored unchecked, as in the device form.
void VelaRadio::writeSetting(int dir, size_t ch, const std::string &key, const std::string &value)
{
    TraceLine t(trace_, "writeSetting");
    t.arg(dir).arg(ch).arg(key).arg(value);
    checkPath(dir, ch);
    if (const SettingKey *s = findSetting(key)) {
        // Refuses device-wide keys as well as those of the opposite direction, since scopeMatches
        // is false for both.
        if (!scopeMatches(s->scope, dir))
            throw std::invalid_argument("vela-arm: setting " + key + " is not a " + dirName(dir) + " channel setting");
        if (!settingValueValid(*s, value))
            throw std::invalid_argument("vela-arm: bad value '" + value + "' for setting " + key);
    }
    path(dir, ch).settings[key] = value;
}

std::string VelaRadio::readSetting(int dir, size_t ch, const std::string &key) const
{
    TraceLine t(trace_, "readSetting");
    t.arg(dir).arg(ch).arg(key);
    checkPath(dir, ch);
    // Looks only in this path's record, with no fallback to the device settings; a device key
    // asked for here gives an empty string unless the path holds an entry of that name.
    const auto &settings = path(dir, ch).settings;
    const auto it = settings.find(key);
    const std::string v = it == settings.end() ? std::string() : it->second;
    t.result(traceText(v));
    return v;
}

}  // namespace vela
