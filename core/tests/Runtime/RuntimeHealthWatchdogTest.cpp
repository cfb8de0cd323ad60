#include <gtest/gtest.h>

#include "Runtime/RuntimeHealthWatchdog.h"

using namespace stagora;
using Outcome = RuntimeHealthWatchdog::Outcome;
using Action = RuntimeHealthWatchdog::Action;

namespace {

struct Probe {
    double at;  // seconds after an arbitrary origin
    Outcome outcome;
    Action expected;
};

void play(const std::string& name, const std::vector<Probe>& probes) {
    auto watchdog = RuntimeHealthWatchdog::make(3, 6, 30);
    const auto origin = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (std::size_t i = 0; i < probes.size(); ++i) {
        auto at = origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(probes[i].at));
        auto action = watchdog.record(probes[i].outcome, at);
        EXPECT_EQ(action.kind, probes[i].expected.kind) << name << " probe " << i;
        EXPECT_EQ(action.consecutiveFailures, probes[i].expected.consecutiveFailures) << name << " probe " << i;
        EXPECT_NEAR(action.outage, probes[i].expected.outage, 1e-6) << name << " probe " << i;
        EXPECT_EQ(action.reason, probes[i].expected.reason) << name << " probe " << i;
    }
}

}  // namespace

TEST(RuntimeHealthWatchdogTest, DecisionsFollowTheStreakRules) {
    const auto none = Action::makeNone();
    play("healthy alone", {{0, Outcome::healthy, none}});
    play("definite failures",
         {{0, Outcome::failure, Action::failing(1)},
          {2, Outcome::failure, Action::failing(2)},
          {4, Outcome::failure, Action::failing(3)},
          {6, Outcome::failure, Action::terminate("runtime_health_hang")},
          {8, Outcome::failure, none},
          {10, Outcome::healthy, Action::recovered(10)},
          {12, Outcome::failure, Action::failing(1)}});

    std::vector<Probe> timeouts;
    for (int i = 0; i < 15; ++i) timeouts.push_back({2.0 * i, Outcome::unresponsive, Action::failing(i + 1)});
    timeouts.push_back({30, Outcome::unresponsive, Action::terminate("runtime_health_unresponsive")});
    play("time-outs only", timeouts);

    play("one failure among time-outs",
         {{0, Outcome::unresponsive, Action::failing(1)},
          {2, Outcome::unresponsive, Action::failing(2)},
          {4, Outcome::failure, Action::failing(3)},
          {6, Outcome::unresponsive, Action::terminate("runtime_health_hang")}});
    play("long outage, too few failures",
         {{0, Outcome::failure, Action::failing(1)}, {7, Outcome::failure, Action::failing(2)}, {9, Outcome::healthy, Action::recovered(9)}});
    play("short outage", {{0, Outcome::failure, Action::failing(1)}, {0.5, Outcome::healthy, Action::recovered(0.5)}});
    play("many fast failures wait for the outage",
         {{0, Outcome::failure, Action::failing(1)},
          {1, Outcome::failure, Action::failing(2)},
          {2, Outcome::failure, Action::failing(3)},
          {5.9, Outcome::failure, Action::failing(4)},
          {6, Outcome::failure, Action::terminate("runtime_health_hang")}});
    play("clock running backwards",
         {{10, Outcome::failure, Action::failing(1)},
          {5, Outcome::failure, Action::failing(2)},
          {4, Outcome::failure, Action::failing(3)},
          {3, Outcome::healthy, Action::recovered(0)}});
}

TEST(RuntimeHealthWatchdogTest, TerminationOutageOutlivesItsStreakAndEverythingElseResets) {
    auto watchdog = RuntimeHealthWatchdog::make(3, 6, 30);
    auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    using std::chrono::seconds;
    for (int s : {0, 3, 7}) watchdog.record(Outcome::failure, t0 + seconds(s));
    EXPECT_TRUE(watchdog.hasRequestedTermination);
    EXPECT_DOUBLE_EQ(watchdog.terminationOutage, 7);
    watchdog.record(Outcome::healthy, t0 + seconds(9));

    auto fresh = RuntimeHealthWatchdog::make(3, 6, 30);
    fresh.terminationOutage = 7;
    EXPECT_EQ(watchdog, fresh);
}
