#include "Runtime/RuntimeSupervisor.h"

namespace stagora {

namespace {

std::int64_t wholeMillisecondsSince(std::chrono::system_clock::time_point start) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
    return elapsed < 0 ? 0 : elapsed;
}

}  // namespace

void RuntimeSupervisor::scheduleRuntimeRestart() {
    if (!desiredRunning_ || (restartTask_.valid() && !restartTask_.done())) return;
    const std::int64_t attempt = restartAttempt_++;
    const auto delay = timings_.restartPolicy.delay(attempt);
    recordLifecycle("runtime_restart_scheduled", {{"attempt", attempt + 1}, {"delay_ms", delay.count()}});
    restartTask_ = spawnTask(executor_, restartAfter(weak_from_this(), delay));
}

asio::awaitable<void> RuntimeSupervisor::restartAfter(std::weak_ptr<RuntimeSupervisor> weak, std::chrono::milliseconds delay) {
    const bool slept = co_await sleepForUnlessCancelled(delay);
    if (!slept) co_return;
    const bool cancelled = co_await isCancelled();
    if (cancelled) co_return;
    auto supervisor = weak.lock();
    if (!supervisor) co_return;
    co_await supervisor->performRuntimeRestart();
}

asio::awaitable<void> RuntimeSupervisor::performRuntimeRestart() {
    auto self = shared_from_this();
    // A held server reports its own exit, which schedules the next restart; an attempt already
    // under way (a start() meanwhile) is not doubled.
    if (!desiredRunning_ || process_ || stateValue_.kind() == RuntimeState::Kind::starting) {
        restartTask_ = {};
        co_return;
    }
    // restartTask_ stays set while the attempt runs, so that a stop cancels it and a start()
    // joins it.
    const auto attemptsBefore = startAttemptSerial_;
    restartAttemptRunning_ = true;
    bool failed = false;
    RuntimeState reached = RuntimeState::stopped();
    try {
        RuntimeState outcome = co_await startOnce(RuntimeStartFailurePolicy::retryOnFailure);
        reached = outcome;
    } catch (...) {
        // The attempt has already recorded and shown its error where it had one to show.
        failed = true;
    }
    // A stop (and perhaps a new start) came during the attempt: what happens next is theirs.
    if (!desiredRunning_ || startAttemptSerial_ > attemptsBefore + 1) co_return;
    restartAttemptRunning_ = false;
    restartTask_ = {};
    if (!failed && reached.kind() == RuntimeState::Kind::running) {
        nlohmann::json fields{{"pid", reached.processID()}};
        if (runtimeRecoveryStartedAt_) fields["duration_ms"] = wholeMillisecondsSince(*runtimeRecoveryStartedAt_);
        runtimeRecoveryStartedAt_.reset();
        recordLifecycle("runtime_restart_completed", fields);
    }
    if (failed) scheduleRuntimeRestart();
}

void RuntimeSupervisor::scheduleStableRuntimeReset(const std::shared_ptr<ChildProcess>& child) {
    stableRuntimeTask_.cancel();
    stableRuntimeTask_ = spawnTask(executor_, stableRuntimeTimer(weak_from_this(), child, timings_.restartPolicy.stablePeriod));
}

asio::awaitable<void> RuntimeSupervisor::stableRuntimeTimer(std::weak_ptr<RuntimeSupervisor> weak,
                                                             std::weak_ptr<ChildProcess> weakChild,
                                                             std::chrono::milliseconds period) {
    const bool slept = co_await sleepForUnlessCancelled(period);
    if (!slept) co_return;
    const bool cancelled = co_await isCancelled();
    if (cancelled) co_return;
    auto supervisor = weak.lock();
    auto child = weakChild.lock();
    if (!supervisor || !child) co_return;
    supervisor->resetRestartAttemptsIfStable(child);
}

void RuntimeSupervisor::resetRestartAttemptsIfStable(const std::shared_ptr<ChildProcess>& child) {
    // A timer left over from an earlier server must not forget the restarts of a newer one.
    if (!process_ || process_ != child || !child->isRunning()) return;
    restartAttempt_ = 0;
    stableRuntimeTask_ = {};
    recordLifecycle("runtime_restart_backoff_reset", {{"pid", child->processIdentifier()}});
}

}  // namespace stagora
