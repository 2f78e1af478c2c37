// The attenuator step rule of an attenuator run (-a): which groups are
// compared, what difference each step must show, when a difference is out of
// tolerance and when that fails the unit. The self-test's check and the
// report program both judge steps through this, so the report can never
// judge a step differently from the unit.
//
// The measured section holds blocks of four consecutive groups (0-3, 4-7,
// 8-11; groups beyond take no part). In each block the last group is the
// reference and the others must lie 18, 12 and 6 dB below it, on both
// receive channels, point by point. A difference outside the tolerance above
// 700 MHz fails the unit; at or below 700 MHz it is only reported.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace attn_rule {

constexpr std::size_t kBlocks = 3;
constexpr std::size_t kStepsPerBlock = 4;
constexpr std::size_t kGroups = kBlocks * kStepsPerBlock;
constexpr std::size_t kReferenceStep = kStepsPerBlock - 1;
constexpr double kStepDb = 6.0;
constexpr double kFailAboveHz = 7e8;

// Index of the first group of a block (it carries the block's "GRP" label).
constexpr std::size_t blockBase(std::size_t block)
{
    return block * kStepsPerBlock;
}

// Reference minus step, as it should be: 18, 12 and 6 dB for steps 0, 1, 2.
constexpr double expectedDifference(std::size_t step)
{
    return kStepDb * static_cast<double>(kReferenceStep - step);
}

// Outside expected +- tolerance (a difference on a bound passes). A
// difference that is not a finite number (a level that was not) is outside.
bool outsideTolerance(double difference, double expected, double tolerance);

// Whether a step outside its tolerance at this frequency (Hz) fails the unit.
bool failsUnit(double freq);

// What a side holds of the measured groups.
class Levels {
public:
    virtual ~Levels() = default;
    // Points compared in a block (0: the block is not compared).
    virtual std::size_t points(std::size_t block) const = 0;
    // Level of group, channel, point in dB; nothing when there is no value
    // to compare (the comparison is then not judged). Not finite: a
    // measurement that gave nothing usable.
    virtual std::optional<double> level(std::size_t group, int channel, std::size_t point) const = 0;
    // Frequency of a point in Hz (every block takes them from group 0).
    virtual double freq(std::size_t point) const = 0;
};

struct Comparison {
    std::size_t block;
    std::size_t point;
    int channel;
    std::size_t step;  // 0, 1, 2
    double freq;       // Hz
    double expected;   // dB
    std::optional<double> difference;  // reference minus step; nothing when not judged
    bool outside;      // judged and outside the tolerance
    bool failsUnit;    // outside, above 700 MHz
};

// Every comparison, in the order the self-test reports them: block by block,
// point by point, channel 0 then 1, steps 0, 1, 2.
void forEachComparison(const Levels &levels, double tolerance, const std::function<void(const Comparison &)> &visit);

} // namespace attn_rule
