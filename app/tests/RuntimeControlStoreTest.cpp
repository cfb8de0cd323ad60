#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "MainLoopSupport.h"
#include "ScriptedRuntime.h"
#include "Stores/RuntimeControlStore.h"

using namespace stagora;
using namespace stagora::testing;

namespace {

enum class Outcome { pending, value, cancelled, failed };

template <class T>
Outcome outcomeOf(const MainTask<T>& task) {
    if (!task.done()) return Outcome::pending;
    if (!task.failure()) return Outcome::value;
    try {
        std::rethrow_exception(task.failure());
    } catch (const CancellationError&) {
        return Outcome::cancelled;
    } catch (...) {
        return Outcome::failed;
    }
}

struct RuntimeControlStoreTest : ::testing::Test {
    std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>();
    RuntimeControlStore store{runtime};
};

}  // namespace

TEST_F(RuntimeControlStoreTest, AStartOvertakenBeforeItsTurnNeverTouchesTheRuntime) {
    auto start = store.start();
    auto stop = store.stop();
    ASSERT_TRUE(runMainUntil([&] { return start.done() && stop.done(); }));
    EXPECT_EQ(outcomeOf(start), Outcome::cancelled);
    EXPECT_EQ(stop.result(), RuntimeState::stopped());
    EXPECT_EQ(runtime->calls, (std::vector<std::string>{"stop:explicit_stop"}));
}

TEST_F(RuntimeControlStoreTest, AStopDuringAStartWaitsAndTheStartsResultIsDropped) {
    Latch startHeld;
    runtime->holdStart = &startHeld;
    auto start = store.start();
    ASSERT_TRUE(runMainUntil([&] { return runtime->calls.size() == 1; }));
    auto stop = store.stop();
    turnMain();
    EXPECT_EQ(runtime->calls, (std::vector<std::string>{"start"}));  // the stop queues
    startHeld.open();
    ASSERT_TRUE(runMainUntil([&] { return start.done() && stop.done(); }));
    EXPECT_EQ(outcomeOf(start), Outcome::cancelled);
    EXPECT_EQ(runtime->calls, (std::vector<std::string>{"start", "state", "stop:explicit_stop"}));
    EXPECT_EQ(store.state(), RuntimeState::stopped());
}

TEST_F(RuntimeControlStoreTest, QueuedStartStopStartOnlyTheLastStartReachesTheRuntime) {
    Latch stopHeld;
    runtime->holdStop = &stopHeld;
    auto first = store.stop();
    ASSERT_TRUE(runMainUntil([&] { return runtime->calls.size() == 1; }));
    auto start1 = store.start();
    auto stop = store.stop();
    auto start2 = store.start();
    stopHeld.open();
    ASSERT_TRUE(runMainUntil([&] { return first.done() && start1.done() && stop.done() && start2.done(); }));
    EXPECT_EQ(outcomeOf(start1), Outcome::cancelled);
    EXPECT_EQ(outcomeOf(stop), Outcome::value);
    EXPECT_EQ(outcomeOf(start2), Outcome::value);
    EXPECT_EQ(runtime->calls, (std::vector<std::string>{"stop:explicit_stop", "start"}));
    EXPECT_EQ(store.state(), RuntimeState::running(4242));
    // The overtaken first stop returns what was stored when it ended, not its own result.
    EXPECT_EQ(first.result(), RuntimeState::stopped());
}

TEST_F(RuntimeControlStoreTest, TwoStopsTheFirstReturnsTheStoredStateTheSecondStops) {
    auto started = store.start();
    ASSERT_TRUE(runMainUntil([&] { return started.done(); }));
    auto first = store.stop();
    auto second = store.stop();
    ASSERT_TRUE(runMainUntil([&] { return first.done() && second.done(); }));
    EXPECT_EQ(first.result(), RuntimeState::running(4242));
    EXPECT_EQ(second.result(), RuntimeState::stopped());
    EXPECT_EQ(runtime->calls, (std::vector<std::string>{"start", "stop:explicit_stop"}));
}

TEST_F(RuntimeControlStoreTest, AFailedStartRethrowsAndKeepsTheRuntimesOwnState) {
    runtime->failStart = true;
    auto start = store.start();
    ASSERT_TRUE(runMainUntil([&] { return start.done(); }));
    EXPECT_EQ(outcomeOf(start), Outcome::failed);
    EXPECT_THROW(start.result(), StartFailure);
    EXPECT_EQ(store.state(), RuntimeState::failed("did not come up"));
}

TEST_F(RuntimeControlStoreTest, AnAlreadyCancelledCallerWaitsItsTurnThenEndsWithoutTheRuntime) {
    Latch stopHeld;
    runtime->holdStop = &stopHeld;
    auto first = store.stop();
    ASSERT_TRUE(runMainUntil([&] { return runtime->calls.size() == 1; }));
    auto caller = [](RuntimeControlStore& controls) -> MainTask<RuntimeState> {
        co_await YieldToMain{};
        MainTask<RuntimeState> starting = controls.start();
        RuntimeState state = co_await starting;
        co_return state;
    }(store);
    caller.cancel();
    turnMain();
    EXPECT_FALSE(caller.done());  // still waiting for its turn
    stopHeld.open();
    ASSERT_TRUE(runMainUntil([&] { return first.done() && caller.done(); }));
    EXPECT_EQ(outcomeOf(caller), Outcome::cancelled);
    EXPECT_EQ(runtime->calls, (std::vector<std::string>{"stop:explicit_stop"}));
}

TEST_F(RuntimeControlStoreTest, RevisionWrapsAroundWithoutFault) {
    store.setRevisionForTesting(std::numeric_limits<std::uint64_t>::max());
    auto start = store.start();
    ASSERT_TRUE(runMainUntil([&] { return start.done(); }));
    EXPECT_EQ(store.revision(), 0u);
    EXPECT_EQ(start.result(), RuntimeState::running(4242));
}

TEST_F(RuntimeControlStoreTest, RefreshStateRecordsTheRuntimesStateWithoutQueueing) {
    Latch stopHeld;
    runtime->holdStop = &stopHeld;
    runtime->current = RuntimeState::running(7);
    auto stop = store.stop();
    auto refresh = store.refreshState();
    ASSERT_TRUE(runMainUntil([&] { return refresh.done(); }));
    EXPECT_FALSE(stop.done());
    EXPECT_EQ(refresh.result(), RuntimeState::running(7));
    EXPECT_EQ(store.state(), RuntimeState::running(7));
    stopHeld.open();
    ASSERT_TRUE(runMainUntil([&] { return stop.done(); }));
}
