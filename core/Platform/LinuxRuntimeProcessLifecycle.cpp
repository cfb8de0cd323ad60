#include "Platform/LinuxRuntimeProcessLifecycle.h"

#include <signal.h>
#include "Platform/Pidfd.h"
#include <unistd.h>

#include <map>
#include <utility>

#include "Platform/ChildProcess.h"
#include "Platform/CoreLoop.h"

namespace stagora {

namespace {

bool mayBeTouched(std::int32_t processIdentifier) { return processIdentifier > 1 && processIdentifier != ::getpid(); }

}  // namespace

LinuxRuntimeProcessLifecycle::LinuxRuntimeProcessLifecycle(std::shared_ptr<const ProcessTable> table,
                                                           std::chrono::steady_clock::duration pollInterval)
    : table_(std::move(table)), pollInterval_(pollInterval) {}

RuntimeProcessIdentity LinuxRuntimeProcessLifecycle::identityOf(const ProcessStat& stat) {
    const auto ticksPerSecond = static_cast<std::uint64_t>(ProcessTable::clockTicksPerSecond());
    RuntimeProcessIdentity identity;
    identity.processIdentifier = stat.processIdentifier;
    identity.startedAtSeconds = static_cast<std::int64_t>(stat.startTicks / ticksPerSecond);
    identity.startedAtMicroseconds = static_cast<std::int32_t>((stat.startTicks % ticksPerSecond) * 1'000'000 / ticksPerSecond);
    return identity;
}

std::optional<RuntimeProcessIdentity> LinuxRuntimeProcessLifecycle::currentIdentity(std::int32_t processIdentifier) const {
    auto lookup = table_->read(processIdentifier);
    if (lookup.kind != ProcessLookup::Kind::found || lookup.stat.hasEnded()) return std::nullopt;
    return identityOf(lookup.stat);
}

std::vector<RuntimeOwnedProcess> LinuxRuntimeProcessLifecycle::captureOwnedProcessTree(std::int32_t rootProcessIdentifier) const {
    if (!mayBeTouched(rootProcessIdentifier)) return {};
    auto table = table_->readAll();
    if (!table) return {};

    // Zombies have ended: they are neither roots nor members of a tree.
    const ProcessStat* root = nullptr;
    std::map<pid_t, std::vector<const ProcessStat*>> children;
    for (const auto& entry : *table) {
        if (entry.hasEnded()) continue;
        if (!root && entry.processIdentifier == rootProcessIdentifier) root = &entry;
        children[entry.parentProcessIdentifier].push_back(&entry);
    }
    if (!root) return {};

    std::vector<RuntimeOwnedProcess> result{{identityOf(*root), 0}};
    std::set<RuntimeProcessIdentity> visited{result.front().identity};
    std::vector<std::pair<pid_t, std::int64_t>> stack{{root->processIdentifier, 0}};
    while (!stack.empty()) {
        auto [parent, depth] = stack.back();
        stack.pop_back();
        auto group = children.find(parent);
        if (group == children.end()) continue;
        for (const auto* entry : group->second) {
            auto identity = identityOf(*entry);
            if (!visited.insert(identity).second) continue;
            result.push_back({identity, depth + 1});
            stack.emplace_back(entry->processIdentifier, depth + 1);
        }
    }
    return result;
}

void LinuxRuntimeProcessLifecycle::send(int signal, const std::vector<RuntimeProcessIdentity>& processes) const {
    for (const auto& identity : processes) {
        if (!mayBeTouched(identity.processIdentifier)) continue;
        if (currentIdentity(identity.processIdentifier) != identity) continue;
        // The pidfd pins the process: once the identity is confirmed again after opening it, the
        // signal cannot reach a process that took over the identifier.
        int handle = pidfd::open(identity.processIdentifier);
        if (handle < 0) continue;
        if (currentIdentity(identity.processIdentifier) == identity) {
            pidfd::sendSignal(handle, signal);
        }
        ::close(handle);
    }
}

LinuxRuntimeProcessLifecycle::Liveness LinuxRuntimeProcessLifecycle::liveness(const RuntimeProcessIdentity& identity) const {
    auto lookup = table_->read(identity.processIdentifier);
    switch (lookup.kind) {
    case ProcessLookup::Kind::gone:
        return Liveness::ended;
    case ProcessLookup::Kind::unreadable:
        return Liveness::unknown;
    case ProcessLookup::Kind::found:
        break;
    }
    if (lookup.stat.hasEnded() || identityOf(lookup.stat) != identity) return Liveness::ended;
    return Liveness::alive;
}

asio::awaitable<std::set<RuntimeProcessIdentity>> LinuxRuntimeProcessLifecycle::waitForExit(
    std::set<RuntimeProcessIdentity> processes, std::chrono::steady_clock::duration timeout) const {
    if (processes.empty()) co_return processes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::set<RuntimeProcessIdentity> survivors = std::move(processes);
    // Adopted orphans that ended during the wait are reaped once it is over.
    struct ReapOnExit {
        ~ReapOnExit() { reapAdoptedZombies(); }
    } reap;
    for (;;) {
        std::set<RuntimeProcessIdentity> stillAlive;
        for (const auto& identity : survivors) {
            // An unreadable entry is never taken as proof of exit.
            if (liveness(identity) != Liveness::ended) stillAlive.insert(identity);
        }
        survivors = std::move(stillAlive);
        if (survivors.empty()) co_return survivors;
        if (std::chrono::steady_clock::now() >= deadline) co_return survivors;
        const bool slept = co_await sleepForUnlessCancelled(pollInterval_);
        if (!slept) co_return survivors;
    }
}

}  // namespace stagora
