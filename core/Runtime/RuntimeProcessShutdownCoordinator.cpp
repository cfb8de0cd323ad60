/*
 * Stops the process trees of named components in one pass and reports which stops are confirmed.
 * captureTargets reads each target's tree, or for an ended root what is left of its group.
 * shutdown merges these with the survivors of an earlier pass, orders them deepest first, sends
 * SIGTERM and waits, then sends SIGKILL to what is left and waits again. It maps survivors back to
 * components through knownTrees. With a blocking pool, the table reads and signals run there
 * through runBlocking. The result carries the remaining processes and the uncaptured components
 * into the next call.
 */
#include "Runtime/RuntimeProcessShutdownCoordinator.h"

#include <signal.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "Platform/CoreLoop.h"

namespace stagora {

namespace {

// Components come in the map's ascending key order, each listed once when any member of its tree
// is among `processes`.
std::vector<std::string> componentsTouching(const std::map<std::string, std::set<RuntimeProcessIdentity>>& trees,
                                             const std::set<RuntimeProcessIdentity>& processes) {
    std::vector<std::string> components;
    for (const auto& [component, tree] : trees) {
        if (std::any_of(tree.begin(), tree.end(), [&](const auto& identity) { return processes.count(identity) > 0; })) {
            components.push_back(component);
        }
    }
    return components;
}

// What was found of each target's tree; nothing for a target whose tree could not be identified.
using Captures = std::vector<std::optional<std::vector<RuntimeOwnedProcess>>>;

// Yields exactly one entry per target, in target order, so shutdown can pair captures and targets
// by index.
Captures captureTargets(const RuntimeProcessLifecycle& lifecycle, const std::vector<RuntimeShutdownTarget>& targets) {
    Captures captures;
    for (const auto& target : targets) {
        std::optional<std::vector<RuntimeOwnedProcess>> members;
        if (!target.rootHasEnded) {
            auto captured = lifecycle.captureOwnedProcessTree(target.rootProcessIdentifier);
            // A capture counts only when it holds the root itself. Otherwise, for instance when
            // the root ended before the table was read and the capture came back empty, the group
            // lookup below takes over.
            bool hasRoot = std::any_of(captured.begin(), captured.end(), [&](const RuntimeOwnedProcess& process) {
                return process.identity.processIdentifier == target.rootProcessIdentifier;
            });
            if (hasRoot) members = std::move(captured);
        }
        // A root that has ended (or ends now) leaves at most its group behind.
        if (!members) members = lifecycle.captureEndedProcessGroup(target.rootProcessIdentifier, target.rootKnownAt);
        captures.push_back(std::move(members));
    }
    return captures;
}

}  // namespace

asio::awaitable<RuntimeShutdownResult> RuntimeProcessShutdownCoordinator::shutdown(
    std::vector<RuntimeShutdownTarget> targets, std::map<std::string, std::set<RuntimeProcessIdentity>> previouslyConfirmedTrees,
    std::set<std::string> previouslyUnconfirmedComponents) const {
    // A component that is targeted again is judged afresh.
    std::set<std::string> unconfirmed = std::move(previouslyUnconfirmedComponents);
    for (const auto& target : targets) unconfirmed.erase(target.component);

    // Leftovers of an earlier pass go first: they get the deepest possible depth.
    std::vector<RuntimeOwnedProcess> processes;
    for (const auto& [component, tree] : previouslyConfirmedTrees) {
        for (const auto& identity : tree) processes.push_back({identity, std::numeric_limits<std::int64_t>::max()});
    }
    // Starting from the earlier trees lets their survivors still be charged to their components;
    // new captures are merged into them per component.
    auto knownTrees = std::move(previouslyConfirmedTrees);

    Captures captures;
    if (blockingPool) {
        // The lambda holds its own copies of the shared lifecycle and the targets, so the work on
        // the pool does not refer into this coroutine's frame.
        auto reading = [lifecycle = lifecycle, targets](const std::atomic<bool>&) { return captureTargets(*lifecycle, targets); };
        try {
            Captures captured = co_await runBlocking(*blockingPool, std::move(reading));
            captures = std::move(captured);
        } catch (const CancellationError&) {
            // Cancelled before anything was found: nothing can be confirmed.
            captures.assign(targets.size(), std::nullopt);
        }
    } else {
        captures = captureTargets(*lifecycle, targets);
    }
    for (std::size_t index = 0; index < targets.size(); ++index) {
        const auto& target = targets[index];
        if (!captures[index]) {
            // Which processes belonged to a root that is already gone cannot be known.
            unconfirmed.insert(target.component);
            continue;
        }
        // operator[] creates an empty tree for a component seen for the first time.
        auto& tree = knownTrees[target.component];
        for (const auto& process : *captures[index]) tree.insert(process.identity);
        processes.insert(processes.end(), captures[index]->begin(), captures[index]->end());
    }

    // Children are signalled before their parents, with ties broken by ascending pid. For example,
    // a root with pid 100 at depth 0 and its child with pid 120 at depth 1 are ordered 120, then
    // 100. Leftovers, at the maximum depth, lead.
    std::stable_sort(processes.begin(), processes.end(), [](const RuntimeOwnedProcess& a, const RuntimeOwnedProcess& b) {
        if (a.depth != b.depth) return a.depth > b.depth;
        return a.identity.processIdentifier < b.identity.processIdentifier;
    });
    std::vector<RuntimeProcessIdentity> ordered;
    std::set<RuntimeProcessIdentity> orderedSet;
    // A process found both as a leftover and in a new capture is signalled once, at its first and
    // deepest position.
    for (const auto& process : processes) {
        if (orderedSet.insert(process.identity).second) ordered.push_back(process.identity);
    }

    co_await sendSignal(SIGTERM, ordered);
    auto firstSurvivors = co_await lifecycle->waitForExit(orderedSet, gracefulTimeout);

    RuntimeShutdownResult result;
    // A component is forced when any of its known processes outlived the SIGTERM wait.
    result.forcedComponents = componentsTouching(knownTrees, firstSurvivors);

    std::set<RuntimeProcessIdentity> finalSurvivors;
    // When every process exited on SIGTERM, no SIGKILL is sent and finalSurvivors stays empty.
    if (!firstSurvivors.empty()) {
        std::vector<RuntimeProcessIdentity> toKill;
        // Walks `ordered` so that SIGKILL follows the same deepest-first order.
        for (const auto& identity : ordered) {
            if (firstSurvivors.count(identity)) toKill.push_back(identity);
        }
        co_await sendSignal(SIGKILL, toKill);
        finalSurvivors = co_await lifecycle->waitForExit(firstSurvivors, forcedTimeout);
    }

    // The set sorts and removes duplicates, giving the ascending component lists the result
    // promises.
    std::set<std::string> surviving = unconfirmed;
    for (auto& component : componentsTouching(knownTrees, finalSurvivors)) surviving.insert(std::move(component));
    result.survivingComponents.assign(surviving.begin(), surviving.end());

    // Only components with live processes are kept, so a component drops out of confirmedTrees
    // once its tree is gone.
    for (const auto& [component, tree] : knownTrees) {
        std::set<RuntimeProcessIdentity> remaining;
        for (const auto& identity : tree) {
            if (finalSurvivors.count(identity)) remaining.insert(identity);
        }
        if (!remaining.empty()) result.confirmedTrees.emplace(component, std::move(remaining));
    }
    result.unconfirmedComponents.assign(unconfirmed.begin(), unconfirmed.end());
    co_return result;
}

asio::awaitable<void> RuntimeProcessShutdownCoordinator::sendSignal(int signal, std::vector<RuntimeProcessIdentity> processes) const {
    // Without a pool the signals are sent on the calling thread, blocking it for the table reads.
    if (!blockingPool) {
        lifecycle->send(signal, processes);
        co_return;
    }
    auto sending = [lifecycle = lifecycle, signal, processes](const std::atomic<bool>&) { lifecycle->send(signal, processes); };
    try {
        co_await runBlocking(*blockingPool, std::move(sending));
    } catch (const CancellationError&) {
        // The wait that follows reports what is still alive.
    }
}

// Runs one target with no earlier trees or unconfirmed components; gracePeriod serves as the
// graceful timeout.
asio::awaitable<RuntimeShutdownResult> RuntimeTreeTermination::terminate(std::string component,
                                                                         std::int32_t rootProcessIdentifier) const {
    RuntimeProcessShutdownCoordinator coordinator{lifecycle, gracePeriod, forcedTimeout, blockingPool};
    std::vector<RuntimeShutdownTarget> targets;
    targets.push_back(RuntimeShutdownTarget{std::move(component), rootProcessIdentifier});
    co_return co_await coordinator.shutdown(std::move(targets), {}, {});
}

}  // namespace stagora
