#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "Platform/CoreLoop.h"

using namespace stagora;

// Blocking work that owns heap state must be moved to the pool and destroyed exactly once;
// a compiler that destroys a capture twice shows here as a double free or a wrong count.
TEST(CoreLoopBlockingWorkTest, WorkOwningStateIsDestroyedOnce) {
    CoreLoop loop(2);
    auto shared = std::make_shared<std::string>(100, 'x');
    std::weak_ptr<std::string> watch = shared;
    auto body = [&]() -> asio::awaitable<std::size_t> {
        std::size_t total = 0;
        for (int i = 0; i < 3; ++i) {
            auto work = [owned = std::string(64, 'y'), shared](const std::atomic<bool>&) {
                return owned.size() + shared->size();
            };
            total += co_await runBlocking(loop.blockingPool(), std::move(work));
        }
        co_return total;
    };
    EXPECT_EQ(loop.runUntilComplete(body()), 3u * 164u);
    // The pool thread lets go of the work just after it has handed the result back.
    shared.reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(watch.expired());
}
