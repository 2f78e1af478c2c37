// libFuzzer target: any bytes as a results file through everything the
// report does with one: reading, judging, the report page, the summary page
// and the CSV. Only a refusal (ResultsError) may come out of the reader; an
// uncaught exception, a sanitizer finding, a coordinate on a page that is no
// finite number inside the picture, an unbalanced tag or a CSV record over
// several lines aborts.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bist_report.h"
#include "report_html.h"
#include "summary.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &context)
{
    std::fprintf(stderr, "invariant broken: %s near \"%s\"\n", what, context.substr(0, 120).c_str());
    std::abort();
}

std::size_t count(const std::string &hay, const std::string &needle)
{
    std::size_t n = 0;
    for (std::size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
        ++n;
    return n;
}

// Every geometry attribute holds numbers within the picture's reach. Text
// from the file cannot forge one: its quotes are escaped.
void checkGeometry(const std::string &page)
{
    for (const char *attr : {" points=\"", " cx=\"", " cy=\"", " x1=\"", " y1=\"", " x2=\"", " y2=\"", " x=\"",
                             " y=\"", " width=\"", " height=\""}) {
        const std::string a = attr;
        for (std::size_t pos = page.find(a); pos != std::string::npos; pos = page.find(a, pos + 1)) {
            const std::size_t start = pos + a.size();
            const std::size_t end = page.find('"', start);
            if (end == std::string::npos)
                fail("unterminated attribute", page.substr(pos));
            const std::string value = page.substr(start, end - start);
            std::size_t i = 0;
            while (i < value.size()) {
                if (value[i] == ' ' || value[i] == ',') {
                    ++i;
                    continue;
                }
                char *stop = nullptr;
                const double v = std::strtod(value.c_str() + i, &stop);
                if (stop == value.c_str() + i || !std::isfinite(v) || std::fabs(v) > 1e5)
                    fail("coordinate", value.substr(i));
                i = static_cast<std::size_t>(stop - value.c_str());
            }
        }
    }
    for (const char *tag : {"svg", "title", "circle", "rect", "table", "section", "ul"}) {
        // Opened, not closed in the tag itself ("<rect .../>"), and closed.
        std::size_t open = 0;
        for (const std::string start : {std::string("<") + tag + ">", std::string("<") + tag + " "})
            for (std::size_t pos = page.find(start); pos != std::string::npos; pos = page.find(start, pos + 1)) {
                const std::size_t end = page.find('>', pos);
                if (end == std::string::npos)
                    fail("unterminated tag", page.substr(pos));
                open += page[end - 1] != '/';
            }
        if (open != count(page, std::string("</") + tag + ">"))
            fail("unbalanced tag", tag);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    bist_report::RunResults run;
    try {
        run = bist_report::parseResults(text, "fuzz.json");
    } catch (const bist_report::ResultsError &) {
        return 0;
    }
    for (const std::optional<double> &tolerance : {std::optional<double>(), std::optional<double>(1.0)}) {
        const bist_report::RunJudgement j = bist_report::judgeRun(run, tolerance);
        // A no-bail group may fail without failing the run; any other group
        // with a point outside its limits may not.
        if (j.verdict == bist_report::Verdict::Pass)
            for (std::size_t i = 0; i < j.groups.size(); ++i)
                if (j.groups[i].failing && !run.groups[i].noBail)
                    fail("a file with a failing point judged PASS", run.groups[i].key);
        bist_report::ReportOptions options;
        options.attnTolerance = tolerance;
        checkGeometry(bist_report::renderReport({run, run}, options));
    }
    bist_report::SummaryBuilder builder(1.0);
    builder.addUnit("u1", "u1.json", run);
    builder.addUnit("u2", "u2.json", run);
    const bist_report::Summary sum = builder.finish();
    checkGeometry(bist_report::renderSummary(sum, "fuzz"));
    std::size_t rows = 1;
    for (const bist_report::UnitSummary &u : sum.units)
        rows += 1 + u.rows.size();
    if (count(bist_report::summaryCsv(sum), "\n") != rows)
        fail("CSV records over several lines", "");
    return 0;
}
