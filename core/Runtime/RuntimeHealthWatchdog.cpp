/*
 * Advances the watchdog by one probe outcome, updating the streak state and returning the single
 * action for that step.
 */
#include "Runtime/RuntimeHealthWatchdog.h"

namespace stagora {

namespace {

double secondsBetween(RuntimeHealthWatchdog::Instant from, RuntimeHealthWatchdog::Instant to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

RuntimeHealthWatchdog::Action RuntimeHealthWatchdog::record(Outcome outcome, Instant at) {
    if (outcome == Outcome::healthy) {
        consecutiveFailures = 0;
        streakHasHardFailure = false;
        hasRequestedTermination = false;
        if (!failureStartedAt) return Action::makeNone();
        // The reported outage runs from the streak's first failure to this healthy probe.
        double outage = secondsBetween(*failureStartedAt, at);
        failureStartedAt.reset();
        // A clock that ran backwards must not report a negative outage.
        return Action::recovered(outage < 0 ? 0 : outage);
    }

    consecutiveFailures += 1;
    if (outcome == Outcome::failure) streakHasHardFailure = true;
    if (!failureStartedAt) failureStartedAt = at;
    double outage = secondsBetween(*failureStartedAt, at);
    // With the defaults (3, 6 s, 30 s), failures at 0, 3 and 6 s terminate at 6 s as a hang.
    // Time-outs alone at 0, 10 and 20 s only report failing(3), and terminate at 30 s.
    double threshold = streakHasHardFailure ? minimumOutage : minimumUnresponsiveOutage;
    if (consecutiveFailures >= minimumConsecutiveFailures && outage >= threshold) {
        // After a termination request, further failures return none until a healthy probe resets
        // the streak.
        if (hasRequestedTermination) return Action::makeNone();
        hasRequestedTermination = true;
        terminationOutage = outage;
        return Action::terminate(streakHasHardFailure ? "runtime_health_hang" : "runtime_health_unresponsive");
    }
    return Action::failing(consecutiveFailures);
}

}  // namespace stagora
