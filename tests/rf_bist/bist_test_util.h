// Shared pieces of the self-test black-box tests: where the programs and the
// simulated radio are, scratch directories, and reading the radio's call trace.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "unit_fixture.h"

namespace bist_test {

using nlohmann::json;
using zarn_test::Env;
using zarn_test::RunResult;

// The paths come from build-time macros, which must expand to string literals: the two config
// paths below are formed by joining adjacent literals.
inline const std::string kRfBist = ZARN_RF_BIST_BIN;
inline const std::string kBbCheck = ZARN_BB_CHECK_BIN;
inline const std::string kShippedConfig = ZARN_SHIPPED_CONFIG_DIR "/bist_config.json";
inline const std::string kShippedAttnConfig = ZARN_SHIPPED_CONFIG_DIR "/bist_attn_config.json";

// Each prefix opens a colour and kReset closes it. The newline inside kReset comes before the
// reset code, so exact comparisons must keep that order.
inline const std::string kWarn = "\x1b[33m<warn> ";
inline const std::string kErr = "\x1b[31m<err> ";
inline const std::string kNotice = "\x1b[32m[ZARN] ";
inline const std::string kDebug = "\x1b[36m<dbg> ";
inline const std::string kReset = "\n\x1b[0m";

// Builds one complete expected output line. Only the uncoloured "[ZARN] " prefix ends in a bare
// newline; line(kWarn, "x") gives the yellow prefix, x, a newline and then the colour reset.
inline std::string line(const std::string &prefix, const std::string &text)
{
    return prefix + text + (prefix == "[ZARN] " ? "\n" : kReset);
}

// Environment that puts the simulated radio (and nothing else) behind
// SoapySDR, plus the simulator's own variables.
inline Env radioEnv(const Env &extra = {})
{
    Env env = {{"SOAPY_SDR_PLUGIN_PATH", VELA_RADIO_SIM_MODULE_DIR},
               {"SOAPY_SDR_ROOT", VELA_RADIO_SIM_EMPTY_ROOT}};
    // Applied last, so a caller's entry replaces a default with the same name.
    for (const auto &kv : extra)
        env[kv.first] = kv.second;
    return env;
}

inline std::string slurp(const std::string &path)
{
    // Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string, the
    // same result as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool fileExists(const std::string &path)
{
    struct stat st;
    // True for directories as well as regular files, since only the success of stat counts.
    return stat(path.c_str(), &st) == 0;
}

inline std::size_t count(const std::string &hay, const std::string &needle)
{
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (std::size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
        ++n;
    return n;
}

// Owns a scratch directory for the lifetime of the object; paths obtained from it stop being valid
// when it is destroyed.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/zarn_bist_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            std::abort();
        path_ = tmpl;
    }
    ~TempDir()
    {
        const std::string cmd = "rm -rf '" + path_ + "'";
        // The result is tested only so that it is not discarded; a failed cleanup does not fail a
        // test.
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string write(const std::string &name, const std::string &content) const
    {
        // The temporary stream is destroyed at the end of this statement, so the content is
        // flushed and closed before the path is returned.
        std::ofstream(file(name), std::ios::binary) << content;
        return file(name);
    }
    std::string write(const std::string &name, const json &doc) const { return write(name, doc.dump(2)); }

private:
    std::string path_;
};

// The radio's call trace, one call per line.
struct Trace {
    std::vector<std::string> lines;

    static Trace load(const std::string &path)
    {
        Trace t;
        // A missing trace file gives a trace with no lines, which restoredAndReleased reports as
        // not starting with make.
        std::istringstream in(slurp(path));
        for (std::string l; std::getline(in, l);)
            t.lines.push_back(l);
        return t;
    }

    // Splits line i on whitespace. The index is not checked, so callers must keep it below
    // lines.size().
    std::vector<std::string> fields(std::size_t i) const
    {
        std::vector<std::string> f;
        std::istringstream in(lines[i]);
        for (std::string w; in >> w;)
            f.push_back(w);
        return f;
    }

    std::size_t countCalls(const std::string &method) const
    {
        // The whole first word is compared, so "unmake" is not counted as "make".
        std::size_t n = 0;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (!lines[i].empty() && fields(i)[0] == method)
                ++n;
        return n;
    }

    // Empty when every gain read at start-up was written back last, and the
    // device was released as the final call; otherwise what is wrong.
    std::string restoredAndReleased() const
    {
        using Key = std::tuple<std::string, std::string, std::string>;
        // Both maps are keyed by the three words after the call name, so each gain is tracked
        // separately.
        std::map<Key, std::string> saved, last;
        bool anySet = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto f = fields(i);
            // Only reads before the first setGain count as saved values; later reads may show
            // levels the program set itself.
            if (f.size() >= 6 && f[0] == "getGain" && f[4] == "->" && !anySet)
                saved[Key(f[1], f[2], f[3])] = f[5];
            if (f.size() >= 5 && f[0] == "setGain") {
                anySet = true;
                // Later writes overwrite earlier ones, leaving the final value of each gain.
                last[Key(f[1], f[2], f[3])] = f[4];
            }
        }
        if (lines.empty() || lines.front().rfind("make ", 0) != 0)
            return "trace does not start with make";
        if (lines.back() != "unmake")
            return "last call is '" + lines.back() + "', not unmake";
        if (saved.empty())
            return "no gains were saved";
        std::string why;
        for (const auto &kv : saved) {
            auto it = last.find(kv.first);
            // A gain that was never set passes, as nothing changed it. Values are compared as
            // text, so "10" and "10.0" would differ.
            if (it != last.end() && it->second != kv.second)
                why += "gain " + std::get<0>(kv.first) + "/" + std::get<1>(kv.first) + "/" +
                       std::get<2>(kv.first) + " left at " + it->second + " instead of " + kv.second + "; ";
        }
        return why;
    }
};

} // namespace bist_test
