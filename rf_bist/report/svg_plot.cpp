// Drawing parts shared by the report and the summary pages.

#include "svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <map>

namespace bist_report::svg {

// Turns measured values into pieces of SVG text that the caller joins into a plot. A Range gathers
// the extent of the data, makeFrame turns two of them into axes, and the resulting Frame maps
// values to pixels for the grid, series and bands. Series and bands take frequencies in Hz and
// divide them by 1e6 before mapping, so the x axis has to be in MHz. No state is kept between
// calls, and svgOpen leaves its element open for the pieces that follow.
std::string fmt(const char *format, ...)
{
    char small[256];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0)
        return "";
    // vsnprintf returns the length without the terminator, so 255 characters still fit the buffer
    // and 256 take the second pass.
    if (static_cast<std::size_t>(n) < sizeof small)
        return std::string(small, static_cast<std::size_t>(n));
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    // The first vsnprintf used up the argument list, so it must be started again before the second
    // reads it.
    va_start(ap, format);
    std::vsnprintf(out.data(), out.size(), format, ap);
    va_end(ap);
    // Drops the extra byte that was there only for the terminator.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string esc(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        // HTML does not allow a null character, even as a reference, so the replacement character
        // stands in for it.
        case '\0': out += "&#xfffd;"; break;
        default: out += ch;
        }
    }
    return out;
}

std::string num(double v, int decimals)
{
    if (!std::isfinite(v))
        return "not finite";
    // Keeps huge values short: 1234567890 reads 1.23e+09 instead of a long row of digits.
    if (std::fabs(v) >= 1e9)
        return fmt("%.3g", v);
    return fmt("%.*f", decimals, v);
}

double clampPlot(double v)
{
    // NaN is passed on for the caller to handle: px and py turn it into position 0.
    if (std::isnan(v))
        return v;
    return std::clamp(v, -kPlotRange, kPlotRange);
}

void Range::add(double v)
{
    // An infinity must be dropped before the clamp, which would turn it into 1e12 and stretch the
    // axis to that.
    if (!std::isfinite(v))
        return;
    v = clampPlot(v);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
}

double Frame::px(double v) const
{
    // An axis of zero width divides by zero here; the infinite or NaN result is replaced by 0, the
    // left edge.
    const double t = (clampPlot(v) - x.lo) / (x.hi - x.lo);
    // Values off the axis stop 2% outside the plot area. With 686 pixels of width that is 13.7, so
    // x stays between 44.3 and 757.7, inside the 760 wide picture.
    return kLeft + std::clamp(std::isfinite(t) ? t : 0.0, -0.02, 1.02) * (kWidth - kLeft - kRight);
}

double Frame::py(double v) const
{
    // Measured down from y.hi because SVG's y grows downwards: the largest value lands at the top
    // edge.
    const double t = (y.hi - clampPlot(v)) / (y.hi - y.lo);
    return kTop + std::clamp(std::isfinite(t) ? t : 0.0, -0.02, 1.02) * (kHeight - kTop - kBottom);
}

Frame makeFrame(const Range &x, const Range &y)
{
    return Frame{niceAxis(x.lo, x.hi), niceAxis(y.lo, y.hi)};
}

std::string c(double v)
{
    if (!std::isfinite(v))
        v = 0;
    return fmt("%.1f", std::clamp(v, -1e5, 1e5));
}

std::string svgOpen(const char *cls, const std::string &label)
{
    return fmt("<svg class=\"%s\" viewBox=\"0 0 %.0f %.0f\" width=\"%.0f\" height=\"%.0f\" role=\"img\" "
               "aria-label=\"",
               cls, kWidth, kHeight, kWidth, kHeight) +
           esc(label) + "\">";
}

std::string axes(const Frame &fr, const char *xlabel, const char *ylabel)
{
    std::string s;
    for (double v : axisTicks(fr.x)) {
        const std::string x = c(fr.px(v));
        s += "<line class=\"grid\" x1=\"" + x + "\" y1=\"" + c(fr.top()) + "\" x2=\"" + x + "\" y2=\"" +
             c(fr.bottom()) + "\"/>";
        s += "<text x=\"" + x + "\" y=\"" + c(fr.bottom() + 14) + "\" text-anchor=\"middle\">" + fmt("%g", v) +
             "</text>";
    }
    for (double v : axisTicks(fr.y)) {
        const std::string y = c(fr.py(v));
        s += "<line class=\"grid\" x1=\"" + c(fr.left()) + "\" y1=\"" + y + "\" x2=\"" + c(fr.right()) + "\" y2=\"" +
             y + "\"/>";
        // The text's y is its baseline, so 4 pixels down roughly centres the label on its grid
        // line.
        s += "<text x=\"" + c(fr.left() - 4) + "\" y=\"" + c(fr.py(v) + 4) + "\" text-anchor=\"end\">" +
             fmt("%g", v) + "</text>";
    }
    s += fmt("<rect class=\"frame\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>", kLeft, kTop,
             kWidth - kLeft - kRight, kHeight - kTop - kBottom);
    s += fmt("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>", (kLeft + kWidth - kRight) / 2,
             kHeight - 6, xlabel);
    s += fmt("<text transform=\"translate(14 %.1f) rotate(-90)\" text-anchor=\"middle\">%s</text>",
             (kTop + kHeight - kBottom) / 2, ylabel);
    return s;
}

bool reduced(std::size_t points)
{
    return points > kColumns;
}

namespace {

std::string polyline(const std::string &pts, const char *cls, const char *colour)
{
    // Lets seriesLine flush at every gap, even when several follow each other or one comes first.
    // A null colour leaves the stroke to the class.
    if (pts.empty())
        return "";
    return std::string("<polyline class=\"") + cls + "\"" + (colour ? std::string(" stroke=\"") + colour + "\"" : "") +
           " points=\"" + pts + "\"/>";
}

// Both are pixel positions, so lo is the higher point in the picture and holds the largest value.
struct Column {
    double lo, hi;
};

// Minimum and maximum per pixel column of the finite values, in column order.
std::map<long, Column> columns(const Frame &fr, const std::vector<double> &freqs, const std::vector<Level> &values)
{
    std::map<long, Column> cols;
    for (std::size_t i = 0; i < freqs.size() && i < values.size(); ++i) {
        if (!values[i] || !std::isfinite(*values[i]) || !std::isfinite(freqs[i]))
            continue;
        // Rounding picks the column: positions 400.6 and 401.3 both fall into 401 and are merged.
        const long col = std::lround(fr.px(freqs[i] / 1e6));
        const double y = fr.py(*values[i]);
        auto [it, fresh] = cols.try_emplace(col, Column{y, y});
        if (!fresh) {
            it->second.lo = std::min(it->second.lo, y);
            it->second.hi = std::max(it->second.hi, y);
        }
    }
    return cols;
}

} // namespace

std::string seriesLine(const Frame &fr, const std::vector<double> &freqs, const std::vector<Level> &values,
                       const char *cls, const char *colour)
{
    std::string s, pts;
    if (reduced(std::min(freqs.size(), values.size()))) {
        for (const auto &[col, y] : columns(fr, freqs, values)) {
            pts += (pts.empty() ? "" : " ") + c(static_cast<double>(col)) + "," + c(y.lo);
            // A column holding a single value, or equal ones, gives one point instead of the same
            // point twice.
            if (y.hi != y.lo)
                pts += " " + c(static_cast<double>(col)) + "," + c(y.hi);
        }
        return polyline(pts, cls, colour);
    }
    for (std::size_t i = 0; i < freqs.size() && i < values.size(); ++i) {
        // A gap ends the current run: values 1, 2, none, 3 give one polyline for the first two and
        // another for the last, with no line across the gap.
        if (!values[i] || !std::isfinite(*values[i]) || !std::isfinite(freqs[i])) {
            s += polyline(pts, cls, colour);
            pts.clear();
            continue;
        }
        pts += (pts.empty() ? "" : " ") + c(fr.px(freqs[i] / 1e6)) + "," + c(fr.py(*values[i]));
    }
    return s + polyline(pts, cls, colour);
}

std::string band(const Frame &fr, const std::vector<double> &freqs, const std::vector<double> &low,
                 const std::vector<double> &high, const char *cls)
{
    // Upper edge left to right, lower edge back; per pixel column the outer
    // edges when the curves have more points than columns.
    std::vector<std::pair<double, double>> top, bottom;  // x, y (pixels)
    const std::size_t n = std::min({freqs.size(), low.size(), high.size()});
    if (reduced(n)) {
        std::vector<Level> lo(low.begin(), low.begin() + static_cast<long>(n));
        std::vector<Level> hi(high.begin(), high.begin() + static_cast<long>(n));
        const auto lows = columns(fr, freqs, lo);
        for (const auto &[col, y] : columns(fr, freqs, hi)) {
            auto l = lows.find(col);
            // The two curves are reduced separately, so a column may have values in only one of
            // them; top and bottom must stay paired.
            if (l == lows.end())
                continue;
            // The outer edges are the upper curve's smallest y and the lower curve's largest, so
            // the band covers every value in the column.
            top.push_back({static_cast<double>(col), y.lo});
            bottom.push_back({static_cast<double>(col), l->second.hi});
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(low[i]) || !std::isfinite(high[i]) || !std::isfinite(freqs[i]))
                continue;
            top.push_back({fr.px(freqs[i] / 1e6), fr.py(high[i])});
            bottom.push_back({fr.px(freqs[i] / 1e6), fr.py(low[i])});
        }
    }
    if (top.empty())
        return "";
    std::string pts;
    for (const auto &p : top)
        pts += (pts.empty() ? "" : " ") + c(p.first) + "," + c(p.second);
    // Going back from right to left closes the outline without crossing it: columns 60, 61 on top
    // are followed by 61, 60 below.
    for (auto it = bottom.rbegin(); it != bottom.rend(); ++it)
        pts += " " + c(it->first) + "," + c(it->second);
    return std::string("<polygon class=\"") + cls + "\" points=\"" + pts + "\"/>";
}

} // namespace bist_report::svg
