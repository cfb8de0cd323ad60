#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <cstdlib>
#include <map>
#include <set>

#include "Platform/LinuxRuntimeProcessLifecycle.h"
#include "ProcessTestSupport.h"
#include "Runtime/RuntimeProcessShutdownCoordinator.h"
#include "TestFolder.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;

namespace {

// Counts table readings; can pretend that /proc is unreadable.
class CountingTable : public ProcessTable {
public:
    mutable std::atomic<int> readings{0};
    std::atomic<bool> unreadable{false};

    std::optional<std::vector<ProcessStat>> readAll() const override {
        readings++;
        if (unreadable) return std::nullopt;
        return ProcessTable::readAll();
    }
    ProcessLookup read(pid_t pid) const override {
        readings++;
        if (unreadable) return {};
        return ProcessTable::read(pid);
    }
};

std::vector<RuntimeOwnedProcess> captureWhenDepthReached(const LinuxRuntimeProcessLifecycle& lifecycle, pid_t root,
                                                         std::size_t count) {
    std::vector<RuntimeOwnedProcess> tree;
    eventually([&] {
        tree = lifecycle.captureOwnedProcessTree(root);
        return tree.size() >= count;
    });
    return tree;
}

}  // namespace

TEST(RuntimeProcessLifecycleIntegrationTest, CapturesARealTreeAtItsDepths) {
    CoreLoop loop;
    LinuxRuntimeProcessLifecycle lifecycle;
    auto root = launchTree(loop);
    pid_t rootPid = root.process->processIdentifier();
    auto tree = captureWhenDepthReached(lifecycle, rootPid, 3);
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_EQ(tree[0].identity.processIdentifier, rootPid);
    EXPECT_EQ(tree[0].depth, 0);
    EXPECT_EQ(tree[1].depth, 1);
    EXPECT_EQ(tree[2].depth, 2);
    auto leaf = ProcessTable().read(tree[2].identity.processIdentifier);
    EXPECT_EQ(leaf.stat.parentProcessIdentifier, tree[1].identity.processIdentifier);
    // The leaf shell replaces itself with sleep, keeping its identity.
    EXPECT_TRUE(eventually([&] {
        return ProcessTable::executablePath(tree[2].identity.processIdentifier).value_or("").ends_with("/sleep");
    }));
    EXPECT_EQ(lifecycle.currentIdentity(rootPid), tree[0].identity);

    // A leaf alone is a tree of one.
    auto single = lifecycle.captureOwnedProcessTree(tree[2].identity.processIdentifier);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0], (RuntimeOwnedProcess{tree[2].identity, 0}));

    lifecycle.send(SIGKILL, {tree[2].identity, tree[1].identity, tree[0].identity});
    ASSERT_EQ(root.exitReport.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(lifecycle.captureOwnedProcessTree(rootPid).empty());
}

TEST(RuntimeProcessLifecycleIntegrationTest, ForbiddenRootsAreRefusedWithoutReadingTheTable) {
    auto table = std::make_shared<CountingTable>();
    LinuxRuntimeProcessLifecycle lifecycle(table);
    for (pid_t pid : {0, 1, -5, ::getpid()}) {
        EXPECT_TRUE(lifecycle.captureOwnedProcessTree(pid).empty()) << pid;
    }
    lifecycle.send(SIGCONT, {RuntimeProcessIdentity{1, 0, 0}, RuntimeProcessIdentity{::getpid(), 0, 0}});
    EXPECT_EQ(table->readings.load(), 0);

    // A pid that no process holds.
    EXPECT_TRUE(lifecycle.captureOwnedProcessTree(std::numeric_limits<std::int32_t>::max()).empty());
    table->unreadable = true;
    EXPECT_TRUE(lifecycle.captureOwnedProcessTree(2).empty());
}

TEST(RuntimeProcessLifecycleIntegrationTest, SignalsReachOnlyTheProcessThatStillHasTheIdentity) {
    CoreLoop loop;
    LinuxRuntimeProcessLifecycle lifecycle;
    auto child = launchShell(loop, "exec sleep 30");
    auto identity = *lifecycle.currentIdentity(child.process->processIdentifier());

    for (auto wrong : {RuntimeProcessIdentity{identity.processIdentifier, identity.startedAtSeconds - 1, identity.startedAtMicroseconds},
                       RuntimeProcessIdentity{identity.processIdentifier, identity.startedAtSeconds, identity.startedAtMicroseconds + 1}}) {
        lifecycle.send(SIGKILL, {wrong});
    }
    EXPECT_EQ(child.exitReport.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(isAlive(identity.processIdentifier));

    lifecycle.send(SIGKILL, {identity});
    ASSERT_EQ(child.exitReport.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(child.exitReport.get().text(), "signal_9");
}

TEST(RuntimeProcessLifecycleIntegrationTest, WaitingCountsEndedProcessesZombiesAndReusedIdentifiersAsGone) {
    CoreLoop loop;
    LinuxRuntimeProcessLifecycle lifecycle;
    // A raw child that is never reaped until the end: a zombie once it exits.
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    pid_t zombie = ::fork();
    if (zombie == 0) {
        ::close(gate[1]);
        char byte;
        [[maybe_unused]] auto n = ::read(gate[0], &byte, 1);
        _exit(0);
    }
    ::close(gate[0]);
    std::optional<RuntimeProcessIdentity> zombieIdentity;
    ASSERT_TRUE(eventually([&] { return (zombieIdentity = lifecycle.currentIdentity(zombie)).has_value(); }));
    ::close(gate[1]);
    ASSERT_TRUE(eventually([&] { return ProcessTable().read(zombie).stat.state == 'Z'; }));

    auto alive = launchShell(loop, "exec sleep 30");
    auto aliveIdentity = *lifecycle.currentIdentity(alive.process->processIdentifier());
    auto reused = aliveIdentity;
    reused.startedAtSeconds -= 1;

    auto started = std::chrono::steady_clock::now();
    auto survivors = loop.runUntilComplete(lifecycle.waitForExit({*zombieIdentity, reused, aliveIdentity}, 0s));
    EXPECT_EQ(survivors, (std::set<RuntimeProcessIdentity>{aliveIdentity}));

    survivors = loop.runUntilComplete(lifecycle.waitForExit({*zombieIdentity}, 10s));
    EXPECT_TRUE(survivors.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // not the 10 s deadline

    int status;
    ::waitpid(zombie, &status, 0);
    alive.process->signal(SIGKILL);
}

TEST(RuntimeProcessLifecycleIntegrationTest, WaitingRereadsUntilTheDeadlineOrACancellation) {
    CoreLoop loop;
    auto table = std::make_shared<CountingTable>();
    LinuxRuntimeProcessLifecycle lifecycle(table, 20ms);
    auto child = launchShell(loop, "exec sleep 30");
    auto identity = *lifecycle.currentIdentity(child.process->processIdentifier());

    EXPECT_TRUE(loop.runUntilComplete(lifecycle.waitForExit({}, 10s)).empty());

    table->readings = 0;
    auto started = std::chrono::steady_clock::now();
    auto survivors = loop.runUntilComplete(lifecycle.waitForExit({identity}, 200ms));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(survivors, (std::set<RuntimeProcessIdentity>{identity}));
    EXPECT_GE(waited, 200ms);
    EXPECT_GE(table->readings.load(), 3);  // read again and again, not once

    // A process that ends during the wait ends it early.
    auto ending = loop.runUntilComplete([](LinuxRuntimeProcessLifecycle& lifecycle, RuntimeProcessIdentity identity,
                                           std::shared_ptr<ChildProcess> process) -> asio::awaitable<std::set<RuntimeProcessIdentity>> {
        auto executor = co_await asio::this_coro::executor;
        auto wait = spawnTask(executor, lifecycle.waitForExit({identity}, 10s));
        co_await sleepFor(50ms);
        process->signal(SIGKILL);
        co_return co_await wait.join();
    }(lifecycle, identity, child.process), 5s);
    EXPECT_TRUE(ending.empty());
}

TEST(RuntimeProcessLifecycleIntegrationTest, ACancelledOrBlindWaitKeepsItsSurvivors) {
    CoreLoop loop;
    auto table = std::make_shared<CountingTable>();
    LinuxRuntimeProcessLifecycle lifecycle(table, 20ms);
    auto child = launchShell(loop, "exec sleep 30");
    auto identity = *lifecycle.currentIdentity(child.process->processIdentifier());

    auto started = std::chrono::steady_clock::now();
    auto cancelled = loop.runUntilComplete([](LinuxRuntimeProcessLifecycle& lifecycle,
                                              RuntimeProcessIdentity identity) -> asio::awaitable<std::set<RuntimeProcessIdentity>> {
        auto executor = co_await asio::this_coro::executor;
        auto wait = spawnTask(executor, lifecycle.waitForExit({identity}, 30s));
        co_await sleepFor(50ms);
        wait.cancel();
        co_return co_await wait.join();
    }(lifecycle, identity), 5s);
    EXPECT_EQ(cancelled, (std::set<RuntimeProcessIdentity>{identity}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    // Once the process is gone, an unreadable table still proves nothing.
    child.process->signal(SIGKILL);
    ASSERT_EQ(child.exitReport.wait_for(5s), std::future_status::ready);
    table->unreadable = true;
    EXPECT_EQ(loop.runUntilComplete(lifecycle.waitForExit({identity}, 60ms)), (std::set<RuntimeProcessIdentity>{identity}));
    table->unreadable = false;
    EXPECT_TRUE(loop.runUntilComplete(lifecycle.waitForExit({identity}, 60ms)).empty());
}

TEST(ProcessTableTest, ParsesCommandNamesWithSpacesAndParentheses) {
    std::string line = "4242 (we ird) (name)) S 17 4242 4343 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10 "
                       "18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    auto stat = ProcessTable::parseStat(line);
    ASSERT_TRUE(stat);
    EXPECT_EQ(*stat, (ProcessStat{4242, 'S', 17, 4242, 987654, 4343}));
    EXPECT_TRUE((ProcessStat{1, 'Z', 0, 0, 0}).hasEnded());

    for (const char* broken : {"", "4242 (x S 17", "4242 (x) S 17 1 1", "abc (x) S 17 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 0 0 0 0 5",
                               "4242 (x) S 17 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 0 0 0 0 -5"}) {
        EXPECT_FALSE(ProcessTable::parseStat(broken)) << broken;
    }
}

namespace {

// A process table given entry by entry.
class ScriptedTable : public ProcessTable {
public:
    std::vector<ProcessStat> entries;

    std::optional<std::vector<ProcessStat>> readAll() const override { return entries; }
    ProcessLookup read(pid_t pid) const override {
        for (const auto& entry : entries) {
            if (entry.processIdentifier == pid) return {ProcessLookup::Kind::found, entry};
        }
        return {ProcessLookup::Kind::gone, {}};
    }
};

std::map<pid_t, std::int64_t> depthsOf(const std::vector<RuntimeOwnedProcess>& processes) {
    std::map<pid_t, std::int64_t> depths;
    for (const auto& process : processes) depths[process.identity.processIdentifier] = process.depth;
    return depths;
}

}  // namespace

TEST(RuntimeProcessLifecycleTest, AnExitingChildOfOursIsCapturedWithItsGroupAndAnEndedGroupOnlyWhileItIsOurs) {
    const pid_t self = ::getpid();
    auto table = std::make_shared<ScriptedTable>();
    LinuxRuntimeProcessLifecycle lifecycle(table);
    // pid, state, parent, group, start ticks
    const ProcessStat exitingRoot{5000, 'Z', self, 5000, 10};
    const ProcessStat stillBelowIt{5001, 'S', 5000, 5000, 11};
    const ProcessStat adoptedOrphan{5002, 'S', self, 5000, 12};
    const ProcessStat leftTheGroup{5003, 'S', 5002, 7000, 13};
    const ProcessStat foreignZombie{6000, 'Z', 4242, 6000, 14};
    const ProcessStat stranger{8000, 'S', 1, 5000, 15};
    const std::map<pid_t, std::int64_t> wholeTree{{5000, 0}, {5001, 1}, {5002, 1}, {5003, 2}};

    table->entries = {exitingRoot, stillBelowIt, adoptedOrphan, leftTheGroup, foreignZombie};
    EXPECT_EQ(depthsOf(lifecycle.captureOwnedProcessTree(5000)), wholeTree);
    EXPECT_EQ(depthsOf(*lifecycle.captureEndedProcessGroup(5000)), wholeTree);
    // Somebody else's zombie is simply gone.
    EXPECT_TRUE(lifecycle.captureOwnedProcessTree(6000).empty());
    EXPECT_EQ(lifecycle.captureEndedProcessGroup(6000), std::vector<RuntimeOwnedProcess>{});

    // The root reaped: its group's members that descend from us are what is left.
    table->entries = {adoptedOrphan, leftTheGroup, stranger};
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    EXPECT_EQ(depthsOf(*lifecycle.captureEndedProcessGroup(5000)), (std::map<pid_t, std::int64_t>{{5002, 1}, {5003, 2}}));
    // A program that is not a subreaper cannot tell its orphans from strangers.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0), 0);
    EXPECT_FALSE(lifecycle.captureEndedProcessGroup(5000));
    ASSERT_TRUE(markAsChildSubreaper());

    // The identifier taken by a live process: the old group is empty (an identifier is not reused
    // while its group has members).
    table->entries = {ProcessStat{5000, 'S', 4242, 5000, 99}};
    EXPECT_EQ(lifecycle.captureEndedProcessGroup(5000), std::vector<RuntimeOwnedProcess>{});
    // Nothing is judged without a table, nor for pids that are never touched.
    EXPECT_FALSE(LinuxRuntimeProcessLifecycle(std::make_shared<CountingTable>()).captureEndedProcessGroup(1));
    auto blind = std::make_shared<CountingTable>();
    blind->unreadable = true;
    EXPECT_FALSE(LinuxRuntimeProcessLifecycle(blind).captureEndedProcessGroup(5000));
}

TEST(RuntimeProcessLifecycleTest, AnEndedMemberStaysWatchedWhileNoParentWillReapIt) {
    const pid_t self = ::getpid();
    CoreLoop loop;
    auto table = std::make_shared<ScriptedTable>();
    LinuxRuntimeProcessLifecycle lifecycle(table);
    // pid, state, parent, group, start ticks
    const ProcessStat root{5100, 'S', self, 5100, 20};
    const ProcessStat endedChild{5101, 'Z', 5100, 5100, 21};
    const auto rootIdentity = LinuxRuntimeProcessLifecycle::identityOf(root);
    const auto childIdentity = LinuxRuntimeProcessLifecycle::identityOf(endedChild);

    // Ended before the capture, below a parent that is stopped with the tree: still a member; so
    // is one below a member left in the group of a root that has been reaped.
    table->entries = {root, endedChild};
    EXPECT_EQ(depthsOf(lifecycle.captureOwnedProcessTree(5100)), (std::map<pid_t, std::int64_t>{{5100, 0}, {5101, 1}}));
    table->entries = {ProcessStat{5102, 'S', self, 5100, 22}, ProcessStat{5103, 'Z', 5102, 5100, 23}};
    EXPECT_EQ(depthsOf(*lifecycle.captureEndedProcessGroup(5100)), (std::map<pid_t, std::int64_t>{{5102, 1}, {5103, 2}}));

    struct Case {
        const char* name;
        std::vector<ProcessStat> entries;
        std::set<RuntimeProcessIdentity> watched;
        bool stillWatched;
    };
    const Case cases[] = {
        {"its parent runs and is being stopped with it", {root, endedChild}, {rootIdentity, childIdentity}, true},
        {"its parent was killed and is exiting", {ProcessStat{5100, 'Z', self, 5100, 20}, endedChild}, {childIdentity}, true},
        {"its parent was reaped between the two readings", {endedChild}, {childIdentity}, true},
        // Its parent will reap it.
        {"its parent runs and is not being stopped", {root, endedChild}, {childIdentity}, false},
        {"another process has its parent's identifier", {ProcessStat{5100, 'S', 4242, 5100, 99}, endedChild}, {rootIdentity, childIdentity}, false},
        {"it was handed to init", {ProcessStat{5101, 'Z', 1, 5100, 21}}, {childIdentity}, false},
    };
    for (const auto& c : cases) {
        table->entries = c.entries;
        auto survivors = loop.runUntilComplete(lifecycle.waitForExit(c.watched, 0s));
        EXPECT_EQ(survivors.count(childIdentity) > 0, c.stillWatched) << c.name;
    }
}

TEST(RuntimeProcessLifecycleIntegrationTest, AStoppedTreeLeavesNoZombieOfAChildThatEndedBelowItsParent) {
    // As the application does: what the tree leaves comes to us.
    ASSERT_TRUE(markAsChildSubreaper());
    CoreLoop loop;
    auto lifecycle = std::make_shared<LinuxRuntimeProcessLifecycle>(std::make_shared<ProcessTable>(), 20ms, &loop.blockingPool());
    struct Case {
        const char* name;
        const char* script;  // $0 is the file that receives the child's pid
        bool endsBeforeTheCapture;
    };
    // The root ignores the polite signal and never reaps its child, which stays a zombie below it
    // until the root is killed and the zombie comes to us.
    const Case cases[] = {
        {"ends on the polite signal while its parent runs", "sleep 30 & echo $! > \"$0\"; trap '' TERM; exec sleep 30", false},
        {"ended before the capture", "sleep 0 & echo $! > \"$0\"; trap '' TERM; exec sleep 30", true},
    };
    for (const auto& c : cases) {
        TestFolder folder;
        const auto pidFile = folder / "child";
        ChildProcessSpec launchSpec;
        launchSpec.executable = "/bin/sh";
        launchSpec.arguments = {"-c", c.script, pidFile.string()};
        launchSpec.environment = {{"PATH", "/usr/bin:/bin"}};
        auto root = launchChild(loop, launchSpec);
        const pid_t rootPid = root.process->processIdentifier();
        ASSERT_TRUE(eventually([&] { return ProcessTable::executablePath(rootPid).value_or("").ends_with("/sleep"); })) << c.name;
        pid_t child = 0;
        ASSERT_TRUE(eventually([&] { return (child = std::atoi(TestFolder::read(pidFile).c_str())) > 0; })) << c.name;
        if (c.endsBeforeTheCapture) {
            ASSERT_TRUE(eventually([&] { return ProcessTable().read(child).stat.state == 'Z'; })) << c.name;
        }

        RuntimeTreeTermination termination{lifecycle, 300ms, 5s, &loop.blockingPool()};
        auto result = loop.runUntilComplete(termination.terminate("runtime", rootPid));
        EXPECT_EQ(result.forcedComponents, std::vector<std::string>{"runtime"}) << c.name;
        EXPECT_TRUE(result.survivingComponents.empty()) << c.name;
        ASSERT_EQ(root.exitReport.wait_for(5s), std::future_status::ready) << c.name;
        // Reaped by the stop's own wait once it was ours, not left as our zombie.
        EXPECT_TRUE(eventually([&] { return ProcessTable().read(child).kind == ProcessLookup::Kind::gone; }, 2s)) << c.name;
    }
}

namespace {

std::set<pid_t> pidsOf(const std::vector<RuntimeOwnedProcess>& processes) {
    std::set<pid_t> pids;
    for (const auto& process : processes) pids.insert(process.identity.processIdentifier);
    return pids;
}

// Two clock ticks after `moment`: a process started then does not share its tick.
RuntimeProcessMoment twoTicksAfter(RuntimeProcessMoment moment) {
    const std::int64_t microseconds = moment.seconds * 1'000'000 + moment.microseconds + 2'000'000 / ProcessTable::clockTicksPerSecond();
    return {microseconds / 1'000'000, static_cast<std::int32_t>(microseconds % 1'000'000)};
}

}  // namespace

TEST(RuntimeProcessLifecycleTest, AReapedRootsGroupIsItsOwnOnlyWhileAMemberOfItsSessionFromItsTimeIsInIt) {
    const pid_t self = ::getpid();
    ASSERT_TRUE(markAsChildSubreaper());
    auto table = std::make_shared<ScriptedTable>();
    LinuxRuntimeProcessLifecycle lifecycle(table);
    // The root 5000 was last known to hold its number at start tick 50.
    const auto knownAt = LinuxRuntimeProcessLifecycle::identityOf(ProcessStat{1, 'S', 1, 1, 50}).startedAt();
    struct Case {
        const char* name;
        std::vector<ProcessStat> entries;  // pid, state, parent, group, start ticks, session
        std::set<pid_t> captured;
    };
    const Case cases[] = {
        {"a member of its session from before is still in the group", {{5002, 'S', self, 5000, 40, 5000}}, {5002}},
        {"a member from before has ended and waits for us; one that started later belongs with it",
         {{5002, 'Z', self, 5000, 40, 5000}, {5003, 'S', self, 5000, 60, 5000}},
         {5002, 5003}},
        {"the root itself is not reaped yet", {{5000, 'Z', self, 5000, 40, 5000}, {5001, 'S', 5000, 5000, 41, 5000}}, {5000, 5001}},
        // The number went to a later process, which called setsid and left its script behind.
        {"every member started later", {{5002, 'S', self, 5000, 60, 5000}, {5003, 'S', 5002, 5000, 61, 5000}}, {}},
        {"the later process that leads the group has ended and is not reaped yet",
         {{5000, 'Z', self, 5000, 60, 5000}, {5001, 'S', self, 5000, 61, 5000}},
         {}},
        {"a member from before is in another session, whose group of that number it joined",
         {{5002, 'S', self, 5000, 40, 4000}, {5003, 'S', self, 5000, 60, 4000}},
         {}},
    };
    for (const auto& c : cases) {
        table->entries = c.entries;
        auto left = lifecycle.captureEndedProcessGroup(5000, knownAt);
        ASSERT_TRUE(left) << c.name;
        EXPECT_EQ(pidsOf(*left), c.captured) << c.name;
    }
}

TEST(RuntimeProcessLifecycleIntegrationTest, AGroupOfAnEndedRootsNumberThatALaterProcessLeadsIsNotTheRoots) {
    // As the application does: what the trees leave comes to us.
    ASSERT_TRUE(markAsChildSubreaper());
    CoreLoop loop;
    TestFolder folder;
    LinuxRuntimeProcessLifecycle lifecycle;
    // A root that ended and left a process in its group, taken as the supervisor takes it: the
    // moment comes right after the root's exit was reported.
    auto root = launchShellReporting(loop, "sleep 30 & echo $! > \"$0\"", folder / "member");
    const pid_t rootPid = root.process->processIdentifier();
    ASSERT_EQ(root.exitReport.wait_for(5s), std::future_status::ready);
    const auto knownAt = lifecycle.now();
    ASSERT_TRUE(knownAt);
    const pid_t member = reportedPid(folder / "member");
    ASSERT_GT(member, 0);
    KilledAtScopeEnd memberKilled(member);
    auto left = lifecycle.captureEndedProcessGroup(rootPid, knownAt);
    ASSERT_TRUE(left);
    EXPECT_EQ(pidsOf(*left), std::set<pid_t>{member});

    // A process started later calls setsid and leaves a script in a group of its own number. Taken
    // for a root known at the earlier moment, that group is not the root's.
    ASSERT_TRUE(eventually([&] { return lifecycle.now() > twoTicksAfter(*knownAt); }));
    auto handOver = startLikeTheUpdateHandOver();
    ASSERT_TRUE(handOver);
    KilledAtScopeEnd scriptKilled(handOver->script);
    ::waitpid(handOver->middle, nullptr, 0);
    ASSERT_GT(handOver->script, 0);
    ASSERT_TRUE(eventually([&] { return ProcessTable().read(handOver->script).stat.parentProcessIdentifier == ::getpid(); }));
    auto earlier = lifecycle.captureEndedProcessGroup(handOver->middle, knownAt);
    ASSERT_TRUE(earlier);
    EXPECT_EQ(pidsOf(*earlier), std::set<pid_t>{});
    // Known at a moment after it started, the same group is found.
    auto later = lifecycle.captureEndedProcessGroup(handOver->middle, lifecycle.now());
    ASSERT_TRUE(later);
    EXPECT_EQ(pidsOf(*later), std::set<pid_t>{handOver->script});

    for (pid_t leftover : {member, handOver->script}) {
        ::kill(leftover, SIGKILL);
        ::waitpid(leftover, nullptr, 0);
    }
}
