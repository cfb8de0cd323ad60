/*
 * Drives RefreshScheduler on a one-thread CoreLoop with injected reachability and sleep callbacks
 * that write into a shared Record, and reads that Record back to count sleeps, reachability checks
 * and runs. Every touch of the scheduler or the Record goes through onLoop, so the test thread and
 * the loop never work on them at the same time. fakeSleep yields instead of waiting, so hour-long
 * intervals pass in loop turns, and its failure counter lets a test end the scheduler's loop after
 * a chosen number of sleeps.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "Platform/CoreLoop.h"
#include "ProcessTestSupport.h"
#include "Updates/RefreshScheduler.h"

using namespace stagora;
using namespace std::chrono_literals;

namespace {

// Wraps a plain function as a coroutine that runUntilComplete can run on the loop.
asio::awaitable<void> callOnLoop(std::function<void()> body) {
    body();
    co_return;
}

// Runs `body` on the loop, where the scheduler lives, and waits for it.
void onLoop(CoreLoop& loop, std::function<void()> body) { loop.runUntilComplete(callOnLoop(std::move(body))); }

// Everything the injected callbacks see; touched only on the loop.
struct Record {
    std::vector<double> sleeps;
    int reachabilityChecks = 0;
    int runs = 0;
    int finishedRuns = 0;
    bool reachable = true;
    // Calls after which the sleep throws; -1 never.
    int sleepsBeforeFailure = -1;
};

// Yields to the loop instead of waiting, so the scheduler's loop spins at loop speed and leaves
// room for the test's own calls.
asio::awaitable<void> fakeSleep(std::shared_ptr<Record> record, double seconds) {
    // The seconds are recorded before the failure check, so the failing call is counted too: with
    // sleepsBeforeFailure 5, calls one to five return and the sixth throws, leaving sleeps.size()
    // at 6.
    record->sleeps.push_back(seconds);
    if (record->sleepsBeforeFailure >= 0 && static_cast<int>(record->sleeps.size()) > record->sleepsBeforeFailure) {
        throw std::runtime_error("sleep failed");
    }
    // Posting to the coroutine's own executor suspends it for one loop turn, so queued test calls
    // get to run between scheduler steps.
    Executor executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
}

// runs counts starts and finishedRuns counts completions, so a test can tell a run still in
// progress from one that ended; a positive duration keeps the run going across real time.
asio::awaitable<void> countRun(std::shared_ptr<Record> record, std::chrono::milliseconds duration) {
    ++record->runs;
    if (duration > 0ms) co_await sleepFor(duration);
    ++record->finishedRuns;
}

RefreshScheduler::Action counting(const std::shared_ptr<Record>& record, std::chrono::milliseconds duration = 0ms) {
    return [record, duration] { return countRun(record, duration); };
}

class RefreshSchedulerTest : public ::testing::Test {
protected:
    // The scheduler gets this Record's callbacks but not its action, which start supplies, so one
    // test can pass an action bound to a different Record. The tests expect the first sleep to be
    // 60 and each later one 3600.
    std::unique_ptr<RefreshScheduler> makeScheduler(const std::shared_ptr<Record>& record) {
        return std::make_unique<RefreshScheduler>(
            loop.executor(), 60, 3600,
            [record] {
                ++record->reachabilityChecks;
                return record->reachable;
            },
            [record](double seconds) { return fakeSleep(record, seconds); });
    }

    template <class T>
    T read(std::function<T()> value) {
        // result is default-constructed before the loop fills it in, so T needs a default
        // constructor.
        T result{};
        onLoop(loop, [&] { result = value(); });
        return result;
    }

    // Lets the loop turn a number of times, so that anything still scheduled gets its chance.
    void letTheLoopTurn() {
        for (int turn = 0; turn < 50; ++turn) onLoop(loop, [] {});
    }

    CoreLoop loop{1};
};

}  // namespace

TEST_F(RefreshSchedulerTest, DefaultsAreHalfAMinuteAndADay) {
    EXPECT_EQ(RefreshScheduler::defaultInitialDelay, 30);
    EXPECT_EQ(RefreshScheduler::defaultInterval, 86'400);
}

TEST_F(RefreshSchedulerTest, OfflineNeverRunsAndAsksOncePerInterval) {
    auto record = std::make_shared<Record>();
    record->reachable = false;
    // With five sleeps allowed, the trace is sleep 60, check, sleep 3600, check and so on, until
    // the sixth sleep throws after the fifth check and ends the scheduler's loop.
    record->sleepsBeforeFailure = 5;
    auto scheduler = makeScheduler(record);
    onLoop(loop, [&] { scheduler->start(counting(record)); });
    ASSERT_TRUE(stagora::testing::eventually([&] { return read<std::size_t>([&] { return record->sleeps.size(); }) == 6; }));
    letTheLoopTurn();
    onLoop(loop, [&] {
        EXPECT_EQ(record->runs, 0);
        EXPECT_EQ(record->sleeps, (std::vector<double>{60, 3600, 3600, 3600, 3600, 3600}));
        EXPECT_EQ(record->reachabilityChecks, 5);
        // The loop ended by itself; the handle stays until stop.
        EXPECT_TRUE(scheduler->isRunning());
        scheduler->stop();
        EXPECT_FALSE(scheduler->isRunning());
    });
}

TEST_F(RefreshSchedulerTest, OnlineRunsUntilStoppedAndNeverAfter) {
    auto record = std::make_shared<Record>();
    auto scheduler = makeScheduler(record);
    onLoop(loop, [&] {
        EXPECT_FALSE(scheduler->isRunning());
        scheduler->start(counting(record));
        EXPECT_TRUE(scheduler->isRunning());
    });
    ASSERT_TRUE(stagora::testing::eventually([&] { return read<int>([&] { return record->runs; }) >= 3; }));
    int runsAtStop = 0;
    onLoop(loop, [&] {
        scheduler->stop();
        runsAtStop = record->runs;
        EXPECT_FALSE(scheduler->isRunning());
    });
    letTheLoopTurn();
    EXPECT_EQ(read<int>([&] { return record->runs; }), runsAtStop);
    onLoop(loop, [&] {
        // One sleep before the first run, one after each run.
        EXPECT_EQ(record->sleeps.front(), 60);
        EXPECT_GE(record->sleeps.size(), static_cast<std::size_t>(runsAtStop));
    });
}

TEST_F(RefreshSchedulerTest, StoppingDuringARunLetsTheRunFinish) {
    auto record = std::make_shared<Record>();
    auto scheduler = makeScheduler(record);
    // The 30 ms run keeps the first run in progress, so the stop below arrives while it is still
    // running.
    onLoop(loop, [&] { scheduler->start(counting(record, 30ms)); });
    ASSERT_TRUE(stagora::testing::eventually([&] { return read<int>([&] { return record->runs; }) == 1; }));
    onLoop(loop, [&] { scheduler->stop(); });
    ASSERT_TRUE(stagora::testing::eventually([&] { return read<int>([&] { return record->finishedRuns; }) == 1; }));
    letTheLoopTurn();
    EXPECT_EQ(read<int>([&] { return record->runs; }), 1);
}

TEST_F(RefreshSchedulerTest, StartingAgainLeavesOneLoop) {
    auto first = std::make_shared<Record>();
    auto second = std::make_shared<Record>();
    // The scheduler's callbacks write to second, so every reachability check and sleep is counted
    // there, whichever action is current.
    auto scheduler = makeScheduler(second);
    onLoop(loop, [&] {
        // first is replaced before the loop gets a turn, so the test expects it never to run.
        scheduler->start(counting(first));
        scheduler->start(counting(second));
    });
    ASSERT_TRUE(stagora::testing::eventually([&] { return read<int>([&] { return second->runs; }) >= 3; }));
    onLoop(loop, [&] { scheduler->stop(); });
    letTheLoopTurn();
    const int secondRuns = read<int>([&] { return second->runs; });
    letTheLoopTurn();
    onLoop(loop, [&] {
        EXPECT_EQ(first->runs, 0);
        EXPECT_EQ(second->runs, secondRuns);
        // One loop asks once per run: two loops sharing the callbacks would ask twice as often.
        EXPECT_EQ(second->reachabilityChecks, second->runs);
    });
}

TEST_F(RefreshSchedulerTest, AFailingSleepEndsTheLoopBeforeAnyRun) {
    auto record = std::make_shared<Record>();
    // Zero allowed sleeps makes the very first sleep throw, before any reachability check.
    record->sleepsBeforeFailure = 0;
    auto scheduler = makeScheduler(record);
    onLoop(loop, [&] { scheduler->start(counting(record)); });
    letTheLoopTurn();
    onLoop(loop, [&] {
        EXPECT_EQ(record->sleeps, std::vector<double>{60});
        EXPECT_EQ(record->reachabilityChecks, 0);
        EXPECT_EQ(record->runs, 0);
        EXPECT_TRUE(scheduler->isRunning());
        scheduler->stop();
        EXPECT_FALSE(scheduler->isRunning());
    });
}

asio::awaitable<bool> defaultSleepReturns(double seconds) {
    co_await RefreshScheduler::defaultSleep(seconds);
    co_return true;
}

TEST_F(RefreshSchedulerTest, TheDefaultSleepTreatsNegativeAsZeroAndEndsWhenCancelled) {
    // Negative, zero and NaN each have to finish within the two-second limit passed to
    // runUntilComplete.
    for (double seconds : {-5.0, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_TRUE(loop.runUntilComplete(defaultSleepReturns(seconds), 2s)) << seconds;
    }
    Task<bool> waiting;
    // An hour-long sleep is spawned on the loop and then cancelled; joining it has to throw
    // CancellationError instead of waiting out the hour.
    onLoop(loop, [&] { waiting = spawnTask(loop.executor(), defaultSleepReturns(3600)); });
    waiting.cancel();
    EXPECT_THROW(loop.runUntilComplete(waiting.join(), 5s), CancellationError);
}
