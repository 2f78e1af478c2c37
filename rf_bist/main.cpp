// The RF self-test programs. Built twice from this file: zarn_rf_bist sweeps
// the RF tuning and can end with the attenuator check; zarn_bb_check
// (ZARN_BB_CHECK) sweeps the baseband and has no attenuator option.

#include <getopt.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "console.h"
#include "rf_sweeper.h"
#include "stdout_check.h"
#include "stop_request.h"

// Exported so that modules loaded into the process share the same level.
extern "C" {
// Starts at 2, and each -v adds one. Below 0 the banner, version lines and mode line are not
// printed.
int zarn_dbg = 2;
}

namespace {

// Exit status of a run that an error (radio, configuration, measurement
// data) stopped before it reached a verdict. Kept apart from the validation
// flags (1, 2, 4 and their combinations), -1 and -95.
constexpr int kStatusError = 8;

// main returns these two negative values, and the system keeps only the low 8 bits of an exit
// status, so a shell sees -1 as 255 and -95 as 161.
constexpr int kStatusBadValue = -1;
constexpr int kStatusAttnRefused = -95;

constexpr const char *kDefaultConfig = "/etc/bist_config.json";
// Takes the place of kDefaultConfig for an attenuator run, unless -C named a file.
constexpr const char *kAttnConfig = "/etc/bist_attn_config.json";

// A colon marks a letter that takes a value. The string is shared by both builds, but the baseband
// one has no case for 'a', so -a ends there in the default branch with status 1.
constexpr const char *kShortOptions = "hVdaqbfl:c:C:o:v";

// Each entry has a null flag pointer, so getopt_long returns the short letter and one switch
// serves both spellings. The all-zero entry ends the table and must stay last.
const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"diag", no_argument, nullptr, 'd'},
    {"nofilter", no_argument, nullptr, 'f'},
#ifndef ZARN_BB_CHECK
    {"attn", no_argument, nullptr, 'a'},
#endif
    {"loop", required_argument, nullptr, 'l'},
    {"quick", no_argument, nullptr, 'q'},
    {"nobail", no_argument, nullptr, 'b'},
    {"channel", required_argument, nullptr, 'c'},
    {"config", required_argument, nullptr, 'C'},
    {"outfile", required_argument, nullptr, 'o'},
    {"verbose", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

const zarn_help_option kHelp[] = {
    {"-h, --help", "show this help dialog"},
    {"-d, --diag", "sweep settings to verify full system"},
    {"-f, --nofilter", "Bypass Rx filters and Tx PA path for external loop"},
#ifndef ZARN_BB_CHECK
    {"-a, --attn", "Use internal loopback to verify attenators"},
#endif
    {"-l, --loop=<mode>", "choose loopback mode from internal, external, lms"},
    {"-q, --quick", "limit sweep to few points to speed up test"},
    {"-b, --nobail", "treat all groups as no bail"},
    {"-c, --channel=<0,1>", "only run tests for one rx channel.        "},
    {"-C, --config=<file>", "use specified config file instead of default"},
    {"-o, --outfile=<file>", "write verbose output file in json format."},
    {"-v, --verbose", "show more debugging output and detailed information"},
    {"-V, --version", "show version info"},
};

struct Options {
    std::string config = kDefaultConfig;
    // Needed because comparing paths would not do: an explicit -C naming the default file must
    // still keep the attenuator run from switching to its own configuration.
    bool configGiven = false;
    std::string outFile;
    LoopMode loopMode = LoopMode::Lms;
    bool quick = false;
    bool noFilter = false;
    bool attn = false;
    bool diag = false;
    bool noBail = false;
    // Tells -c 0 apart from no -c at all, since channel is 0 in both cases.
    bool singleChannel = false;
    int channel = 0;
};

// Matches the whole word, case included. On a mismatch *mode keeps its earlier value and the
// caller gets false.
bool parseLoopMode(const char *text, LoopMode *mode)
{
    if (std::strcmp(text, "internal") == 0)
        *mode = LoopMode::Internal;
    else if (std::strcmp(text, "external") == 0)
        *mode = LoopMode::External;
    else if (std::strcmp(text, "lms") == 0)
        *mode = LoopMode::Lms;
    else
        return false;
    return true;
}

// strtol as the operator's tool always read it: text that is no number reads
// as channel 0; anything but 0 and 1 (negatives included) is refused.
bool parseChannel(const char *text, int *channel)
{
    const long value = std::strtol(text, nullptr, 10);
    // The cast turns a negative number into a huge unsigned one, so one comparison refuses both
    // ends: -1 and 2 fail, 0 and 1 pass. Trailing text is not looked at, so "1x" reads as 1.
    if (static_cast<unsigned long>(value) > 1)
        return false;
    *channel = static_cast<int>(value);
    return true;
}

void printModeLine(LoopMode mode)
{
    if (zarn_dbg < 0)
        return;
    switch (mode) {
    case LoopMode::Internal:
        zarn_info("Running diagnostic test using loopback through internal leakage path");
        break;
    case LoopMode::External:
        zarn_info("Running diagnostic test using external loopback cable");
        break;
    default:
        zarn_info("Running diagnostic test using loopback through LMS");
        break;
    }
}

int runSweep(const Options &opt)
{
    // The sweeper's destructor puts the radio's gains back and releases it on
    // every way out of this block, the error paths included.
    installStopHandlers();
    // Every measurement point sleeps 1 ms for the radio to settle; the
    // kernel's default 50 us of timer slack would add 5% to each of them.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    try {
        SweeperOptions options;
        options.confFile = opt.config;
        options.outFile = opt.outFile;
        options.loopMode = opt.loopMode;
        options.quick = opt.quick;
        options.noFilter = opt.noFilter;
        options.attn = opt.attn;
        // Built inside the try block so that unwinding destroys the sweeper before a handler body
        // runs. The interrupt message below can therefore speak of the gains in the past tense.
        RfSweeper sweeper(std::move(options));
#ifdef ZARN_BB_CHECK
        return sweeper.sweepBb(opt.diag, opt.singleChannel, opt.channel, opt.noBail);
#else
        // The sweep's own result becomes the exit status of the program.
        return sweeper.sweepRf(opt.diag, opt.singleChannel, opt.channel, opt.noBail);
#endif
    } catch (const BistInterrupted &e) {
        zarn_err("Self-test %s; radio gains restored", e.what());
        // Follows the shell convention for a run ended by a signal: SIGINT (2) gives 130, SIGTERM
        // (15) gives 143.
        return 128 + e.signal();
    } catch (const std::exception &e) {
        zarn_err("Self-test stopped by an error: %s", e.what());
    } catch (...) {
        zarn_err("Self-test stopped by an unknown error");
    }
    // Reached only from the two error handlers above, as the sweep and the interrupt handler
    // return by themselves.
    return kStatusError;
}

} // namespace

int main(int argc, char **argv)
{
    const char *prog = argv[0] ? argv[0] : "zarn_rf_bist";
    // Comes ahead of the banner and the option loop, so the early returns for help, version and
    // bad values come after it too.
    zarn_check_stdout_at_exit(ZARN_EXIT_OUTPUT_LOST, true);
    if (zarn_dbg >= 0)
        zarn_print_banner(prog);

    Options opt;
    int c;
    // Options act in the order given: -h, -V or a bad value returns at once and leaves the rest
    // unread, while a repeated -l, -c, -C or -o keeps its last value.
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'h':
            zarn_print_help(prog, kHelp, sizeof kHelp / sizeof kHelp[0]);
            return 0;
        case 'V':
            for (int line = 0; line < 4; ++line)
                if (zarn_dbg >= 0)
                    zarn_print_version_line(prog, line);
            return 0;
        case 'd':
            opt.diag = true;
            break;
        case 'f':
            opt.noFilter = true;
            break;
#ifndef ZARN_BB_CHECK
        case 'a':
            opt.attn = true;
            break;
#endif
        case 'q':
            opt.quick = true;
            break;
        case 'b':
            opt.noBail = true;
            break;
        case 'l':
            if (!parseLoopMode(optarg, &opt.loopMode)) {
                zarn_warn("Unsupported loopback type %s", optarg);
                return kStatusBadValue;
            }
            break;
        case 'C':
            opt.config = optarg;
#ifndef ZARN_BB_CHECK
            opt.configGiven = true;
#endif
            break;
        case 'c':
            if (!parseChannel(optarg, &opt.channel)) {
                zarn_warn("Unsupported channel number %s", optarg);
                return kStatusBadValue;
            }
            opt.singleChannel = true;
            break;
        case 'o':
            opt.outFile = optarg;
            break;
        case 'v':
            ++zarn_dbg;
            break;
        default:
            return 1;
        }
    }

    // Waits for the end of the option loop, so it names the mode that will really be used and the
    // final verbosity.
    printModeLine(opt.loopMode);

#ifndef ZARN_BB_CHECK
    // Checked after all options are read, so -a and -l may come in either order. The default mode
    // is Lms, so -a alone is refused and "-a -l internal" is accepted.
    if (opt.attn) {
        if (zarn_dbg >= 0)
            zarn_info("Running attentuator diagnostic instead of standard test.");
        if (opt.loopMode != LoopMode::Internal) {
            if (zarn_dbg >= 0)
                zarn_warn("Running attentuation verify without using internal loopback unsupported.");
            // The refusal does not depend on verbosity; only its message does.
            return kStatusAttnRefused;
        }
        if (!opt.configGiven)
            opt.config = kAttnConfig;
    }
#endif

    // Shown at the starting level of 2, but no longer once -v has raised it to 3.
    if (opt.quick && zarn_dbg <= 2)
        zarn_debug("Bypassing most frequency sweep points");

    // These are warnings only: the run goes on, and diag and noFilter are still handed to the
    // sweeper.
    if (opt.diag && zarn_dbg >= 0) {
        zarn_warn("Full diagnostic mode is unsupported.");
        if (opt.noFilter) {
            if (opt.loopMode == LoopMode::External)
                zarn_warn("Bypassing filters for external loopback test (currently unsupported)");
            else
                zarn_warn("Attempting to bypass filter is not supported for non-external loopback");
        }
    }

    return runSweep(opt);
}
