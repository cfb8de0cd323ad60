#include "Runtime/RuntimeProcessShutdownCoordinator.h"

#include <signal.h>

#include <algorithm>
#include <limits>

namespace stagora {

namespace {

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
    auto knownTrees = std::move(previouslyConfirmedTrees);

    for (const auto& target : targets) {
        auto captured = lifecycle->captureOwnedProcessTree(target.rootProcessIdentifier);
        bool hasRoot = std::any_of(captured.begin(), captured.end(), [&](const RuntimeOwnedProcess& process) {
            return process.identity.processIdentifier == target.rootProcessIdentifier;
        });
        if (!hasRoot) {
            // Which processes belonged to a root that is already gone cannot be known.
            unconfirmed.insert(target.component);
            continue;
        }
        auto& tree = knownTrees[target.component];
        for (const auto& process : captured) tree.insert(process.identity);
        processes.insert(processes.end(), captured.begin(), captured.end());
    }

    std::stable_sort(processes.begin(), processes.end(), [](const RuntimeOwnedProcess& a, const RuntimeOwnedProcess& b) {
        if (a.depth != b.depth) return a.depth > b.depth;
        return a.identity.processIdentifier < b.identity.processIdentifier;
    });
    std::vector<RuntimeProcessIdentity> ordered;
    std::set<RuntimeProcessIdentity> orderedSet;
    for (const auto& process : processes) {
        if (orderedSet.insert(process.identity).second) ordered.push_back(process.identity);
    }

    lifecycle->send(SIGTERM, ordered);
    auto firstSurvivors = co_await lifecycle->waitForExit(orderedSet, gracefulTimeout);

    RuntimeShutdownResult result;
    result.forcedComponents = componentsTouching(knownTrees, firstSurvivors);

    std::set<RuntimeProcessIdentity> finalSurvivors;
    if (!firstSurvivors.empty()) {
        std::vector<RuntimeProcessIdentity> toKill;
        for (const auto& identity : ordered) {
            if (firstSurvivors.count(identity)) toKill.push_back(identity);
        }
        lifecycle->send(SIGKILL, toKill);
        finalSurvivors = co_await lifecycle->waitForExit(firstSurvivors, forcedTimeout);
    }

    std::set<std::string> surviving = unconfirmed;
    for (auto& component : componentsTouching(knownTrees, finalSurvivors)) surviving.insert(std::move(component));
    result.survivingComponents.assign(surviving.begin(), surviving.end());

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

asio::awaitable<RuntimeShutdownResult> RuntimeTreeTermination::terminate(std::string component,
                                                                         std::int32_t rootProcessIdentifier) const {
    RuntimeProcessShutdownCoordinator coordinator{lifecycle, gracePeriod, forcedTimeout};
    std::vector<RuntimeShutdownTarget> targets;
    targets.push_back(RuntimeShutdownTarget{std::move(component), rootProcessIdentifier});
    co_return co_await coordinator.shutdown(std::move(targets), {}, {});
}

}  // namespace stagora
