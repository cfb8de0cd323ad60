/*
 * Tests the coordinator that stops process trees, first against a scripted fake process table and
 * then against real Linux process trees. The fake records each signal batch and each wait, and it
 * drops a process from its live set unless that process is set up to survive the signal. The run
 * helper drives one shutdown pass on a fresh io_context. A pass's confirmedTrees and
 * unconfirmedComponents can be fed into the next pass, which is how leftovers carry over between
 * passes. The integration cases launch real trees and check that every member has exited.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <map>

#include "Platform/CoreLoop.h"
#include "Platform/LinuxRuntimeProcessLifecycle.h"
#include "ProcessTestSupport.h"
#include "Runtime/RuntimeProcessShutdownCoordinator.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;

namespace {

// Builds an identity whose other two fields are fixed from the pid, so the same pid always
// compares equal.
RuntimeProcessIdentity id(std::int32_t pid) { return {pid, 1000 + pid, 7}; }

// A scripted process table: trees by root, processes that obey TERM, KILL or neither.
class FakeLifecycle : public RuntimeProcessLifecycle {
public:
    std::map<std::int32_t, std::vector<RuntimeOwnedProcess>> trees;
    std::set<RuntimeProcessIdentity> alive;
    std::set<RuntimeProcessIdentity> deafToTerm;
    std::set<RuntimeProcessIdentity> unkillable;
    // The recorded calls are mutable so that the const overrides can log what they saw. The first
    // item of each entry is the signal, and the second lists only the pids that were alive when it
    // was sent.
    mutable std::vector<std::pair<int, std::vector<std::int32_t>>> sent;
    mutable std::vector<std::set<RuntimeProcessIdentity>> waitedFor;

    std::vector<RuntimeOwnedProcess> captureOwnedProcessTree(std::int32_t root) const override {
        auto tree = trees.find(root);
        return tree == trees.end() ? std::vector<RuntimeOwnedProcess>{} : tree->second;
    }
    void send(int signal, const std::vector<RuntimeProcessIdentity>& processes) const override {
        std::vector<std::int32_t> pids;
        auto& self = const_cast<FakeLifecycle&>(*this);
        for (const auto& identity : processes) {
            if (!alive.count(identity)) continue;
            pids.push_back(identity.processIdentifier);
            // Under SIGTERM, a process survives only if it is listed in deafToTerm. Under any
            // other signal, it survives only if it is listed in unkillable.
            bool survives = signal == SIGTERM ? (deafToTerm.count(identity) > 0) : (unkillable.count(identity) > 0);
            if (!survives) self.alive.erase(identity);
        }
        sent.emplace_back(signal, pids);
    }
    // Returns at once with whichever of the given processes are still alive, ignoring the timeout.
    // The outcome of each pass therefore depends only on the scripted sets.
    asio::awaitable<std::set<RuntimeProcessIdentity>> waitForExit(std::set<RuntimeProcessIdentity> processes,
                                                                 std::chrono::steady_clock::duration) const override {
        waitedFor.push_back(processes);
        std::set<RuntimeProcessIdentity> survivors;
        for (const auto& identity : processes) {
            if (alive.count(identity)) survivors.insert(identity);
        }
        co_return survivors;
    }

    // Each member is a pid and its depth below the root, and every member starts out alive.
    void addTree(std::int32_t root, std::vector<std::pair<std::int32_t, std::int64_t>> members) {
        for (auto [pid, depth] : members) {
            trees[root].push_back({id(pid), depth});
            alive.insert(id(pid));
        }
    }
};

RuntimeShutdownResult run(const std::shared_ptr<FakeLifecycle>& lifecycle, std::vector<RuntimeShutdownTarget> targets,
                          std::map<std::string, std::set<RuntimeProcessIdentity>> previousTrees = {},
                          std::set<std::string> previousUnconfirmed = {}) {
    asio::io_context context;
    // The two durations are the coordinator's time settings. With the fake, waiting never blocks,
    // so their values do not change the results.
    RuntimeProcessShutdownCoordinator coordinator{lifecycle, 1s, 1s};
    auto future = asio::co_spawn(context, coordinator.shutdown(std::move(targets), std::move(previousTrees), std::move(previousUnconfirmed)),
                                 asio::use_future);
    context.run();
    // Calling get rethrows any exception the coroutine ended with.
    return future.get();
}

}  // namespace

TEST(RuntimeProcessShutdownCoordinatorTest, NothingToStopIsAnImmediateConfirmedNoOp) {
    auto lifecycle = std::make_shared<FakeLifecycle>();
    auto result = run(lifecycle, {});
    EXPECT_EQ(result, RuntimeShutdownResult{});
    EXPECT_TRUE(result.isConfirmed());
    // Even with no targets, exactly one empty signal batch is sent and one wait is made for an
    // empty set.
    ASSERT_EQ(lifecycle->sent.size(), 1u);
    EXPECT_TRUE(lifecycle->sent[0].second.empty());
    EXPECT_EQ(lifecycle->waitedFor, (std::vector<std::set<RuntimeProcessIdentity>>{{}}));
}

TEST(RuntimeProcessShutdownCoordinatorTest, SignalsDeepestFirstThenByPidAndKillsOnlyTheDeaf) {
    auto lifecycle = std::make_shared<FakeLifecycle>();
    // runtime: 10 -> {30, 20}; 30 -> 40. worker: 50 alone.
    lifecycle->addTree(10, {{10, 0}, {30, 1}, {20, 1}, {40, 2}});
    lifecycle->addTree(50, {{50, 0}});
    lifecycle->deafToTerm = {id(30)};

    auto result = run(lifecycle, {{"runtime", 10}, {"lyrics_worker", 50}});
    ASSERT_EQ(lifecycle->sent.size(), 2u);
    // Processes from all targets are signalled together, sorted by depth with the deepest first,
    // then by pid. So 40 (depth 2) comes first, then 20 and 30 (depth 1), then 10 and 50 (depth
    // 0).
    EXPECT_EQ(lifecycle->sent[0], (std::pair<int, std::vector<std::int32_t>>{SIGTERM, {40, 20, 30, 10, 50}}));
    // Only 30 ignored TERM, so only 30 is killed, and only its component counts as forced.
    EXPECT_EQ(lifecycle->sent[1], (std::pair<int, std::vector<std::int32_t>>{SIGKILL, {30}}));
    EXPECT_EQ(result.forcedComponents, std::vector<std::string>{"runtime"});
    EXPECT_TRUE(result.survivingComponents.empty());
    EXPECT_TRUE(result.confirmedTrees.empty());
    EXPECT_TRUE(result.unconfirmedComponents.empty());
}

TEST(RuntimeProcessShutdownCoordinatorTest, SurvivorsAreHandedBackAndSignalledFirstNextTime) {
    auto lifecycle = std::make_shared<FakeLifecycle>();
    lifecycle->addTree(10, {{10, 0}, {11, 1}, {12, 2}});
    lifecycle->unkillable = {id(11)};
    lifecycle->deafToTerm = {id(11)};

    auto first = run(lifecycle, {{"runtime", 10}});
    EXPECT_EQ(first.forcedComponents, std::vector<std::string>{"runtime"});
    EXPECT_EQ(first.survivingComponents, std::vector<std::string>{"runtime"});
    // Process 11 survives both signals, so it stays in the runtime's tree and the pass is not
    // confirmed.
    EXPECT_EQ(first.confirmedTrees, (std::map<std::string, std::set<RuntimeProcessIdentity>>{{"runtime", {id(11)}}}));
    EXPECT_FALSE(first.isConfirmed());

    // The next pass: the root is gone, a new runtime (20 -> 21) runs; the leftover 11 goes first.
    lifecycle->sent.clear();
    lifecycle->trees.clear();
    lifecycle->addTree(20, {{20, 0}, {21, 1}});
    lifecycle->unkillable.clear();
    // Feeding in the last pass's leftovers puts 11 at the head of the TERM batch, ahead of the new
    // tree ordered 21, 20. Since 11 is still deaf to TERM, it is killed, and this time KILL works.
    auto second = run(lifecycle, {{"runtime", 20}}, first.confirmedTrees,
                      std::set<std::string>(first.unconfirmedComponents.begin(), first.unconfirmedComponents.end()));
    ASSERT_FALSE(lifecycle->sent.empty());
    EXPECT_EQ(lifecycle->sent[0], (std::pair<int, std::vector<std::int32_t>>{SIGTERM, {11, 21, 20}}));
    EXPECT_EQ(lifecycle->sent[1], (std::pair<int, std::vector<std::int32_t>>{SIGKILL, {11}}));
    EXPECT_TRUE(second.isConfirmed());
    EXPECT_TRUE(second.confirmedTrees.empty());
}

TEST(RuntimeProcessShutdownCoordinatorTest, MissingRootsStayUnconfirmedUntilTargetedAgainWithARoot) {
    auto lifecycle = std::make_shared<FakeLifecycle>();
    lifecycle->addTree(10, {{10, 0}});

    // Pid 99 has no tree, so lyrics_worker is both unconfirmed and surviving, and only 10 is
    // signalled.
    auto missing = run(lifecycle, {{"runtime", 10}, {"lyrics_worker", 99}});
    EXPECT_EQ(missing.unconfirmedComponents, std::vector<std::string>{"lyrics_worker"});
    EXPECT_EQ(missing.survivingComponents, std::vector<std::string>{"lyrics_worker"});
    EXPECT_EQ(lifecycle->sent[0].second, std::vector<std::int32_t>{10});

    struct Case {
        const char* name;
        std::vector<RuntimeShutdownTarget> targets;
        std::vector<std::string> unconfirmed;
    };
    // Pid 60 is a live tree with a root, used for the last case.
    lifecycle->addTree(60, {{60, 0}});
    const Case cases[] = {
        {"not targeted: stays", {{"runtime", 10}}, {"lyrics_worker"}},
        {"targeted, root still missing: stays", {{"lyrics_worker", 98}}, {"lyrics_worker"}},
        {"targeted with a live root: judged afresh", {{"lyrics_worker", 60}}, {}},
    };
    for (const auto& c : cases) {
        // Each case passes lyrics_worker in as unconfirmed from an earlier pass. Only targeting it
        // with a root that has a tree clears it.
        auto result = run(lifecycle, c.targets, {}, {"lyrics_worker"});
        EXPECT_EQ(result.unconfirmedComponents, c.unconfirmed) << c.name;
        EXPECT_EQ(result.survivingComponents, c.unconfirmed) << c.name;
    }
}

TEST(RuntimeProcessShutdownCoordinatorIntegrationTest, RealTreesEndOnTermOrAreKilledAfterTheGraceWait) {
    CoreLoop loop;
    auto lifecycle = std::make_shared<LinuxRuntimeProcessLifecycle>(std::make_shared<ProcessTable>(), 20ms);
    auto obedient = launchTree(loop);
    auto deaf = launchTree(loop, true);
    // Wait until both trees are complete, the deaf one down to its sleep.
    ASSERT_TRUE(eventually([&] {
        return lifecycle->captureOwnedProcessTree(obedient.process->processIdentifier()).size() == 3 &&
               lifecycle->captureOwnedProcessTree(deaf.process->processIdentifier()).size() == 4;
    }));
    auto obedientTree = lifecycle->captureOwnedProcessTree(obedient.process->processIdentifier());
    auto deafTree = lifecycle->captureOwnedProcessTree(deaf.process->processIdentifier());

    RuntimeProcessShutdownCoordinator coordinator{lifecycle, 300ms, 2s};
    auto result = loop.runUntilComplete(coordinator.shutdown(
        {{"runtime", obedient.process->processIdentifier()}, {"lyrics_worker", deaf.process->processIdentifier()}}, {}, {}));
    // The obedient tree ends on TERM. The deaf tree is forced with KILL and still counts as
    // confirmed.
    EXPECT_EQ(result.forcedComponents, std::vector<std::string>{"lyrics_worker"});
    EXPECT_TRUE(result.isConfirmed());
    EXPECT_TRUE(result.confirmedTrees.empty());
    for (const auto& process : obedientTree) EXPECT_FALSE(isAlive(process.identity.processIdentifier));
    for (const auto& process : deafTree) EXPECT_FALSE(isAlive(process.identity.processIdentifier));
    // Each launched root's exit report is ready, which shows the process was reaped.
    EXPECT_EQ(obedient.exitReport.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(deaf.exitReport.wait_for(5s), std::future_status::ready);
}

TEST(RuntimeProcessShutdownCoordinatorIntegrationTest, TreeTerminationOfAnObedientTreeNeedsNoKill) {
    CoreLoop loop;
    auto lifecycle = std::make_shared<LinuxRuntimeProcessLifecycle>(std::make_shared<ProcessTable>(), 20ms);
    auto tree = launchTree(loop);
    ASSERT_TRUE(eventually([&] { return lifecycle->captureOwnedProcessTree(tree.process->processIdentifier()).size() == 3; }));
    // Here one named tree is stopped through RuntimeTreeTermination.
    RuntimeTreeTermination termination{lifecycle, 10s, 1s};
    auto result = loop.runUntilComplete(termination.terminate("runtime", tree.process->processIdentifier()));
    EXPECT_EQ(result, RuntimeShutdownResult{});  // nothing forced, nothing left
    ASSERT_EQ(tree.exitReport.wait_for(5s), std::future_status::ready);
    // Deepest first: the root shell may see its children end and finish on its own before its TERM.
    auto ended = tree.exitReport.get().text();
    // "signal_15" means SIGTERM ended the root, while "exit_0" means the root exited on its own
    // after its children ended first. Either outcome is accepted.
    EXPECT_TRUE(ended == "signal_15" || ended == "exit_0") << ended;

    // The root is gone now and nothing is left in its group: nothing to stop.
    auto again = loop.runUntilComplete(termination.terminate("runtime", tree.process->processIdentifier()));
    EXPECT_EQ(again, RuntimeShutdownResult{});
}
