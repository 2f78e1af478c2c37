// zarn_bist_report: draws one or more self-test results files (written by
// zarn_rf_bist -o or zarn_bb_check -o) as one self-contained HTML page, or
// sums up a production run (one results file per unit) on a summary page.
//
//   zarn_bist_report [-o report.html] [-t <dB>] [-c units.csv] results.json [more.json ...]
//   zarn_bist_report --summary [-o summary.html] [-t <dB>] [--csv units.csv] RESULTS...
//
// A directory among the results stands for the results files (*.json) in it.
// Files whose groups share a "NAME" are overlaid in one plot per group. The
// verdicts are computed from the levels and limit curves with the
// self-test's own rules; the files' "FAIL" flags are only compared with them.
//
// Exit status (when several apply, the first in this order: 2, 4, 3, 5):
//   0  page written; every file complete, judged, and its "FAIL" flags agree
//      with the computed verdicts (a FAIL verdict is a report, not an error)
//   1  unknown option, bad option value, or no results file given
//   2  no page written: a results file could not be read or is unusable
//      (single report), or the page or CSV could not be written; an existing
//      page is left as it was
//   3  page written, but a results file was incomplete (its defects are
//      printed as errors and listed on the page) or, in a summary, unreadable
//   4  page written, but a file's "FAIL" flags disagree with the verdicts its
//      levels give
//   5  page written, but a file could not be judged: nothing measured, a group
//      of the run not measured or not judged, or an attenuator run without -t

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bist_report.h"
#include "console.h"
#include "report_html.h"
#include "summary.h"

namespace {

using bist_report::terminalText;

constexpr int kStatusOk = 0;
constexpr int kStatusUsage = 1;
constexpr int kStatusUnusable = 2;
constexpr int kStatusIncomplete = 3;
constexpr int kStatusDisagree = 4;
constexpr int kStatusNotJudged = 5;

constexpr const char *kDefaultOutput = "bist_report.html";
constexpr const char *kDefaultSummary = "bist_summary.html";
constexpr const char *kShortOptions = "hVi:o:t:sc:";

const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"input", required_argument, nullptr, 'i'},
    {"output", required_argument, nullptr, 'o'},
    {"attn-thresh", required_argument, nullptr, 't'},
    {"summary", no_argument, nullptr, 's'},
    {"csv", required_argument, nullptr, 'c'},
    {nullptr, 0, nullptr, 0},
};

const zarn_help_option kHelp[] = {
    {"-h, --help", "show this help dialog"},
    {"-i, --input=<file>", "results file or directory of them (repeat, or list them after the options)"},
    {"-o, --output=<file>", "write the page here (default bist_report.html; bist_summary.html with -s)"},
    {"-t, --attn-thresh=<dB>", "attenuator tolerance (ATTN_THRESH of the test configuration)"},
    {"-s, --summary", "one summary page of a production run: one results file per unit"},
    {"-c, --csv=<file>", "also write a CSV file: one line per unit and group"},
    {"-V, --version", "show version info"},
};

// Severity order of the statuses that still write a page.
int worse(int a, int b)
{
    auto rank = [](int s) {
        switch (s) {
        case kStatusUnusable: return 4;
        case kStatusDisagree: return 3;
        case kStatusIncomplete: return 2;
        case kStatusNotJudged: return 1;
        default: return 0;
        }
    };
    return rank(a) >= rank(b) ? a : b;
}

std::string shown(const std::string &text)
{
    return terminalText(text, 400);
}

// Reads at most kMaxInputBytes (and one more, to tell a larger file): a
// device that never ends or a huge file costs no more than that.
bool readResults(const std::string &path, std::string &text, std::string &why)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        why = "it is a directory";
        return false;
    }
    const std::size_t limit = bist_report::kMaxInputBytes;
    text.clear();
    if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) <= limit)
        text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > limit) {
            close(fd);
            why = "larger than " + std::to_string(limit >> 20) + " MiB, more than any results file holds";
            return false;
        }
    }
    close(fd);
    return true;
}

std::string baseName(const std::string &path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string unitName(const std::string &path)
{
    std::string name = baseName(path);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
        name.resize(name.size() - 5);
    return name;
}

// A directory stands for the results files in it: its *.json entries that
// are (or lead to) regular files, in name order. Anything else is taken as
// a file.
bool expandInputs(const std::vector<std::string> &args, std::vector<std::string> &inputs)
{
    for (const std::string &arg : args) {
        struct stat st;
        if (stat(arg.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            inputs.push_back(arg);
            continue;
        }
        DIR *dir = opendir(arg.c_str());
        if (!dir) {
            zarn_err("Cannot read directory %s: %s", shown(arg).c_str(), std::strerror(errno));
            return false;
        }
        std::vector<std::string> found;
        const std::string prefix = arg.back() == '/' ? arg : arg + "/";
        while (const dirent *e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0 || name[0] == '.')
                continue;
            struct stat fst;
            if (stat((prefix + name).c_str(), &fst) == 0 && S_ISREG(fst.st_mode))
                found.push_back(prefix + name);
        }
        closedir(dir);
        std::sort(found.begin(), found.end());
        if (found.empty())
            zarn_warn("No results files (*.json) in directory %s", shown(arg).c_str());
        inputs.insert(inputs.end(), found.begin(), found.end());
    }
    return true;
}

// ---------------------------------------------------------------------------
// Output

// The descriptor a path names when it is one of the names of an open
// descriptor (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N): writing
// there continues what the caller set up (a terminal, a pipe, a file opened
// for appending), rather than opening it anew.
int namedDescriptor(const std::string &path)
{
    if (path == "/dev/stdout")
        return 1;
    if (path == "/dev/stderr")
        return 2;
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const std::size_t n = std::strlen(prefix);
        if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 6)
            continue;
        const std::string digits = path.substr(n);
        if (!std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            continue;
        const int fd = std::atoi(digits.c_str());
        return fcntl(fd, F_GETFD) >= 0 ? fd : -1;
    }
    return -1;
}

bool writeAll(int fd, const std::string &content, std::string &why)
{
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            why = n < 0 ? std::strerror(errno) : "nothing written";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A regular file appears whole or not at all: written to a temporary file in
// the same directory and renamed over the target, with the mode a new file
// gets from the umask.
bool replaceWhole(const std::string &path, const std::string &content, std::string &why)
{
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0;
    if (!ok)
        why = std::strerror(errno);
    ok = ok && writeAll(fd, content, why);
    if (ok && fsync(fd) != 0) {
        why = std::strerror(errno);
        ok = false;
    }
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

enum class Target { Replace, InPlace, Descriptor, Refused };

// What writing to path would do: replace a regular file (or make a new one),
// write into a terminal, pipe or character device without replacing the
// node, continue an open descriptor; anything else is refused.
Target targetOf(const std::string &path, std::string &resolved, std::string &why)
{
    resolved = path;
    if (namedDescriptor(path) >= 0)
        return Target::Descriptor;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return Target::Replace;
        why = std::strerror(errno);
        return Target::Refused;
    }
    if (S_ISLNK(st.st_mode)) {
        if (stat(path.c_str(), &st) != 0) {
            why = std::string("a symbolic link that leads nowhere (") + std::strerror(errno) + ")";
            return Target::Refused;
        }
        if (S_ISREG(st.st_mode)) {
            // The file the link names is replaced; the link stays a link.
            char *real = realpath(path.c_str(), nullptr);
            if (!real) {
                why = std::strerror(errno);
                return Target::Refused;
            }
            resolved = real;
            std::free(real);
            return Target::Replace;
        }
    }
    if (S_ISREG(st.st_mode))
        return Target::Replace;
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
        return Target::InPlace;
    why = S_ISDIR(st.st_mode) ? "it is a directory"
          : S_ISBLK(st.st_mode) ? "it is a block device (refused: not replaced, not written)"
                                : "it is not a regular file, terminal, pipe or character device (refused)";
    return Target::Refused;
}

bool writeOutput(const std::string &path, const std::string &content, std::string &why)
{
    std::string resolved;
    switch (targetOf(path, resolved, why)) {
    case Target::Refused:
        return false;
    case Target::Replace:
        return replaceWhole(resolved, content, why);
    case Target::Descriptor:
        return writeAll(namedDescriptor(path), content, why);
    case Target::InPlace: {
        // No O_CREAT: if the node went away meanwhile, nothing is made in its place.
        const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            why = std::strerror(errno);
            return false;
        }
        bool ok = writeAll(fd, content, why);
        if (close(fd) != 0 && ok) {
            why = std::strerror(errno);
            ok = false;
        }
        return ok;
    }
    }
    return false;
}

// Terminal messages about one judged file, each line bounded.
int reportJudgement(const std::string &path, const bist_report::RunResults &run,
                    const bist_report::RunJudgement &j, bool perDefect)
{
    int status = kStatusOk;
    const std::string file = shown(path);
    if (perDefect)
        for (const std::string &p : run.problems)
            zarn_err("%s: %s", file.c_str(), shown(p).c_str());
    else if (!run.problems.empty())
        zarn_err("%s: incomplete: %s%s", file.c_str(), shown(run.problems.front()).c_str(),
                 run.problems.size() > 1 ? (" (and " + std::to_string(run.problems.size() - 1) + " more)").c_str()
                                         : "");
    if (!run.problems.empty())
        status = worse(status, kStatusIncomplete);
    if (!j.disagreements.empty()) {
        const std::size_t n = perDefect ? j.disagreements.size() : 1;
        for (std::size_t i = 0; i < n; ++i)
            zarn_err("%s: \"FAIL\" flag disagrees with the levels: %s", file.c_str(), shown(j.disagreements[i]).c_str());
        if (n < j.disagreements.size())
            zarn_err("%s: and %zu more group(s) whose \"FAIL\" flag disagrees", file.c_str(), j.disagreements.size() - n);
        status = worse(status, kStatusDisagree);
    }
    if (j.verdict == bist_report::Verdict::NotJudged) {
        zarn_warn("%s: NOT JUDGED: %s%s", file.c_str(), shown(j.notJudged.front()).c_str(),
                  j.notJudged.size() > 1 ? (" (and " + std::to_string(j.notJudged.size() - 1) + " more)").c_str() : "");
        status = worse(status, kStatusNotJudged);
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    const char *prog = argv[0] ? argv[0] : "zarn_bist_report";
    zarn_print_banner(prog);

    std::vector<std::string> args;
    std::string output, csv;
    bool summary = false;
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
            args.push_back(optarg);
            break;
        case 'o':
            output = optarg;
            if (output.empty()) {
                zarn_err("Empty report path");
                return kStatusUsage;
            }
            break;
        case 'c':
            csv = optarg;
            if (csv.empty()) {
                zarn_err("Empty CSV path");
                return kStatusUsage;
            }
            break;
        case 's':
            summary = true;
            break;
        case 't': {
            char *end = nullptr;
            errno = 0;
            const double t = std::strtod(optarg, &end);
            if (end == optarg || *end != '\0' || errno != 0 || !std::isfinite(t) || t < 0) {
                zarn_err("Bad attenuator tolerance %s: give a number of dB, 0 or more", shown(optarg).c_str());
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
        args.push_back(argv[i]);
    if (args.empty()) {
        zarn_err("No results file given (see %s -h)", shown(prog).c_str());
        return kStatusUsage;
    }
    if (output.empty())
        output = summary ? kDefaultSummary : kDefaultOutput;
    if (!csv.empty() && csv == output) {
        zarn_err("The CSV file and the page are both %s", shown(csv).c_str());
        return kStatusUsage;
    }
    // A target that would be refused is refused before any file is read.
    for (const std::string *target : {&output, &csv}) {
        std::string resolved, why;
        if (!target->empty() && targetOf(*target, resolved, why) == Target::Refused) {
            zarn_err("Cannot write %s: %s", shown(*target).c_str(), why.c_str());
            return kStatusUnusable;
        }
    }

    std::vector<std::string> inputs;
    if (!expandInputs(args, inputs))
        return kStatusUnusable;
    if (inputs.empty()) {
        zarn_err("No results file found");
        return kStatusUnusable;
    }

    options.generator = std::string("zarn_bist_report r") + zarn_build_revision();
    int status = kStatusOk;
    std::string page;
    bist_report::SummaryBuilder builder(options.attnTolerance);

    if (summary) {
        // One unit at a time: only its judgement and its levels for the
        // distributions are kept.
        for (const std::string &path : inputs) {
            std::string text, why;
            if (!readResults(path, text, why)) {
                zarn_err("Cannot read results file %s: %s", shown(path).c_str(), why.c_str());
                builder.addUnreadable(unitName(path), path, why);
                status = worse(status, kStatusIncomplete);
                continue;
            }
            try {
                const bist_report::RunResults run = bist_report::parseResults(text, baseName(path));
                text = std::string();
                status = worse(status, reportJudgement(path, run, bist_report::judgeRun(run, options.attnTolerance),
                                                       false));
                builder.addUnit(unitName(path), path, run);
            } catch (const bist_report::ResultsError &e) {
                zarn_err("%s", shown(e.what()).c_str());
                builder.addUnreadable(unitName(path), path, e.what());
                status = worse(status, kStatusIncomplete);
            }
        }
        const bist_report::Summary sum = builder.finish();
        page = bist_report::renderSummary(sum, options.generator);
        if (!csv.empty()) {
            std::string why;
            if (!writeOutput(csv, bist_report::summaryCsv(sum), why)) {
                zarn_err("Cannot write CSV file %s: %s", shown(csv).c_str(), why.c_str());
                return kStatusUnusable;
            }
            zarn_info("CSV written to %s", shown(csv).c_str());
        }
    } else {
        std::vector<bist_report::RunResults> runs;
        for (const std::string &path : inputs) {
            std::string text, why;
            if (!readResults(path, text, why)) {
                zarn_err("Cannot read results file %s: %s", shown(path).c_str(), why.c_str());
                zarn_err("No report written");
                return kStatusUnusable;
            }
            try {
                runs.push_back(bist_report::parseResults(text, baseName(path)));
            } catch (const bist_report::ResultsError &e) {
                zarn_err("%s", shown(e.what()).c_str());
                zarn_err("No report written");
                return kStatusUnusable;
            }
        }
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const bist_report::RunJudgement j = bist_report::judgeRun(runs[r], options.attnTolerance);
            status = worse(status, reportJudgement(inputs[r], runs[r], j, true));
            if (!csv.empty())
                builder.addUnit(unitName(inputs[r]), inputs[r], runs[r]);
        }
        page = bist_report::renderReport(runs, options);
        if (!csv.empty()) {
            std::string why;
            if (!writeOutput(csv, bist_report::summaryCsv(builder.finish()), why)) {
                zarn_err("Cannot write CSV file %s: %s", shown(csv).c_str(), why.c_str());
                return kStatusUnusable;
            }
            zarn_info("CSV written to %s", shown(csv).c_str());
        }
    }

    std::string why;
    if (!writeOutput(output, page, why)) {
        zarn_err("Cannot write report %s: %s", shown(output).c_str(), why.c_str());
        return kStatusUnusable;
    }
    zarn_info("%s written to %s", summary ? "Summary" : "Report", shown(output).c_str());
    return status;
}
