// The simulator's own controls: seed, trace file and injected faults, read from
// the environment when a device is made. Product programs never see these.
#pragma once

#include <SoapySDR/Types.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vela {

struct Faults {
    bool deadTx[2] = {false, false};
    bool deadRx[2] = {false, false};
    std::vector<std::pair<std::string, double>> stuck;  // stage name, dB
    std::vector<std::pair<double, double>> droop;       // above Hz, dB
    double excessDb = 0.0;
    long shortSnapshot = -1;    // words returned at most; -1 none
    long captureError = 0;      // 1-based snooper read that throws; 0 none
    bool makeError = false;
};

struct SimOptions {
    std::uint64_t seed = 1;
    std::string tracePath;
    std::string faultsText;
    Faults faults;
};

// Throws std::runtime_error naming the variable and the bad entry.
SimOptions readSimOptions();
Faults parseFaults(const std::string &text);

// Appends one line per device call to the trace file. A no-op when tracing is
// off, so building a line costs nothing then.
class Trace {
public:
    Trace() = default;
    explicit Trace(const std::string &path);
    ~Trace();
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    bool on() const { return fd_ >= 0; }
    void write(const std::string &line) const;

private:
    int fd_ = -1;
};

// Formatting of trace fields.
std::string traceText(const std::string &s, bool inKwargs = false);
std::string traceNumber(double v);
std::string traceKwargs(const SoapySDR::Kwargs &args);
std::string traceList(const std::vector<std::string> &names);

// One trace line, written when it goes out of scope; a call that leaves through
// an exception gets "-> error" instead of its result.
class TraceLine {
public:
    TraceLine(const Trace &trace, const char *method);
    ~TraceLine();
    TraceLine(const TraceLine &) = delete;
    TraceLine &operator=(const TraceLine &) = delete;

    TraceLine &arg(const std::string &s);
    TraceLine &arg(const char *s) { return arg(std::string(s)); }
    TraceLine &arg(double v);
    TraceLine &arg(int v);
    // Every unsigned width (std::size_t is unsigned int on 32-bit targets,
    // unsigned long on 64-bit ones).
    template <typename U, std::enable_if_t<std::is_unsigned_v<U> && !std::is_same_v<U, bool>, int> = 0>
    TraceLine &arg(U v) { return trace_.on() ? raw(std::to_string(v)) : *this; }
    TraceLine &arg(bool v);
    TraceLine &raw(const std::string &field);  // already formatted
    void result(const std::string &formatted);

private:
    const Trace &trace_;
    std::string line_;
    std::string result_;
    int exceptionsAtStart_;
};

}  // namespace vela
