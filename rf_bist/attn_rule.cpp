// The attenuator step rule, shared by the self-test and the report.

#include "attn_rule.h"

#include <cmath>

namespace attn_rule {

// forEachComparison subtracts each step's level from its block's reference level and hands the
// finished comparison to the visitor. outsideTolerance judges a difference only when both levels
// exist, and failsUnit then decides whether one that is outside counts against the unit, so the
// visitor needs no thresholds of its own.
bool outsideTolerance(double difference, double expected, double tolerance)
{
    // NaN makes both comparisons below false, so without this test it would pass.
    if (!std::isfinite(difference))
        return true;
    return difference > expected + tolerance || difference < expected - tolerance;
}

bool failsUnit(double freq)
{
    return freq > kFailAboveHz;
}

void forEachComparison(const Levels &levels, double tolerance, const std::function<void(const Comparison &)> &visit)
{
    for (std::size_t block = 0; block < kBlocks; ++block) {
        const std::size_t base = blockBase(block);
        const std::size_t points = levels.points(block);
        for (std::size_t j = 0; j < points; ++j) {
            const double f = levels.freq(j);
            for (int ch = 0; ch < 2; ++ch) {
                const std::optional<double> reference = levels.level(base + kReferenceStep, ch, j);
                for (std::size_t s = 0; s < kReferenceStep; ++s) {
                    Comparison c{block, j, ch, s, f, expectedDifference(s), std::nullopt, false, false};
                    const std::optional<double> step = levels.level(base + s, ch, j);
                    if (reference && step) {
                        c.difference = *reference - *step;
                        c.outside = outsideTolerance(*c.difference, c.expected, tolerance);
                        c.failsUnit = c.outside && failsUnit(f);
                    }
                    // A pairing without levels is visited too, with no difference and both flags
                    // false, so the visitor can count it.
                    visit(c);
                }
            }
        }
    }
}

} // namespace attn_rule
