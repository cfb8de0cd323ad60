#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace stagora {

// Turns the stream of readiness-probe outcomes into decisions: count a failure, report a
// recovery, or ask once per failure streak for the runtime to be terminated. Definite failures
// are acted on sooner than mere time-outs. Has no clock: the caller passes each probe's instant.
struct RuntimeHealthWatchdog {
    using Instant = std::chrono::steady_clock::time_point;

    enum class Outcome { healthy, unresponsive, failure };

    struct Action {
        enum class Kind { none, failing, recovered, terminate };
        Kind kind = Kind::none;
        std::int64_t consecutiveFailures = 0;  // failing
        double outage = 0;                      // recovered, in seconds
        std::string reason;                     // terminate

        static Action makeNone() { return {}; }
        static Action failing(std::int64_t count) { return {Kind::failing, count, 0, {}}; }
        static Action recovered(double outage) { return {Kind::recovered, 0, outage, {}}; }
        static Action terminate(std::string reason) { return {Kind::terminate, 0, 0, std::move(reason)}; }
        bool operator==(const Action&) const = default;
    };

    std::int64_t minimumConsecutiveFailures = 3;
    double minimumOutage = 6;                // seconds, once the streak holds a definite failure
    double minimumUnresponsiveOutage = 30;   // seconds, while the streak holds only time-outs
    std::int64_t consecutiveFailures = 0;
    std::optional<Instant> failureStartedAt;
    bool streakHasHardFailure = false;
    bool hasRequestedTermination = false;
    double terminationOutage = 0;  // outage when termination was last requested; kept across streaks

    static RuntimeHealthWatchdog make(std::int64_t minimumConsecutiveFailures, double minimumOutage,
                                      double minimumUnresponsiveOutage) {
        RuntimeHealthWatchdog watchdog;
        watchdog.minimumConsecutiveFailures = minimumConsecutiveFailures;
        watchdog.minimumOutage = minimumOutage;
        watchdog.minimumUnresponsiveOutage = minimumUnresponsiveOutage;
        return watchdog;
    }

    Action record(Outcome outcome, Instant at);

    bool operator==(const RuntimeHealthWatchdog&) const = default;
};

}  // namespace stagora
