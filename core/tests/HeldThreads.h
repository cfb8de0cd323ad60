#pragma once

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace stagora::testing {

// Occupies `count` threads of an executor (the core loop's one thread, or every thread of its
// blocking pool) until the test lets them go, one at a time or all at once; what is posted
// meanwhile waits in order behind them. Everything is let go when it goes.
class HeldThreads {
public:
    template <class Executor>
    HeldThreads(Executor executor, int count) {
        for (int i = 0; i < count; ++i) {
            asio::post(executor, [this] {
                std::unique_lock lock(mutex_);
                ++holding_;
                changed_.notify_all();
                changed_.wait(lock, [this] { return letGo_ > 0; });
                --letGo_;
                --holding_;
                changed_.notify_all();
            });
        }
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return holding_ == count; });
        held_ = holding_ == count;
    }
    ~HeldThreads() {
        std::unique_lock lock(mutex_);
        letGo_ += 1 << 20;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return holding_ == 0; });
    }
    HeldThreads(const HeldThreads&) = delete;
    HeldThreads& operator=(const HeldThreads&) = delete;

    // Whether every thread was taken.
    bool held() const { return held_; }
    // Lets one thread go on to the work queued behind it.
    void letOneGo() {
        std::lock_guard lock(mutex_);
        ++letGo_;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int holding_ = 0;
    int letGo_ = 0;
    bool held_ = false;
};

}  // namespace stagora::testing
