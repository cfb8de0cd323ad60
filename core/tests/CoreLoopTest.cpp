/*
 * Tests CoreLoop's task helpers. runBlocking runs on a pool thread, resumes on the loop thread and
 * rethrows the work's exception. Cancelling a task ends its sleep or its blocking work with
 * CancellationError. Several joiners share one result, and cancelling one joiner affects only that
 * joiner. runUntilComplete gives up past its time limit. Ticker stands in for an owner whose
 * background task must end once the owner is gone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/CoreLoop.h"

using namespace stagora;
using namespace std::chrono_literals;

namespace {

// An actor-like owner whose background task re-locks it after every sleep and which cancels
// the task when it goes away.
class Ticker : public std::enable_shared_from_this<Ticker> {
public:
    explicit Ticker(Executor executor) : executor_(std::move(executor)) {}
    // Cancelling here ends the loop in run even if it is sleeping at that moment.
    ~Ticker() { task_.cancel(); }

    // weak_from_this needs the Ticker to be owned by a shared_ptr before start is called. The
    // coroutine holds only a weak pointer, so it never keeps its owner alive.
    void start() { task_ = spawnTask(executor_, run(weak_from_this())); }
    Task<int> task() const { return task_; }
    std::atomic<int> ticks{0};

private:
    static asio::awaitable<int> run(std::weak_ptr<Ticker> weak) {
        for (;;) {
            co_await sleepFor(5ms);
            // The owner is re-locked after each sleep and dropped at the end of the iteration, so
            // it can go away between ticks. If it is already gone, lockOrCancel ends the task.
            auto self = lockOrCancel(weak);
            self->ticks++;
        }
    }
    Executor executor_;
    Task<int> task_;
};

}  // namespace

TEST(CoreLoopTest, BlockingWorkRunsOffTheLoopAndResumesOnIt) {
    CoreLoop loop;
    auto [workThread, resumedOnLoop] = loop.runUntilComplete([](CoreLoop& loop) -> asio::awaitable<std::pair<std::thread::id, bool>> {
        auto id = co_await runBlocking(loop.blockingPool(), [](const std::atomic<bool>&) { return std::this_thread::get_id(); });
        co_return std::pair{id, loop.isLoopThread()};
    }(loop));
    EXPECT_TRUE(resumedOnLoop);
    EXPECT_NE(workThread, std::this_thread::get_id());

    // The exception thrown on the pool thread reaches the caller of runUntilComplete with its own
    // type.
    EXPECT_THROW(loop.runUntilComplete([](CoreLoop& loop) -> asio::awaitable<void> {
                     co_await runBlocking(loop.blockingPool(), [](const std::atomic<bool>&) -> int { throw std::out_of_range("x"); });
                 }(loop)),
                 std::out_of_range);
}

TEST(CoreLoopTest, CancellingATaskEndsItsSleepAndItsBlockingWorkWithCancellationError) {
    CoreLoop loop;
    auto outcome = loop.runUntilComplete([](CoreLoop& loop) -> asio::awaitable<std::pair<bool, bool>> {
        auto executor = co_await asio::this_coro::executor;
        auto sleeper = spawnTask(executor, sleepFor(10s));
        auto worker = spawnTask(executor, runBlocking(loop.blockingPool(), [](const std::atomic<bool>& stop) {
            while (!stop.load()) std::this_thread::sleep_for(1ms);
            return 7;
        }));
        co_await sleepFor(10ms);
        sleeper.cancel();
        worker.cancel();
        bool sleeperCancelled = false, workerCancelled = false;
        try {
            co_await sleeper.join();
        } catch (const CancellationError&) {
            sleeperCancelled = true;
        }
        try {
            co_await worker.join();
        } catch (const CancellationError&) {
            workerCancelled = true;
        }
        co_return std::pair{sleeperCancelled, workerCancelled};
    }(loop), 5s);
    EXPECT_TRUE(outcome.first);
    EXPECT_TRUE(outcome.second);
}

TEST(CoreLoopTest, ManyJoinersGetOneResultAndAJoinerCanGiveUpAlone) {
    CoreLoop loop;
    auto values = loop.runUntilComplete([]() -> asio::awaitable<std::vector<int>> {
        auto executor = co_await asio::this_coro::executor;
        auto producer = spawnTask(executor, []() -> asio::awaitable<int> {
            co_await sleepFor(20ms);
            co_return 42;
        }());
        auto first = spawnTask(executor, producer.join());
        auto impatient = spawnTask(executor, producer.join());
        // The impatient joiner is cancelled before it runs, but only its own join fails: the
        // producer still delivers 42 to first and to the direct join.
        impatient.cancel();
        std::vector<int> values;
        values.push_back(co_await first.join());
        values.push_back(co_await producer.join());
        try {
            co_await impatient.join();
            // If the cancelled join returned a value, -1 would make the final comparison fail.
            values.push_back(-1);
        } catch (const CancellationError&) {
        }
        co_return values;
    }(), 5s);
    EXPECT_EQ(values, (std::vector<int>{42, 42}));
}

TEST(CoreLoopTest, ATaskEndsWhenItsOwnerIsGone) {
    CoreLoop loop;
    auto ticker = std::make_shared<Ticker>(loop.executor());
    Task<int> task;
    loop.runUntilComplete([](std::shared_ptr<Ticker> ticker, Task<int>& task) -> asio::awaitable<void> {
        ticker->start();
        task = ticker->task();
        co_await sleepFor(20ms);
    }(ticker, task));
    EXPECT_GT(ticker->ticks.load(), 0);
    // The last reference is dropped on the loop thread. ~Ticker then cancels the task, so joining
    // the copied handle throws CancellationError.
    asio::post(loop.executor(), [owner = std::move(ticker)]() mutable { owner.reset(); });
    EXPECT_THROW(loop.runUntilComplete(task.join(), 2s), CancellationError);
}

TEST(CoreLoopTest, RunUntilCompleteCancelsWorkPastItsLimit) {
    CoreLoop loop;
    auto started = std::chrono::steady_clock::now();
    // The 30s sleep must be cancelled at the 50ms limit, not awaited, which the elapsed-time check
    // confirms.
    EXPECT_THROW(loop.runUntilComplete(sleepFor(30s), 50ms), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}
