// Limit curves of the test configuration ("THRESH_MIN", "THRESH_MAX"): the
// segments they are made of and the forward-only walk that pairs measurement
// points with segments. The self-test's limit check and the report program
// both judge points through this, so a point the unit tested is the point
// the report marks.
//
// A curve is an object with "FREQS" (Hz) and "DB" arrays of equal, even
// length; entries 0-1 are the first segment, 2-3 the second, and so on.
// Segments are not joined: between the end of one and the start of the next
// no point is tested.
#pragma once

#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

struct LimitSegment {
    double f0;   // Hz
    double f1;   // Hz
    double db0;  // limit at f0
    double db1;  // limit at f1
};

// The segments of a curve (upper 0 "THRESH_MIN", 1 "THRESH_MAX", used in the
// messages). An empty "FREQS" gives no segments. A curve that is no object
// throws the JSON library's type error 305; a missing or non-array "FREQS"
// or "DB", lengths that differ or an odd number of entries throw
// std::runtime_error naming the fault; a non-numeric entry throws the JSON
// library's type error 302.
std::vector<LimitSegment> limitSegments(const nlohmann::json &curve, int upper);

// The limit on a segment at f, interpolated linearly. A segment whose two
// frequencies are equal gives a non-number (which no level breaks).
double segmentLimit(const LimitSegment &seg, double f);

// Whether a measured level breaks a limit (upper 0 a lower limit, 1 an upper
// one): strictly outside it (a level equal to the limit passes), or not a
// finite number at all (a measurement that gave nothing usable fails both
// limits). A limit that is not a number tests nothing and is never broken.
bool levelBreaksLimit(double level, double limit, int upper);

// Pairs measurement points, taken in sweep order, with the segments: a point
// below the current segment (or in a gap) is not tested, a point above it
// moves the walk on to the next segment, and once the last segment is passed
// no further point is tested.
class LimitWalk {
public:
    explicit LimitWalk(const std::vector<LimitSegment> &segments) : segments_(segments) {}

    // The segment the point at f is tested against, or nullptr when it is
    // not tested.
    const LimitSegment *next(double f);

    // True once a point lay above the last segment: no later point is tested.
    bool ended() const { return index_ >= segments_.size(); }

private:
    const std::vector<LimitSegment> &segments_;
    std::size_t index_ = 0;
};
