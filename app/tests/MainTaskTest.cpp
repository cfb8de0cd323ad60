#include <gtest/gtest.h>

#include <chrono>
#include <coroutine>
#include <stdexcept>
#include <vector>

#include <glib.h>

#include "Stores/MainTask.h"

using namespace stagora;

namespace {

// Holds the main tasks suspended on it until the test lets them go.
struct Hold {
    std::vector<std::coroutine_handle<>> waiting;
    auto operator co_await() {
        struct Awaiter {
            Hold& hold;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> handle) { hold.waiting.push_back(handle); }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }
    void release() {
        auto handles = std::move(waiting);
        for (auto handle : handles) handle.resume();
    }
};

bool turnMainUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

MainTask<void> heldWork(Hold& hold, bool fails) {
    co_await hold;
    if (fails) throw std::runtime_error("the work failed");
}

MainTask<void> waitForEnd(MainTask<void> awaited, int& ended) {
    co_await TaskEnd{awaited};
    ++ended;
}

}  // namespace

// Each waiter holds the awaited task only while it waits: whoever else holds the task can still
// read it once every waiter went on, whether it returned or failed, and whether a waiter came
// before or after its end.
TEST(MainTaskTest, WaitersOfATasksEndAllGoOnAndLeaveTheTaskToItsOtherHolders) {
    for (const bool fails : {false, true}) {
        Hold hold;
        MainTask<void> work = heldWork(hold, fails);
        int ended = 0;
        std::vector<MainTask<void>> waiters;
        for (int index = 0; index < 3; ++index) waiters.push_back(waitForEnd(work, ended));
        EXPECT_EQ(ended, 0);
        hold.release();
        ASSERT_TRUE(turnMainUntil([&] { return ended == 3; })) << fails;
        waiters.push_back(waitForEnd(work, ended));
        EXPECT_EQ(ended, 4) << fails;
        waiters.clear();

        ASSERT_TRUE(work.done()) << fails;
        EXPECT_EQ(work.failure() != nullptr, fails);
        bool told = false;
        work.whenDone([&] { told = true; });
        EXPECT_TRUE(told) << fails;
    }
}
