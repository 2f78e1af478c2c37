// Drawing parts shared by the report page and the summary page: text
// formatting without truncation, HTML escaping, plot frames whose
// coordinates are always finite and inside the picture, and series drawn
// reduced to what the picture can show.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "bist_report.h"

namespace bist_report::svg {

// printf into a string of whatever length it takes.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));

// HTML text and attribute values.
std::string esc(const std::string &s);

// A number for reading: fixed with the given decimals in the range levels
// and frequencies live in, with an exponent beyond it, "not finite" for
// NaN and infinities.
std::string num(double v, int decimals = 2);

// Plot geometry.
constexpr double kWidth = 760, kHeight = 330;
constexpr double kLeft = 58, kRight = 16, kTop = 14, kBottom = 40;
// Pixel columns of the plot area: a series with more points than this is
// drawn as its minimum and maximum per column.
constexpr std::size_t kColumns = static_cast<std::size_t>(kWidth - kLeft - kRight);
// Values beyond this magnitude are drawn at it (a level of 1e300 dB is a
// broken measurement, and the axis must stay one the doubles can draw).
constexpr double kPlotRange = 1e12;

double clampPlot(double v);

// The extent of what a plot shows.
struct Range {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    void add(double v);  // finite values only, clamped
    bool empty() const { return lo > hi; }
};

struct Frame {
    Axis x, y;  // x in the axis unit (MHz), y in dB or the quantity drawn
    double px(double x) const;
    double py(double y) const;
    double left() const { return kLeft; }
    double right() const { return kWidth - kRight; }
    double top() const { return kTop; }
    double bottom() const { return kHeight - kBottom; }
};

Frame makeFrame(const Range &x, const Range &y);

// A coordinate for an attribute ("%.1f", always finite).
std::string c(double v);

// Opening tag of a plot: <svg class="cls" ... aria-label="label">.
std::string svgOpen(const char *cls, const std::string &label);
// Grid, tick labels, frame and axis titles.
std::string axes(const Frame &fr, const char *xlabel, const char *ylabel);

// One series of values against frequencies (Hz). Small series: one polyline
// per run of consecutive values; large ones (more points than pixel
// columns): one polyline through each column's minimum and maximum. Points
// without a value or not finite are not drawn.
bool reduced(std::size_t points);
std::string seriesLine(const Frame &fr, const std::vector<double> &freqs, const std::vector<Level> &values,
                       const char *cls, const char *colour);

// A closed band between two curves over the same frequencies (Hz), for
// distributions; reduced like seriesLine when large.
std::string band(const Frame &fr, const std::vector<double> &freqs, const std::vector<double> &low,
                 const std::vector<double> &high, const char *cls);

} // namespace bist_report::svg
