#pragma once

// Stand-ins for the start-up coordinator's collaborators: runtime controls that record every
// call, and a poll sleep that waits until the test lets one poll happen.

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreLoop.h"
#include "Reaper/ReaperActionRuntimeControlling.h"

namespace stagora::testing {

// Runtime controls that record "start", "stop" and "stop:<reason>" in call order. Used on the loop.
class RecordingRuntime final : public ReaperActionRuntimeControlling {
public:
    std::vector<std::string> calls;
    int stopsUnderCancellation = 0;
    // What start() does after recording the call; running(4242) when empty.
    std::function<asio::awaitable<RuntimeState>()> onStart;

    asio::awaitable<RuntimeState> start() override {
        calls.push_back("start");
        if (!onStart) co_return RuntimeState::running(4242);
        RuntimeState reached = co_await onStart();
        co_return reached;
    }
    asio::awaitable<RuntimeState> stop() override {
        calls.push_back("stop");
        co_return RuntimeState::stopped();
    }
    asio::awaitable<RuntimeState> stop(std::string reason) override {
        calls.push_back("stop:" + reason);
        // A stop awaited by a cancelled task would be cut short in real runtime controls.
        const bool cancelled = co_await isCancelled();
        if (cancelled) ++stopsUnderCancellation;
        co_return RuntimeState::stopped();
    }
    std::size_t count(const std::string& call) const { return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call)); }
};

// A poll sleep that never ends by itself: `release()` ends every pending wait as if the interval
// had passed; cancelling the waiting task ends it with CancellationError, as the real sleep does.
class ManualSleep {
public:
    using Duration = std::chrono::steady_clock::duration;

    std::atomic<int> started{0};
    std::vector<Duration> intervals;

    std::function<asio::awaitable<void>(Duration)> function() {
        return [this](Duration interval) { return wait(this, interval); };
    }
    // On the loop: lets every pending wait end.
    void release() {
        auto pending = std::move(pending_);
        pending_.clear();
        for (auto& timer : pending) timer->cancel();
    }
    std::size_t pending() const { return pending_.size(); }

private:
    static asio::awaitable<void> wait(ManualSleep* self, Duration interval) {
        auto executor = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        self->intervals.push_back(interval);
        self->pending_.push_back(timer);
        self->started.fetch_add(1);
        std::tuple<asio::error_code> waited = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        (void)waited;
        // Nothing of `self` is touched after the wait: the test may be gone by then.
        const bool cancelled = co_await isCancelled();
        if (cancelled) throw CancellationError();
    }

    std::vector<std::shared_ptr<asio::steady_timer>> pending_;
};

// On the loop: lets other work on the loop run until `condition` holds (at most 1000 turns).
inline asio::awaitable<bool> yieldUntil(std::function<bool()> condition) {
    for (int turn = 0; turn < 1000; ++turn) {
        if (condition()) co_return true;
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
    }
    co_return condition();
}

}  // namespace stagora::testing
