// Limit curves: their segments and the walk that pairs points with them.

#include "limit_curve.h"

#include <cmath>
#include <stdexcept>
#include <string>

using nlohmann::json;

namespace {

// A JSON limit curve is turned into segments, and measurement points are then matched to them one
// at a time. limitSegments checks the shape before it reads any number and refuses through
// rejectCurve; LimitWalk picks the segment for a point, segmentLimit gives the limit there and
// levelBreaksLimit compares. The walk's index moves forward only, so frequencies must arrive in
// ascending order.
[[noreturn]] void rejectCurve(int upper, const std::string &why)
{
    throw std::runtime_error(std::string("malformed ") + (upper ? "THRESH_MAX" : "THRESH_MIN") +
                             " limit curve: " + why);
}

} // namespace

std::vector<LimitSegment> limitSegments(const json &curve, int upper)
{
    if (!curve.is_object())
        (void)curve["FREQS"];  // the library's own type error 305 for a non-object
    for (const char *member : {"FREQS", "DB"}) {
        auto it = curve.find(member);
        if (it == curve.end())
            rejectCurve(upper, std::string("no \"") + member + "\" member");
        if (!it->is_array())
            rejectCurve(upper, std::string("\"") + member + "\" is not an array");
    }
    const json &freqs = *curve.find("FREQS");
    const json &db = *curve.find("DB");
    if (freqs.empty())
        return {};
    // Equal lengths here and an even count below keep the i + 1 reads of both arrays in range.
    if (db.size() != freqs.size())
        rejectCurve(upper, "\"FREQS\" has " + std::to_string(freqs.size()) + " entries and \"DB\" " +
                               std::to_string(db.size()));
    if (freqs.size() % 2 != 0)
        rejectCurve(upper, "\"FREQS\" has an odd number of entries (" + std::to_string(freqs.size()) +
                               "); segments need both ends");

    std::vector<LimitSegment> segments;
    segments.reserve(freqs.size() / 2);
    for (std::size_t i = 0; i < freqs.size(); i += 2)
        segments.push_back({freqs[i].get<double>(), freqs[i + 1].get<double>(), db[i].get<double>(),
                            db[i + 1].get<double>()});
    return segments;
}

double segmentLimit(const LimitSegment &seg, double f)
{
    const double lo = seg.f0, hi = seg.f1;
    // From 100 Hz at -10 dB to 200 Hz at -20 dB, f = 150 gives -10 + -5 = -15 dB.
    return ((f - lo) * seg.db1) / (hi - lo) + ((hi - f) * seg.db0) / (hi - lo);
}

bool levelBreaksLimit(double level, double limit, int upper)
{
    // Tested before the level, so a NaN level against a NaN limit is no failure.
    if (std::isnan(limit))
        return false;
    if (!std::isfinite(level))
        return true;
    return upper ? level > limit : limit > level;
}

const LimitSegment *LimitWalk::next(double f)
{
    while (index_ < segments_.size()) {
        const LimitSegment &seg = segments_[index_];
        if (seg.f0 > f)
            return nullptr;
        // A point exactly at f1 stays with this segment, even if the next one starts there.
        if (seg.f1 < f) {
            ++index_;  // the same point against the next segment
            continue;
        }
        return &seg;
    }
    return nullptr;
}
