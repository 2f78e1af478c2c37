/*
 * Turns environment variables into a checked SimOptions, and turns device calls into lines of text
 * appended to a trace file. A malformed seed or fault entry ends in an exception from bad(), so a
 * mistyped control stops the start-up instead of being ignored. On the trace side, a TraceLine
 * gathers fields while a call runs and hands the finished line to Trace::write from its
 * destructor. It holds only a reference to the Trace, which must therefore outlive it.
 */
#include "vela_sim_env.h"

#include "vela_tables.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace vela {
namespace {

[[noreturn]] void bad(const char *var, const std::string &entry, const char *why)
{
    throw std::runtime_error(std::string("vela-arm: bad ") + var + " entry '" + entry + "': " + why);
}

bool parseDouble(const std::string &s, double &out)
{
    if (s.empty())
        return false;
    const char *b = s.c_str();
    char *end = nullptr;
    // strtod reports a range error only through errno and never clears it, so an old value would
    // fail a good number. The checks below also refuse trailing text, as in "3dB", and the words
    // "inf" and "nan", which strtod accepts.
    errno = 0;
    const double v = std::strtod(b, &end);
    if (end != b + s.size() || errno != 0 || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

bool parseUnsigned(const std::string &s, std::uint64_t &out)
{
    if (s.empty())
        return false;
    // from_chars stops at the first non-digit and still reports success, so "12x" is caught only
    // by comparing the end pointer. A sign, a leading space or a value beyond 64 bits fails.
    auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseChannel(const std::string &s, bool (&flags)[2])
{
    if (s == "0" || s == "1") {
        // Flags are only ever set here, so dead_tx=0,dead_tx=1 marks both channels.
        flags[s[0] - '0'] = true;
        return true;
    }
    return false;
}

// "<a>:<b>" with both parts numbers.
bool parsePair(const std::string &s, double &a, double &b)
{
    const auto colon = s.rfind(':');
    return colon != std::string::npos && parseDouble(s.substr(0, colon), a) &&
           parseDouble(s.substr(colon + 1), b);
}

}  // namespace

Faults parseFaults(const std::string &text)
{
    static const char *var = "VELA_SIM_FAULTS";
    Faults f;
    std::size_t pos = 0;
    // The bound is <= so that empty text, or the empty piece after a trailing comma, gets one more
    // pass and leaves through the break. Without a trailing comma, pos ends at size + 1 and the
    // loop stops.
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        const std::string entry = text.substr(pos, comma - pos);
        pos = comma + 1;
        if (entry.empty()) {
            if (comma == text.size())
                break;
            continue;  // tolerate "a,,b" and a trailing comma
        }
        const auto eq = entry.find('=');
        if (eq == std::string::npos)
            bad(var, entry, "expected name=value");
        const std::string name = entry.substr(0, eq);
        const std::string value = entry.substr(eq + 1);
        if (name == "dead_tx") {
            if (!parseChannel(value, f.deadTx))
                bad(var, entry, "channel must be 0 or 1");
        } else if (name == "dead_rx") {
            if (!parseChannel(value, f.deadRx))
                bad(var, entry, "channel must be 0 or 1");
        } else if (name == "stuck_attn") {
            const auto colon = value.rfind(':');
            double db = 0.0;
            // The npos test must come first: npos + 1 wraps to 0 and would parse the whole value
            // as the number. Since bad() never returns, colon is valid below.
            if (colon == std::string::npos || !parseDouble(value.substr(colon + 1), db))
                bad(var, entry, "expected stuck_attn=<gain name>:<dB>");
            const std::string stage = value.substr(0, colon);
            if (!findStage(kRx, stage) && !findStage(kTx, stage))
                bad(var, entry, "no gain stage of that name");
            // The dB value is not held to the stage's range. gainInEffect() takes the first entry
            // with a matching name, on both channels, so a second stuck_attn for the same stage
            // has no effect.
            f.stuck.emplace_back(stage, db);
        } else if (name == "droop") {
            double hz = 0.0, db = 0.0;
            if (!parsePair(value, hz, db))
                bad(var, entry, "expected droop=<Hz>:<dB>");
            // Entries add up in tonesReaching(): with droop=1e9:3,droop=2e9:2 a tone at 1.5 GHz
            // loses 3 dB and one at 2.5 GHz loses 5 dB.
            f.droop.emplace_back(hz, db);
        } else if (name == "excess") {
            double db = 0.0;
            if (!parseDouble(value, db))
                bad(var, entry, "expected excess=<dB>");
            f.excessDb += db;
        } else if (name == "short_snapshot") {
            std::uint64_t n = 0;
            // Zero is a real limit here, distinct from the default of -1, which means no limit.
            if (!parseUnsigned(value, n) || n > kSnooperDepth)
                bad(var, entry, "expected a word count 0..1024");
            f.shortSnapshot = static_cast<long>(n);
        } else if (name == "capture_error") {
            std::uint64_t k = 0;
            // Zero is refused because it stands for "no fault" in captureError. The upper bound
            // keeps the cast exact where long has 32 bits.
            if (!parseUnsigned(value, k) || k == 0 || k > 1000000000u)
                bad(var, entry, "expected a capture number from 1");
            f.captureError = static_cast<long>(k);
        } else if (name == "make_error") {
            if (value != "1")
                bad(var, entry, "expected make_error=1");
            f.makeError = true;
        } else {
            bad(var, entry, "unknown fault");
        }
    }
    return f;
}

SimOptions readSimOptions()
{
    SimOptions o;
    // An unset seed keeps the default of 1, but one set to an empty string is an error. An empty
    // trace path just leaves tracing off, and empty fault text gives no faults.
    if (const char *seed = std::getenv("VELA_SIM_SEED")) {
        if (!parseUnsigned(seed, o.seed))
            bad("VELA_SIM_SEED", seed, "expected an unsigned decimal number");
    }
    if (const char *trace = std::getenv("VELA_SIM_TRACE"))
        o.tracePath = trace;
    if (const char *faults = std::getenv("VELA_SIM_FAULTS")) {
        o.faultsText = faults;
        o.faults = parseFaults(o.faultsText);
    }
    return o;
}

Trace::Trace(const std::string &path)
{
    if (path.empty())
        return;
    // O_APPEND puts each write at the current end of the file, so earlier contents stay and
    // devices sharing the file do not overwrite each other.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw std::runtime_error("vela-arm: cannot open VELA_SIM_TRACE file " + path);
}

Trace::~Trace()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void Trace::write(const std::string &line) const
{
    if (fd_ < 0)
        return;
    // One write per line keeps lines whole even when two devices share a file.
    const char *p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // a lost trace line must not break the radio
        // After a partial write, carry on from the first unwritten byte.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string traceText(const std::string &s, bool inKwargs)
{
    if (s.empty())
        return "\"\"";
    std::string out;
    out.reserve(s.size());
    // The unsigned type matters: bytes above 127 would be negative as signed char and would print
    // as more than two hex digits. A space becomes %20, and % itself becomes %25, so the text can
    // be decoded again.
    for (unsigned char c : s) {
        const bool escape = c == '%' || c == '"' || c < '!' || c > '~' ||
                            (inKwargs && (c == ',' || c == '='));
        if (escape) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string traceNumber(double v)
{
    char buf[64];
    const double mag = std::fabs(v);
    std::to_chars_result r;
    // Frequencies stay readable this way: 2.4e9 prints as 2400000000, with only as many digits as
    // are needed to read back the same double. Zero needs its own test because it lies below the
    // range.
    if (v == 0.0 || (mag >= 1e-4 && mag < 1e15))
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    else
        r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string traceKwargs(const SoapySDR::Kwargs &args)
{
    std::string out;
    for (const auto &kv : args) {
        if (!out.empty())
            out += ',';
        out += traceText(kv.first, true);
        out += '=';
        // An empty value is left as "key=", without the quotes that traceText() gives an empty
        // string.
        out += kv.second.empty() ? std::string() : traceText(kv.second, true);
    }
    return out.empty() ? "\"\"" : out;
}

std::string traceList(const std::vector<std::string> &names)
{
    std::string out;
    for (const auto &n : names) {
        if (!out.empty())
            out += ',';
        out += traceText(n, true);
    }
    return out.empty() ? "\"\"" : out;
}

TraceLine::TraceLine(const Trace &trace, const char *method)
    : trace_(trace), exceptionsAtStart_(std::uncaught_exceptions())
{
    if (trace_.on())
        line_ = method;
}

TraceLine::~TraceLine()
{
    if (!trace_.on())
        return;
    try {
        // Comparing with the count at construction, not with zero, keeps a line made during the
        // unwinding of some other exception from being marked as an error. An exception also wins
        // over a result already set.
        if (std::uncaught_exceptions() > exceptionsAtStart_)
            line_ += " -> error";
        else if (!result_.empty())
            line_ += " -> " + result_;
        line_ += '\n';
        trace_.write(line_);
    } catch (...) {
        // Out of memory while tracing: drop the line, keep the radio going.
    }
}

TraceLine &TraceLine::raw(const std::string &field)
{
    if (trace_.on()) {
        line_ += ' ';
        line_ += field;
    }
    return *this;
}

TraceLine &TraceLine::arg(const std::string &s)
{
    // The check comes before the formatting, so no field text is built when tracing is off.
    return trace_.on() ? raw(traceText(s)) : *this;
}

TraceLine &TraceLine::arg(double v)
{
    return trace_.on() ? raw(traceNumber(v)) : *this;
}

TraceLine &TraceLine::arg(int v)
{
    return trace_.on() ? raw(std::to_string(v)) : *this;
}

TraceLine &TraceLine::arg(bool v)
{
    return trace_.on() ? raw(v ? "true" : "false") : *this;
}

void TraceLine::result(const std::string &formatted)
{
    // Only stored here; the destructor adds it to the line, and a later call replaces it.
    if (trace_.on())
        result_ = formatted;
}

}  // namespace vela
