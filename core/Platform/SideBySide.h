#pragma once

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "Support/Error.h"

namespace stagora {

// Runs job(0) … job(count - 1) side by side: the calling thread works through the list and up to
// `width - 1` helpers posted to `pool` join it. The caller never waits for a helper that has not
// started, so this cannot starve when it is itself running on that pool; a helper that starts
// after the work is over does nothing. The first exception stops the handing out of further jobs
// and is rethrown once every started job has ended; a requested stop does the same with
// CancellationError. With no pool, or a width of one, the jobs run in order on the caller.
inline void runSideBySide(std::size_t count, const std::function<void(std::size_t)>& job, std::stop_token cancellation,
                          asio::thread_pool* pool, std::size_t width) {
    struct State {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stopped{false};
        std::mutex lock;
        std::condition_variable idle;
        std::size_t active = 0;
        bool closed = false;
        std::exception_ptr failure;
        const std::function<void(std::size_t)>* job = nullptr;
        std::size_t count = 0;
        std::stop_token cancellation;

        void work() {
            while (!stopped.load()) {
                if (cancellation.stop_requested()) {
                    stopped.store(true);
                    break;
                }
                const std::size_t index = next.fetch_add(1);
                if (index >= count) break;
                try {
                    (*job)(index);
                } catch (...) {
                    std::lock_guard<std::mutex> guard(lock);
                    if (!failure) failure = std::current_exception();
                    stopped.store(true);
                }
            }
        }
    };
    auto state = std::make_shared<State>();
    state->job = &job;
    state->count = count;
    state->cancellation = cancellation;

    const std::size_t helpers = pool ? std::min(width, count) : 0;
    for (std::size_t i = 1; i < helpers; ++i) {
        asio::post(*pool, [state] {
            {
                std::lock_guard<std::mutex> guard(state->lock);
                if (state->closed) return;
                ++state->active;
            }
            state->work();
            std::lock_guard<std::mutex> guard(state->lock);
            --state->active;
            state->idle.notify_all();
        });
    }
    state->work();
    std::unique_lock<std::mutex> guard(state->lock);
    state->closed = true;
    state->idle.wait(guard, [&state] { return state->active == 0; });
    if (state->failure) std::rethrow_exception(state->failure);
    if (cancellation.stop_requested()) throw CancellationError();
}

}  // namespace stagora
