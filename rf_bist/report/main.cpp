// zarn_bist_report: draws one or more self-test results files (written by
// zarn_rf_bist -o or zarn_bb_check -o) as one self-contained HTML page.
//
//   zarn_bist_report [-o report.html] [-t <dB>] results.json [more.json ...]
//
// Files whose groups share a "NAME" are overlaid in one plot per group.
//
// Exit status:
//   0  report written, every input file complete
//   1  unknown option, bad option value, or no results file given
//   2  no report written: a results file could not be read or is unusable
//      (not JSON, a null or non-section root), or the report could not be
//      written; an existing report file is left as it was
//   3  report written, but an input file was incomplete (its defects are
//      printed as errors and listed in the report)

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bist_report.h"
#include "console.h"
#include "report_html.h"

namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusUsage = 1;
constexpr int kStatusUnusable = 2;
constexpr int kStatusIncomplete = 3;

constexpr const char *kDefaultOutput = "bist_report.html";
constexpr const char *kShortOptions = "hVi:o:t:";

const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"input", required_argument, nullptr, 'i'},
    {"output", required_argument, nullptr, 'o'},
    {"attn-thresh", required_argument, nullptr, 't'},
    {nullptr, 0, nullptr, 0},
};

const zarn_help_option kHelp[] = {
    {"-h, --help", "show this help dialog"},
    {"-i, --input=<file>", "results file to draw (repeat, or list files after the options)"},
    {"-o, --output=<file>", "write the HTML report here (default bist_report.html)"},
    {"-t, --attn-thresh=<dB>", "attenuator tolerance (ATTN_THRESH of the test configuration)"},
    {"-V, --version", "show version info"},
};

bool readFile(const std::string &path, std::string &text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    return !in.bad();
}

std::string baseName(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The report appears whole or not at all: written to a temporary file in the
// same directory and renamed over the target.
bool writeWhole(const std::string &path, const std::string &content, std::string &why)
{
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    bool ok = fchmod(fd, 0644) == 0;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    if (!ok)
        why = std::strerror(errno);
    if (close(fd) != 0 && ok) {
        why = std::strerror(errno);
        ok = false;
    }
    if (ok && rename(name.data(), path.c_str()) != 0) {
        why = std::strerror(errno);
        ok = false;
    }
    if (!ok)
        unlink(name.data());
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    const char *prog = argv[0];
    zarn_print_banner(prog);

    std::vector<std::string> inputs;
    std::string output = kDefaultOutput;
    bist_report::ReportOptions options;

    for (;;) {
        int index = 0;
        const int c = getopt_long(argc, argv, kShortOptions, kLongOptions, &index);
        if (c == -1)
            break;
        switch (c) {
        case 'h':
            zarn_print_help(prog, kHelp, sizeof(kHelp) / sizeof(kHelp[0]));
            return kStatusOk;
        case 'V':
            zarn_print_version(prog);
            return kStatusOk;
        case 'i':
            inputs.push_back(optarg);
            break;
        case 'o':
            output = optarg;
            break;
        case 't': {
            char *end = nullptr;
            errno = 0;
            const double t = std::strtod(optarg, &end);
            if (end == optarg || *end != '\0' || errno != 0 || !std::isfinite(t) || t < 0) {
                zarn_err("Bad attenuator tolerance %s: give a number of dB, 0 or more", optarg);
                return kStatusUsage;
            }
            options.attnTolerance = t;
            break;
        }
        default:
            return kStatusUsage;
        }
    }
    for (int i = optind; i < argc; ++i)
        inputs.push_back(argv[i]);
    if (inputs.empty()) {
        zarn_err("No results file given (see %s -h)", prog);
        return kStatusUsage;
    }
    if (output.empty()) {
        zarn_err("Empty report path");
        return kStatusUsage;
    }

    std::vector<bist_report::RunResults> runs;
    for (const std::string &path : inputs) {
        std::string text;
        if (!readFile(path, text)) {
            zarn_err("Cannot read results file %s: %s", path.c_str(), std::strerror(errno));
            return kStatusUnusable;
        }
        try {
            runs.push_back(bist_report::parseResults(text, baseName(path)));
        } catch (const bist_report::ResultsError &e) {
            zarn_err("%s", e.what());
            zarn_err("No report written");
            return kStatusUnusable;
        }
    }

    bool incomplete = false;
    for (std::size_t r = 0; r < runs.size(); ++r)
        for (const std::string &p : runs[r].problems) {
            zarn_err("%s: %s", inputs[r].c_str(), p.c_str());
            incomplete = true;
        }
    if (!options.attnTolerance)
        for (const auto &run : runs)
            if (bist_report::isAttnRun(run)) {
                zarn_warn("%s is an attenuator run but no tolerance was given (-t): steps are drawn, not judged",
                          inputs[&run - runs.data()].c_str());
            }

    options.generator = std::string("zarn_bist_report r") + zarn_build_revision();
    std::string why;
    if (!writeWhole(output, bist_report::renderReport(runs, options), why)) {
        zarn_err("Cannot write report %s: %s", output.c_str(), why.c_str());
        return kStatusUnusable;
    }
    zarn_info("Report written to %s", output.c_str());
    return incomplete ? kStatusIncomplete : kStatusOk;
}
