/*
 * Checks that RuntimeControlStore orders start, stop and refresh requests against a
 * ScriptedRuntime, so that a newer request cancels older queued ones and only the requests that
 * survive reach the runtime. Each test fixes the interleaving by holding the scripted runtime at a
 * Latch or CancellableGate, then drives the main loop with runMainUntil or turnMain until the
 * tasks end. outcomeOf sorts each finished task into value, cancellation or other failure. The
 * expectations then compare the runtime's call log and the store's recorded state.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "MainLoopSupport.h"
#include "ScriptedRuntime.h"
#include "Stores/RuntimeControlStore.h"

using namespace stagora;
using namespace stagora::testing;

namespace {

// The four ways a task can stand when it is checked; pending means it has not ended yet.
enum class Outcome { pending, value, cancelled, failed };

// A done task with no stored failure ended with a value; otherwise the failure decides between
// cancellation and anything else.
template <class T>
Outcome outcomeOf(const MainTask<T>& task) {
    if (!task.done()) return Outcome::pending;
    if (!task.failure()) return Outcome::value;
    // An exception_ptr can only be inspected by rethrowing it; CancellationError is caught first,
    // so it is never counted as failed.
    try {
        std::rethrow_exception(task.failure());
    } catch (const CancellationError&) {
        return Outcome::cancelled;
    } catch (...) {
        return Outcome::failed;
    }
}

// The runtime member is declared before the store, so it already exists when the store is built
// from it, and the test can read its call log afterwards.
struct RuntimeControlStoreTest : ::testing::Test {
    std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>();
    RuntimeControlStore store{runtime};
};

}  // namespace

// The stop is asked for before the main loop ever turns, so the start never gets its turn: it ends
// cancelled, and the runtime sees only the stop.
TEST_F(RuntimeControlStoreTest, AStartOvertakenBeforeItsTurnNeverTouchesTheRuntime) {
    auto start = store.start();
    auto stop = store.stop();
    ASSERT_TRUE(runMainUntil([&] { return start.done() && stop.done(); }));
    EXPECT_EQ(outcomeOf(start), Outcome::cancelled);
    EXPECT_EQ(stop.result(), RuntimeState::stopped());
    EXPECT_EQ(runtime->calls, (std::vector<std::string>{"stop:explicit_stop"}));
}

// holdStart parks the runtime's start after it has logged "start". The stop queued behind it makes
// no runtime call until the latch opens. After that, the log shows the state being read between
// the start and the stop, and the overtaken start ends cancelled.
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

// While a start waits at the runtime (for a server that is not ready yet), only a stop makes it
// give up: the stop is not kept waiting for it. A caller that gives up, or a newer start, leaves
// the runtime's start to run to its end.
TEST_F(RuntimeControlStoreTest, OnlyAStopCutsShortAStartThatIsStillAtTheRuntime) {
    enum class Comes { stop, callerGivesUp, anotherStart };
    struct Case {
        const char* name;
        Comes comes;
        bool gaveUp;
        std::vector<std::string> calls;
        RuntimeState state;
    };
    // In the stop case the runtime's start logs "start:gave-up" before the state read and the
    // stop; in the other two cases the start finishes and leaves running(4242).
    const std::vector<Case> cases{
        {"a stop", Comes::stop, true, {"start", "start:gave-up", "state", "stop:explicit_stop"}, RuntimeState::stopped()},
        // Still the newest request, the start records what the runtime reached.
        {"its caller gives up", Comes::callerGivesUp, false, {"start", "state"}, RuntimeState::running(4242)},
        {"another start", Comes::anotherStart, false, {"start", "state", "start"}, RuntimeState::running(4242)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own runtime and store, so call logs and states do not carry over
        // between cases; the fixture's pair is unused here.
        auto runtime = std::make_shared<ScriptedRuntime>();
        RuntimeControlStore controls{runtime};
        // The gate holds the runtime's start until ready.open() is called or the waiting task is
        // cancelled.
        CancellableGate ready;
        runtime->readiness = &ready;
        // The caller wraps start() in a coroutine of its own, so that cancelling caller plays a
        // caller giving up on its await.
        auto caller = [](RuntimeControlStore& controls) -> MainTask<RuntimeState> {
            MainTask<RuntimeState> starting = controls.start();
            RuntimeState state = co_await starting;
            co_return state;
        }(controls);
        // Waiting for isStartingRuntime makes the interruption arrive while the start is at the
        // runtime, not while it is still queued.
        ASSERT_TRUE(runMainUntil([&] { return controls.isStartingRuntime(); }));
        MainTask<RuntimeState> stop;
        MainTask<RuntimeState> second;
        switch (c.comes) {
            case Comes::stop: stop = controls.stop(); break;
            case Comes::callerGivesUp: caller.cancel(); break;
            case Comes::anotherStart: second = controls.start(); break;
        }
        if (c.gaveUp) {
            // Nothing opens the gate: the start ends because it was asked to.
            ASSERT_TRUE(runMainUntil([&] { return caller.done() && stop.done(); }));
            EXPECT_EQ(stop.result(), RuntimeState::stopped());
        } else {
            // One turn lets the cancellation or the second start act; the first start must still
            // be at the runtime afterwards, unfinished.
            turnMain();
            EXPECT_FALSE(caller.done());
            EXPECT_TRUE(controls.isStartingRuntime());
            ready.open();
            // second is only made in the anotherStart case; elsewhere it is not valid, so only the
            // caller is waited for.
            ASSERT_TRUE(runMainUntil([&] { return caller.done() && (!second.valid() || second.done()); }));
        }
        // Overtaken or given up, the caller hears the cancellation either way.
        EXPECT_EQ(outcomeOf(caller), Outcome::cancelled);
        EXPECT_FALSE(controls.isStartingRuntime());
        EXPECT_EQ(runtime->calls, c.calls);
        EXPECT_EQ(controls.state(), c.state);
    }
}

// The first stop is held at the runtime while start, stop and start queue behind it. When it ends,
// start1 is cancelled, the middle stop ends with a value without calling the runtime, and only
// start2 reaches it.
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

// Both stops are asked for in one turn after a finished start. The overtaken first stop returns
// the stored running(4242) without a runtime call, and only the second stops the runtime.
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

// The scripted runtime sets failed("did not come up") before it throws; the store keeps that
// state, and result() rethrows the StartFailure.
TEST_F(RuntimeControlStoreTest, AFailedStartRethrowsAndKeepsTheRuntimesOwnState) {
    runtime->failStart = true;
    auto start = store.start();
    ASSERT_TRUE(runMainUntil([&] { return start.done(); }));
    EXPECT_EQ(outcomeOf(start), Outcome::failed);
    EXPECT_THROW(start.result(), StartFailure);
    EXPECT_EQ(store.state(), RuntimeState::failed("did not come up"));
}

// The caller yields once before asking to start, so cancel() reaches it while it sits at
// YieldToMain. Its start request is still made and waits behind the held stop, then ends cancelled
// with no runtime call.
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

// Beginning at the largest uint64_t, the single start moves the revision to 0: max + 1 wraps under
// unsigned arithmetic, and the start still returns its state.
TEST_F(RuntimeControlStoreTest, RevisionWrapsAroundWithoutFault) {
    store.setRevisionForTesting(std::numeric_limits<std::uint64_t>::max());
    auto start = store.start();
    ASSERT_TRUE(runMainUntil([&] { return start.done(); }));
    EXPECT_EQ(store.revision(), 0u);
    EXPECT_EQ(start.result(), RuntimeState::running(4242));
}

// refreshState finishes while the stop is still held at the runtime, so it does not wait in the
// request queue, and its running(7) becomes the store's state. The latch is opened at the end so
// that the held stop finishes before the test does.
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
