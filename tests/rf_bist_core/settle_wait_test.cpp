// The settling wait sleeps short of the deadline and spins for the rest; the
// radio must still get every nanosecond it was promised, on every call, while
// the wake-up margin adapts from one call to the next.
#include <gtest/gtest.h>

#include <chrono>

#include "alarm_storm.h"
#include "settle_wait.h"

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

TEST(SettleWait, NeverReturnsEarly)
{
    // Below the margin (spin only), about the margin, and well above it;
    // repeated so that the margin has moved between calls.
    const nanoseconds lengths[] = {nanoseconds(0), microseconds(5), microseconds(60),
                                   microseconds(250), microseconds(1000), microseconds(2500)};
    SettleWait wait;
    for (int round = 0; round < 20; round++) {
        for (nanoseconds length : lengths) {
            const auto t0 = Clock::now();
            wait(length);
            const auto took = Clock::now() - t0;
            ASSERT_GE(took, length) << "round " << round << ", " << length.count() << " ns";
        }
        EXPECT_LE(wait.margin(), SettleWait::kMaxMargin);
        EXPECT_GT(wait.margin(), nanoseconds(0));
    }
}

TEST(SettleWait, SignalsDoNotShortenIt)
{
    AlarmStorm storm(50);
    ASSERT_TRUE(storm.ok());
    SettleWait wait;
    bool allLong = true;
    for (int i = 0; i < 50; i++) {
        const auto t0 = Clock::now();
        wait(microseconds(1000));
        allLong = allLong && Clock::now() - t0 >= microseconds(1000);
    }
    EXPECT_GT(storm.signals(), 0) << "no signal arrived during the waits";
    EXPECT_TRUE(allLong);
}

} // namespace
