/*
 * Watches a running runtime server's health. startRuntimeHealthMonitor cancels any earlier loop
 * and spawns runtimeHealthLoop. The loop sleeps for an interval, probes through
 * runtimeHealthOutcome, feeds the outcome to its own watchdog copy, and lets handleRuntimeHealth
 * log degradation or recovery or request termination. The loop holds only weak pointers between
 * probes and ends on cancellation, when the supervisor or child is gone, or when
 * handleRuntimeHealth returns true. A probe is healthy only on a 200 ready body matching the
 * expected launch identity; a timeout is unresponsive, and anything else is a failure.
 */
#include "Generated/GeneratedRuntimeContours.h"
#include "Runtime/RuntimeSupervisor.h"

namespace stagora {

namespace {

// Converts to seconds as a double for the watchdog: 1500 ms gives 1.5.
double secondsOf(std::chrono::milliseconds duration) { return std::chrono::duration<double>(duration).count(); }

// Truncates towards zero and clamps negatives to 0: 1.2345 s gives 1234 ms.
std::int64_t truncatedMilliseconds(double seconds) {
    double milliseconds = seconds * 1000.0;
    return milliseconds < 0 ? 0 : static_cast<std::int64_t>(milliseconds);
}

}  // namespace

// Only a timeout counts as unresponsive; every other kind of failure is a hard failure.
RuntimeHealthWatchdog::Outcome RuntimeSupervisor::healthOutcome(const HttpFailure& failure) {
    return failure.kind == HttpFailure::Kind::timedOut ? RuntimeHealthWatchdog::Outcome::unresponsive
                                                       : RuntimeHealthWatchdog::Outcome::failure;
}

void RuntimeSupervisor::startRuntimeHealthMonitor(const std::shared_ptr<ChildProcess>& child, RuntimeLaunchIdentity expectedIdentity) {
    // The old loop is cancelled before the new one is spawned, so only one loop probes at a time.
    runtimeHealthTask_.cancel();
    runtimeHealthTask_ = {};
    // A fresh watchdog per start means that counts from an earlier child do not carry over.
    auto watchdog = RuntimeHealthWatchdog::make(3, secondsOf(timings_.healthMinimumOutage), secondsOf(timings_.healthMinimumUnresponsiveOutage));
    runtimeHealthTask_ = spawnTask(executor_, runtimeHealthLoop(weak_from_this(), child, std::move(expectedIdentity), watchdog,
                                                                timings_.healthProbeInterval));
}

asio::awaitable<void> RuntimeSupervisor::runtimeHealthLoop(std::weak_ptr<RuntimeSupervisor> weak, std::weak_ptr<ChildProcess> weakChild,
                                                            RuntimeLaunchIdentity expectedIdentity, RuntimeHealthWatchdog watchdog,
                                                            std::chrono::milliseconds interval) {
    for (;;) {
        const bool slept = co_await sleepForUnlessCancelled(interval);
        if (!slept) co_return;
        // The task may have been cancelled after the sleep had already completed, so cancellation
        // is checked again before probing.
        const bool cancelledAfterSleep = co_await isCancelled();
        if (cancelledAfterSleep) co_return;
        // Locked anew on each round, so neither object is kept alive during the sleep.
        auto supervisor = weak.lock();
        auto child = weakChild.lock();
        if (!supervisor || !child) co_return;
        RuntimeHealthWatchdog::Outcome outcome = co_await supervisor->runtimeHealthOutcome(child, expectedIdentity);
        // A loop cancelled during the probe stops before it records or acts on the result.
        const bool cancelledAfterProbe = co_await isCancelled();
        if (cancelledAfterProbe) co_return;
        // The watchdog is the loop's own copy, so its streak state lasts across rounds.
        auto action = watchdog.record(outcome, std::chrono::steady_clock::now());
        if (supervisor->handleRuntimeHealth(action, child, watchdog)) co_return;
    }
}

asio::awaitable<RuntimeHealthWatchdog::Outcome> RuntimeSupervisor::runtimeHealthOutcome(std::shared_ptr<ChildProcess> child,
                                                                                       RuntimeLaunchIdentity expectedIdentity) {
    // Keeps the supervisor alive across the request's co_await.
    auto self = shared_from_this();
    // A child that is no longer the current process, or has stopped, counts as a failure without
    // sending a request.
    if (process_ != child || !child->isRunning()) co_return RuntimeHealthWatchdog::Outcome::failure;
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(GeneratedRuntimeContours::defaultPort("web", "packaged")) + "/health/ready";
    request.headers = {{"Accept", "application/json"}};
    request.timeout = timings_.healthRequestTimeout;
    // A ready document is small; anything larger is not one.
    request.maximumBodyBytes = healthBodyLimit;
    HttpResult result = co_await httpClient_->send(request);
    if (const HttpFailure* failure = failureOf(result)) co_return healthOutcome(*failure);
    const HttpResponse* response = responseOf(result);
    // The size is checked again here, so a body over the limit is never parsed.
    if (response && response->status == 200 && response->body.size() <= healthBodyLimit &&
        isCoreReady(response->body, expectedIdentity)) {
        co_return RuntimeHealthWatchdog::Outcome::healthy;
    }
    co_return RuntimeHealthWatchdog::Outcome::failure;
}

bool RuntimeSupervisor::handleRuntimeHealth(const RuntimeHealthWatchdog::Action& action, const std::shared_ptr<ChildProcess>& child,
                                            const RuntimeHealthWatchdog& watchdog) {
    // An exit is reported by the exit handling and a stop by the shutdown; nothing to say here.
    if (process_ != child || !desiredRunning_ || !child->isRunning()) return true;
    switch (action.kind) {
        case RuntimeHealthWatchdog::Action::Kind::failing:
            recordLifecycle("runtime_health_degraded", {{"consecutive_failures", action.consecutiveFailures}});
            return false;
        case RuntimeHealthWatchdog::Action::Kind::recovered:
            recordLifecycle("runtime_health_recovered", {{"outage_ms", truncatedMilliseconds(action.outage)}});
            return false;
        case RuntimeHealthWatchdog::Action::Kind::terminate:
            pendingTerminationReason_ = action.reason;
            // Only the first termination of a recovery sets the start time; later ones keep it.
            if (!runtimeRecoveryStartedAt_) runtimeRecoveryStartedAt_ = std::chrono::system_clock::now();
            recordLifecycle("runtime_health_recovery_requested", {{"initiator", "native_supervisor"},
                                                                  {"pid", child->processIdentifier()},
                                                                  {"reason", action.reason},
                                                                  {"consecutive_failures", watchdog.consecutiveFailures},
                                                                  {"outage_ms", truncatedMilliseconds(watchdog.terminationOutage)},
                                                                  {"timeouts_only", !watchdog.streakHasHardFailure}});
            // Returns true so that this loop ends once termination has been requested for this
            // child.
            requestTermination(child, "runtime", "runtime_health_force_kill", action.reason);
            return true;
        case RuntimeHealthWatchdog::Action::Kind::none:
            return false;
    }
    return false;
}

}  // namespace stagora
