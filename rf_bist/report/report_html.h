// The report page: one self-contained HTML file with inline SVG plots (no
// script, and nothing fetched from anywhere).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bist_report.h"

namespace bist_report {

struct ReportOptions {
    std::optional<double> attnTolerance;  // "ATTN_THRESH", when given
    std::string generator;                // program name and revision, for the footer
};

// The page's style sheet (shared with the summary page).
extern const char *const kPageStyle;

std::string renderReport(const std::vector<RunResults> &runs, const ReportOptions &options);

} // namespace bist_report
