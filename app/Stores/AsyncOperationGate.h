#pragma once

#include <coroutine>
#include <deque>
#include <utility>

#include "Stores/MainTask.h"

namespace stagora {

// A first-in-first-out lock for main tasks. Waiting for it does not end on cancellation: a
// cancelled task keeps its place and leaves when its turn comes. Release hands the lock straight
// to the oldest waiter, so a newcomer can never slip in between.
class AsyncOperationGate {
public:
    AsyncOperationGate() = default;
    AsyncOperationGate(const AsyncOperationGate&) = delete;
    AsyncOperationGate& operator=(const AsyncOperationGate&) = delete;

    // Runs `body()` (a callable returning MainTask<T>) while holding the lock.
    template <class T, class Body>
    MainTask<T> withLock(Body body) {
        // Reaching the gate is itself a hop: a request made right after this one is already
        // counted when this one's turn is checked.
        co_await YieldToMain{};
        co_await Acquire{*this};
        const bool cancelled = co_await currentTaskCancelled();
        if (cancelled) {
            release();
            throw CancellationError();
        }
        std::exception_ptr failure;
        std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
        try {
            MainTask<T> inner = body();
            if constexpr (std::is_void_v<T>) {
                co_await inner;
                value.emplace();
            } else {
                T result = co_await inner;
                value.emplace(std::move(result));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        release();
        if (failure) std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<T>) co_return std::move(*value);
    }

    bool isHeld() const { return isHeld_; }

private:
    struct Acquire {
        AsyncOperationGate& gate;
        bool await_ready() {
            if (gate.isHeld_) return false;
            gate.isHeld_ = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> handle) { gate.waiters_.push_back(handle); }
        void await_resume() const noexcept {}
    };

    void release() {
        if (!waiters_.empty()) {
            auto next = waiters_.front();
            waiters_.pop_front();
            // The lock passes on while still held; the waiter resumes on a later turn of the loop.
            postToMain([next] { next.resume(); });
            return;
        }
        isHeld_ = false;
    }

    bool isHeld_ = false;
    std::deque<std::coroutine_handle<>> waiters_;
};

}  // namespace stagora
