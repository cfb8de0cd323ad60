#include "Platform/LinuxRuntimeProcessLifecycle.h"

#include <signal.h>
#include "Platform/Pidfd.h"
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "Platform/ChildProcess.h"
#include "Platform/CoreLoop.h"

namespace stagora {

namespace {

bool mayBeTouched(std::int32_t processIdentifier) { return processIdentifier > 1 && processIdentifier != ::getpid(); }

// Every child is launched here as the leader of a process group of its own; its descendants stay
// in that group unless they leave it, so the group finds them after their parent has died.
bool isOwnGroupLeader(const ProcessStat& entry) {
    return entry.parentProcessIdentifier == ::getpid() && entry.processGroup == entry.processIdentifier;
}

using Children = std::map<pid_t, std::vector<const ProcessStat*>>;

struct TreeBuilder {
    const Children& children;
    std::vector<RuntimeOwnedProcess> result;
    std::set<RuntimeProcessIdentity> visited;

    bool add(const ProcessStat& entry, std::int64_t depth) {
        auto identity = LinuxRuntimeProcessLifecycle::identityOf(entry);
        if (!visited.insert(identity).second) return false;
        result.push_back({identity, depth});
        return true;
    }

    // The descendants of `parent` by parent identifier, depth first; ended ones too, which wait
    // for their reaper.
    void addDescendants(pid_t parent, std::int64_t depth) {
        std::vector<std::pair<pid_t, std::int64_t>> stack{{parent, depth}};
        while (!stack.empty()) {
            auto next = stack.back();
            stack.pop_back();
            auto group = children.find(next.first);
            if (group == children.end()) continue;
            for (const auto* entry : group->second) {
                if (add(*entry, next.second + 1)) stack.emplace_back(entry->processIdentifier, next.second + 1);
            }
        }
    }

    // The live members of the process group `leader` that are not in the tree yet, with their
    // descendants; with `ownOnly`, only those that descend from this program. Returns how many
    // members were left out as not ours.
    std::size_t addGroupMembers(const std::vector<ProcessStat>& table, pid_t leader, bool ownOnly) {
        std::map<pid_t, pid_t> parents;
        for (const auto& entry : table) parents[entry.processIdentifier] = entry.parentProcessIdentifier;
        const pid_t self = ::getpid();
        auto descendsFromUs = [&](pid_t pid) {
            for (int step = 0; step < 4096 && pid > 1; ++step) {
                auto parent = parents.find(pid);
                if (parent == parents.end()) return false;
                if (parent->second == self) return true;
                pid = parent->second;
            }
            return false;
        };
        std::size_t strangers = 0;
        for (const auto& entry : table) {
            if (entry.processGroup != leader) continue;
            if (entry.hasEnded()) {
                // An orphan of the group that ended already: only a wait that watches it reaps it.
                if (entry.parentProcessIdentifier == self && entry.processIdentifier != leader) add(entry, 1);
                continue;
            }
            if (ownOnly && !descendsFromUs(entry.processIdentifier)) {
                ++strangers;
                continue;
            }
            if (add(entry, 1)) addDescendants(entry.processIdentifier, 1);
        }
        return strangers;
    }
};

}  // namespace

LinuxRuntimeProcessLifecycle::LinuxRuntimeProcessLifecycle(std::shared_ptr<const ProcessTable> table,
                                                           std::chrono::steady_clock::duration pollInterval,
                                                           asio::thread_pool* blockingPool)
    : table_(std::move(table)), pollInterval_(pollInterval), blockingPool_(blockingPool) {}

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

    // A descendant that has ended is still a member until it is reaped: its parent is stopped with
    // the tree, and once that parent is gone the zombie comes to us and must be reaped here.
    const ProcessStat* root = nullptr;
    Children children;
    for (const auto& entry : *table) {
        if (!root && entry.processIdentifier == rootProcessIdentifier) root = &entry;
        children[entry.parentProcessIdentifier].push_back(&entry);
    }
    if (!root) return {};
    // A zombie root is gone, unless it is our own child that is not yet reaped: its other threads
    // may still be exiting, and its descendants are still below it or in its group.
    const bool ownGroup = isOwnGroupLeader(*root);
    if (root->hasEnded() && !ownGroup) return {};

    TreeBuilder tree{children, {}, {}};
    tree.add(*root, 0);
    tree.addDescendants(root->processIdentifier, 0);
    // While the root exists (alive or a zombie of ours) its identifier, and so its group, is its own.
    if (ownGroup) tree.addGroupMembers(*table, root->processIdentifier, false);
    return std::move(tree.result);
}

std::optional<std::vector<RuntimeOwnedProcess>> LinuxRuntimeProcessLifecycle::captureEndedProcessGroup(
    std::int32_t groupLeader, std::optional<RuntimeProcessMoment> rootKnownAt) const {
    if (!mayBeTouched(groupLeader)) return std::nullopt;
    auto table = table_->readAll();
    if (!table) return std::nullopt;

    const ProcessStat* leader = nullptr;
    Children children;
    for (const auto& entry : *table) {
        if (!leader && entry.processIdentifier == groupLeader) leader = &entry;
        children[entry.parentProcessIdentifier].push_back(&entry);
    }
    auto startedBy = [&](const ProcessStat& entry) { return !rootKnownAt || identityOf(entry).startedAt() <= *rootKnownAt; };
    TreeBuilder tree{children, {}, {}};
    if (leader) {
        // The identifier is still taken: either by the leader itself, a zombie of ours not yet
        // reaped, or by another process that got it after the leader was reaped (one that started
        // after the moment the root was known, even a zombie child of ours). An identifier is not
        // given out again while a group of that number has members, so in the second case nothing
        // is left of the leader's group.
        if (!leader->hasEnded() || !isOwnGroupLeader(*leader) || !startedBy(*leader)) return tree.result;
        tree.add(*leader, 0);
        tree.addDescendants(leader->processIdentifier, 0);
        tree.addGroupMembers(*table, groupLeader, false);
    } else {
        // The leader has been reaped. A group of its number is still its own only while a member
        // that has held the number since the leader did is in it (see the interface).
        if (rootKnownAt) {
            const bool stillTheRootsGroup = std::any_of(table->begin(), table->end(), [&](const ProcessStat& entry) {
                return entry.processGroup == groupLeader && entry.session == groupLeader && entry.processIdentifier != groupLeader &&
                       startedBy(entry);
            });
            if (!stillTheRootsGroup) return tree.result;
        }
        // Its members are ours only if they descend from us: orphans are adopted by the
        // application, a child subreaper. A program that is not one loses its orphans to init and
        // cannot tell them apart.
        const std::size_t strangers = tree.addGroupMembers(*table, groupLeader, true);
        if (strangers > 0 && !isChildSubreaper()) return std::nullopt;
    }
    return std::move(tree.result);
}

std::optional<RuntimeProcessMoment> LinuxRuntimeProcessLifecycle::now() const {
    // The kernel dates a process's start on this clock.
    timespec reading{};
    if (::clock_gettime(CLOCK_BOOTTIME, &reading) != 0) return std::nullopt;
    return RuntimeProcessMoment{static_cast<std::int64_t>(reading.tv_sec), static_cast<std::int32_t>(reading.tv_nsec / 1000)};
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

std::set<RuntimeProcessIdentity> LinuxRuntimeProcessLifecycle::survivorsOf(const ProcessTable& table,
                                                                          const std::set<RuntimeProcessIdentity>& processes) {
    std::set<RuntimeProcessIdentity> survivors;
    for (const auto& identity : processes) {
        auto lookup = table.read(identity.processIdentifier);
        switch (lookup.kind) {
        case ProcessLookup::Kind::gone:
            continue;
        case ProcessLookup::Kind::unreadable:
            // An unreadable entry is never taken as proof of exit.
            survivors.insert(identity);
            continue;
        case ProcessLookup::Kind::found:
            break;
        }
        if (identityOf(lookup.stat) != identity) continue;
        if (!lookup.stat.hasEnded()) {
            survivors.insert(identity);
            continue;
        }
        // A member of a watched tree that was adopted here ended: nobody else will reap it. Until
        // all its threads are gone it cannot be reaped, and it still counts as exiting.
        if (lookup.stat.parentProcessIdentifier == ::getpid()) {
            auto reaping = reapAdoptedOrphan(identity.processIdentifier, [&identity](const ProcessStat& now) { return identityOf(now) == identity; });
            if (reaping == OrphanReaping::stillExiting) survivors.insert(identity);
            continue;
        }
        if (awaitsItsNextParent(table, lookup.stat.parentProcessIdentifier, processes)) survivors.insert(identity);
    }
    return survivors;
}

bool LinuxRuntimeProcessLifecycle::awaitsItsNextParent(const ProcessTable& table, pid_t parentProcessIdentifier,
                                                       const std::set<RuntimeProcessIdentity>& processes) {
    // A zombie is reaped by its parent. A parent that is gone, has ended or is being stopped with
    // it will not: the zombie is about to be handed to its next parent (us, as the subreaper), and
    // stays watched until it is ours and reaped, so that no stop leaves one behind. Under any other
    // parent (init, a live process outside the stop) it has simply ended.
    if (parentProcessIdentifier <= 1) return false;
    auto parent = table.read(parentProcessIdentifier);
    switch (parent.kind) {
    case ProcessLookup::Kind::gone:
    case ProcessLookup::Kind::unreadable:
        return true;
    case ProcessLookup::Kind::found:
        break;
    }
    return parent.stat.hasEnded() || processes.count(identityOf(parent.stat)) > 0;
}

asio::awaitable<std::set<RuntimeProcessIdentity>> LinuxRuntimeProcessLifecycle::waitForExit(
    std::set<RuntimeProcessIdentity> processes, std::chrono::steady_clock::duration timeout) const {
    if (processes.empty()) co_return processes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::set<RuntimeProcessIdentity> survivors = std::move(processes);
    for (;;) {
        if (blockingPool_) {
            auto table = table_;
            auto reading = [table, survivors](const std::atomic<bool>&) { return survivorsOf(*table, survivors); };
            try {
                std::set<RuntimeProcessIdentity> next = co_await runBlocking(*blockingPool_, std::move(reading));
                survivors = std::move(next);
            } catch (const CancellationError&) {
                co_return survivors;
            }
        } else {
            survivors = survivorsOf(*table_, survivors);
        }
        if (survivors.empty()) co_return survivors;
        if (std::chrono::steady_clock::now() >= deadline) co_return survivors;
        const bool slept = co_await sleepForUnlessCancelled(pollInterval_);
        if (!slept) co_return survivors;
    }
}

}  // namespace stagora
