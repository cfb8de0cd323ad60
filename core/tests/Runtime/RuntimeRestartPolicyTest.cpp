/*
 * Checks the restart back-off of RuntimeSupervisor::RestartPolicy: its default steps, cap and
 * stable period, the default RuntimeSupervisorTimings that embed it, and how an attempt number
 * becomes a wait. baseDelay picks the attempt's step, or the cap once the steps run out. delay
 * spreads that base at random, cuts it to the cap and keeps it at least 1 ms.
 */
#include <gtest/gtest.h>

#include <set>

#include "Runtime/RuntimeSupervisor.h"

using namespace stagora;
using namespace std::chrono_literals;

TEST(RuntimeRestartPolicyTest, SupervisorPolicyHoldsTheSystemsBackOff) {
    RuntimeSupervisor::RestartPolicy policy;
    EXPECT_EQ(policy.delays, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms, 2000ms, 5000ms}));
    EXPECT_EQ(policy.maximumDelay, 30s);
    EXPECT_EQ(policy.stablePeriod, 60s);
    RuntimeSupervisorTimings defaults;
    EXPECT_EQ(defaults.restartPolicy, policy);
    EXPECT_EQ(defaults.healthProbeInterval, 2s);
    EXPECT_EQ(defaults.healthRequestTimeout, 1s);
    EXPECT_EQ(defaults.healthMinimumOutage, 6s);
    EXPECT_EQ(defaults.healthMinimumUnresponsiveOutage, 30s);
    EXPECT_EQ(defaults.logRotationInterval, 30s);
    EXPECT_EQ(defaults.logRotationMaximumBytes, 2'097'152);
}

TEST(RuntimeRestartPolicyTest, EachAttemptWaitsWithinItsJitterBandAndNeverAboveTheCap) {
    RuntimeSupervisor::RestartPolicy policy;
    struct Band {
        std::int64_t attempt;
        std::chrono::milliseconds base, low, high;
    };
    // Each band is the base ±15 %, truncated to whole milliseconds: 250 ms gives 212.5 → 212 and
    // 287.5 → 287. From attempt 5 on, past the five steps, the base is the 30 s cap. The band's
    // top is therefore cut to 30 s, while its bottom stays at 25500 ms.
    const Band bands[] = {
        {0, 250ms, 212ms, 287ms},     {1, 500ms, 425ms, 575ms},     {2, 1000ms, 850ms, 1150ms},
        {3, 2000ms, 1700ms, 2300ms},  {4, 5000ms, 4250ms, 5750ms},  {5, 30s, 25500ms, 30s},
        {6, 30s, 25500ms, 30s},       {500, 30s, 25500ms, 30s},
    };
    for (const auto& band : bands) {
        EXPECT_EQ(policy.baseDelay(band.attempt), band.base) << band.attempt;
        std::set<std::int64_t> seen;
        for (int draw = 0; draw < 300; ++draw) {
            auto wait = policy.delay(band.attempt);
            EXPECT_GE(wait, band.low) << band.attempt;
            EXPECT_LE(wait, band.high) << band.attempt;
            seen.insert(wait.count());
        }
        // The wait is spread, not a fixed value.
        EXPECT_GT(seen.size(), 1u) << band.attempt;
    }
}

TEST(RuntimeRestartPolicyTest, AShortenedPolicyKeepsItsOwnCapAndSteps) {
    // The braces fill delays, maximumDelay and stablePeriod in that order. Attempt 2 runs past
    // both steps and falls to the 100 ms cap.
    RuntimeSupervisor::RestartPolicy policy{{10ms, 40ms}, 100ms, 1s};
    EXPECT_EQ(policy.baseDelay(0), 10ms);
    EXPECT_EQ(policy.baseDelay(1), 40ms);
    EXPECT_EQ(policy.baseDelay(2), 100ms);
    // A step above the cap is cut to the cap after jitter.
    RuntimeSupervisor::RestartPolicy inverted{{200ms}, 100ms, 1s};
    for (int draw = 0; draw < 50; ++draw) EXPECT_LE(inverted.delay(0), 100ms);
    // The smallest wait is 1 ms.
    RuntimeSupervisor::RestartPolicy tiny{{0ms}, 100ms, 1s};
    EXPECT_EQ(tiny.delay(0), 1ms);
    EXPECT_NE(policy, RuntimeSupervisor::RestartPolicy{});
}
