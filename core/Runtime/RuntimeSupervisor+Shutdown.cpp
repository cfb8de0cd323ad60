#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "Runtime/RuntimeLifecycleSupport.h"
#include "Runtime/RuntimeProcessShutdownCoordinator.h"
#include "Runtime/RuntimeSupervisor.h"

namespace stagora {

namespace {

std::int64_t millisecondsSince(std::chrono::system_clock::time_point start) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
    return elapsed < 0 ? 0 : elapsed;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

}  // namespace

asio::awaitable<RuntimeState> RuntimeSupervisor::stop(std::string reason) {
    auto self = shared_from_this();
    if (shutdownTask_) {
        auto pending = *shutdownTask_;
        RuntimeState joinedState = co_await pending.join();
        co_return joinedState;
    }
    const bool runtimeAlive = process_ && process_->isRunning();
    const bool workerAlive = workerProcess_ && workerProcess_->isRunning();
    if (stateValue_.kind() == RuntimeState::Kind::stopped && !runtimeAlive && !workerAlive && confirmedShutdownTrees_.empty() &&
        unconfirmedShutdownComponents_.empty()) {
        co_return stateValue_;
    }
    stopReason_ = reason;
    desiredRunning_ = false;
    // Every start attempt in flight is over: it ends at its next step without touching anything.
    ++startAttemptSerial_;
    runtimeRecoveryStartedAt_.reset();
    workerRecoveryStartedAt_.reset();
    restartTask_.cancel();
    restartTask_ = {};
    restartAttemptRunning_ = false;
    runtimeHealthTask_.cancel();
    runtimeHealthTask_ = {};
    stableRuntimeTask_.cancel();
    stableRuntimeTask_ = {};
    logRotationTask_.cancel();
    logRotationTask_ = {};
    cancelWorkerTasks();
    cancelOptionalModuleRefresh();

    setState(RuntimeState::stopping());
    auto startedAt = std::chrono::system_clock::now();
    recordLifecycle("runtime_shutdown_requested", {{"reason", RuntimeLifecycleSupport::safeReason(reason)}});

    // A held child is a target even when it has just ended: until it is reaped it is exiting, and
    // what it started is still in its group. A component that an earlier stop could not confirm
    // is looked for again in the group of its remembered root.
    std::vector<RuntimeShutdownTarget> targets;
    if (process_) targets.push_back({"runtime", process_->processIdentifier(), !runtimeAlive});
    addWorkerShutdownTarget(targets);
    // A held child is reaped only on this loop, by its own watch, so it holds its identifier now.
    const auto heldAt = processLifecycle_->now();
    for (auto& target : targets) target.rootKnownAt = heldAt;
    for (const auto& [component, roots] : leftoverShutdownRoots_) {
        for (const auto& [root, knownAt] : roots) {
            const bool targeted = std::any_of(targets.begin(), targets.end(), [&](const RuntimeShutdownTarget& target) {
                return target.component == component && target.rootProcessIdentifier == root;
            });
            if (!targeted) targets.push_back({component, root, true, knownAt});
        }
    }
    auto task = spawnTask(executor_, runShutdown(weak_from_this(), std::move(targets), confirmedShutdownTrees_,
                                                 unconfirmedShutdownComponents_, startedAt));
    // The task may have settled already (it runs at once until it first waits), so the field is
    // cleared here, by the caller that set it, rather than by the settling step.
    const auto serial = ++shutdownSerial_;
    shutdownTask_ = task;
    RuntimeState settled = co_await task.join();
    if (shutdownSerial_ == serial) shutdownTask_.reset();
    co_return settled;
}

asio::awaitable<RuntimeState> RuntimeSupervisor::runShutdown(std::weak_ptr<RuntimeSupervisor> weak,
                                                             std::vector<RuntimeShutdownTarget> targets,
                                                             std::map<std::string, std::set<RuntimeProcessIdentity>> trees,
                                                             std::set<std::string> unconfirmed,
                                                             std::chrono::system_clock::time_point startedAt) {
    auto supervisor = weak.lock();
    if (!supervisor) co_return RuntimeState::failed("Runtime supervisor became unavailable during shutdown.");
    RuntimeState settled = co_await supervisor->performShutdown(std::move(targets), std::move(trees), std::move(unconfirmed), startedAt);
    co_return settled;
}

asio::awaitable<RuntimeState> RuntimeSupervisor::performShutdown(std::vector<RuntimeShutdownTarget> targets,
                                                                 std::map<std::string, std::set<RuntimeProcessIdentity>> trees,
                                                                 std::set<std::string> unconfirmed,
                                                                 std::chrono::system_clock::time_point startedAt) {
    RuntimeProcessShutdownCoordinator coordinator{processLifecycle_, timings_.shutdownGracefulTimeout, timings_.shutdownForcedTimeout,
                                                  blockingPool_};
    // The roots that can be looked for again later: those known to have held their identifiers.
    std::map<std::string, std::map<std::int32_t, RuntimeProcessMoment>> roots;
    for (const auto& target : targets) {
        if (target.rootKnownAt) roots[target.component][target.rootProcessIdentifier] = *target.rootKnownAt;
    }
    RuntimeShutdownResult result = co_await coordinator.shutdown(std::move(targets), std::move(trees), std::move(unconfirmed));
    if (result.survivingComponents.empty()) {
        // The trees are gone, but a child's exit report comes only once all its threads have
        // ended, a little after the table shows it as a zombie. Its report is awaited, so that
        // the exit is recorded and the handle settled as the child's own watch sees it.
        const auto until = std::chrono::steady_clock::now() + timings_.shutdownForcedTimeout;
        auto unreported = [](const std::shared_ptr<ChildProcess>& child) { return child && !child->exitStatus(); };
        while ((unreported(process_) || unreported(workerProcess_)) && std::chrono::steady_clock::now() < until) {
            const bool slept = co_await sleepForUnlessCancelled(std::chrono::milliseconds(5));
            if (!slept) break;
        }
    }
    const auto duration = millisecondsSince(startedAt);
    cleanupExitedProcessHandles();
    if (!result.survivingComponents.empty()) {
        confirmedShutdownTrees_ = result.confirmedTrees;
        unconfirmedShutdownComponents_ = std::set<std::string>(result.unconfirmedComponents.begin(), result.unconfirmedComponents.end());
        // Trees found this time are remembered by their members; the roots of components that
        // could not be identified are searched again.
        leftoverShutdownRoots_.clear();
        for (const auto& component : unconfirmedShutdownComponents_) {
            if (roots.count(component)) leftoverShutdownRoots_[component] = roots[component];
        }
        setState(RuntimeState::failed("Runtime shutdown could not be confirmed for: " + joined(result.survivingComponents, ", ") + "."));
        recordLifecycle("runtime_shutdown_failed", {{"duration_ms", duration},
                                                    {"forced_components", result.forcedComponents},
                                                    {"surviving_components", result.survivingComponents}});
    } else {
        confirmedShutdownTrees_.clear();
        unconfirmedShutdownComponents_.clear();
        leftoverShutdownRoots_.clear();
        clearWorkerShutdownState();
        stopComponentIPC();
        logHandle_.reset();
        process_.reset();
        co_await stopActiveRuntimeLease();
        setState(RuntimeState::stopped());
        recordLifecycle("runtime_shutdown_completed", {{"duration_ms", duration}, {"forced_components", result.forcedComponents}});
    }
    const RuntimeState settled = stateValue_;
    // The application may quit once a stop returns: its lines must be on disk by then.
    co_await lifecycleLogger_.flush();
    co_return settled;
}

void RuntimeSupervisor::rememberEndedRoot(const std::string& component, std::int32_t root) {
    // The root was reaped by its watch in this turn of the loop, right before its exit was
    // reported: its group, if it has members, is still its own at this moment.
    const auto knownAt = processLifecycle_->now();
    // Every child leads a group of its own; once the group is empty, nothing of that root is left
    // to stop, and its number may go to another process. A group of that number that a later
    // process leads has members too: the stop tells it apart by the moment.
    auto hasMembers = [](std::int32_t leader) { return leader > 1 && (::kill(-leader, 0) == 0 || errno == EPERM); };
    for (auto it = leftoverShutdownRoots_.begin(); it != leftoverShutdownRoots_.end();) {
        std::erase_if(it->second, [&](const auto& remembered) { return !hasMembers(remembered.first); });
        it = it->second.empty() ? leftoverShutdownRoots_.erase(it) : std::next(it);
    }
    if (knownAt && hasMembers(root)) leftoverShutdownRoots_[component][root] = *knownAt;
}

std::map<std::string, std::set<std::int32_t>> RuntimeSupervisor::leftoverShutdownRoots() const {
    std::map<std::string, std::set<std::int32_t>> identifiers;
    for (const auto& [component, roots] : leftoverShutdownRoots_) {
        for (const auto& [root, knownAt] : roots) identifiers[component].insert(root);
    }
    return identifiers;
}

void RuntimeSupervisor::cleanupExitedProcessHandles() {
    if (process_ && !process_->isRunning()) {
        process_.reset();
        logHandle_.reset();
    }
    cleanupExitedWorkerHandles();
}

void RuntimeSupervisor::requestTermination(const std::shared_ptr<ChildProcess>& child, std::string component,
                                           std::string forceKillEvent, std::optional<std::string> reason) {
    // Everything the detached kill needs is copied now; it never touches the supervisor again.
    RuntimeTreeTermination termination{processLifecycle_, timings_.terminationGracePeriod, timings_.terminationForcedTimeout,
                                       blockingPool_};
    auto logger = lifecycleLogger_;
    auto generation = runtimeGeneration_;
    std::optional<std::string> session;
    if (activeLeaseRuntimeSessionID_) session = activeLeaseRuntimeSessionID_->lowercasedString();
    if (reason) reason = RuntimeLifecycleSupport::safeReason(*reason);
    auto pid = child->processIdentifier();
    spawnTask(executor_, [](RuntimeTreeTermination termination, RuntimeLifecycleLogger logger, std::int64_t generation,
                            std::optional<std::string> session, std::optional<std::string> reason, std::string component,
                            std::string event, std::int32_t pid) -> asio::awaitable<void> {
        RuntimeShutdownResult result = co_await termination.terminate(component, pid);
        std::set<std::string> alive(result.survivingComponents.begin(), result.survivingComponents.end());
        for (const auto& gone : result.unconfirmedComponents) alive.erase(gone);
        if (result.forcedComponents.empty() && alive.empty()) co_return;
        nlohmann::json fields{{"component", component}, {"confirmed_stopped", alive.empty()}, {"generation", generation}, {"pid", pid}};
        if (session) fields["runtime_session_id"] = *session;
        if (reason) fields["reason"] = *reason;
        logger.record(event, fields);
    }(termination, logger, generation, session, reason, std::move(component), std::move(forceKillEvent), pid));
}

}  // namespace stagora
