#pragma once

// The core's concurrency frame.
//
//  * One `asio::io_context` thread runs every actor of the core. An actor is a class whose
//    state is touched only on that thread; its asynchronous members are `asio::awaitable<T>`.
//    Every `co_await` is a suspension point: other calls may run on the actor meanwhile, so
//    re-check state after it.
//  * A small `asio::thread_pool` runs blocking work (file walks, hashing, transfers); an actor
//    awaits it with `runBlocking` and resumes on its own thread.
//  * Background work is a `Task<T>`: an awaitable spawned with a cancellation slot whose handle
//    the owning actor keeps. The task holds its owner through a `std::weak_ptr` and re-locks it
//    after every suspension (`lockOrCancel`); the owner cancels its tasks when it goes away.
//  * Cancellation surfaces as one error type, `stagora::CancellationError` (Support/Error.h).
//    Tasks spawned here switch off Asio's own "operation_aborted" exceptions, so the helpers
//    below (`sleepFor`, `throwIfCancelled`, `runBlocking`) are where cancellation is noticed.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "Support/Error.h"

namespace stagora {

using Executor = asio::any_io_executor;

// True when the running coroutine has been asked to stop.
asio::awaitable<bool> isCancelled();

// Throws CancellationError when the running coroutine has been asked to stop.
asio::awaitable<void> throwIfCancelled();

// Sleeps on the monotonic clock; a cancelled sleep throws CancellationError.
asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration duration);

// Sleeps on the monotonic clock; returns false instead of throwing when the sleep was cancelled.
asio::awaitable<bool> sleepForUnlessCancelled(std::chrono::steady_clock::duration duration);

// Locks a task's weakly held owner, or ends the task with CancellationError when it is gone.
template <class Owner>
std::shared_ptr<Owner> lockOrCancel(const std::weak_ptr<Owner>& owner) {
    auto strong = owner.lock();
    if (!strong) throw CancellationError();
    return strong;
}

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Blocking work takes either the stop flag or a std::stop_token (for synchronous operations that
// are also called outside the loop and check a token between steps).
template <class F>
constexpr bool takesStopToken = std::is_invocable_v<F&, std::stop_token> && !std::is_invocable_v<F&, const std::atomic<bool>&>;

template <class F, bool = takesStopToken<F>>
struct BlockingResultOf {
    using type = std::invoke_result_t<F&, const std::atomic<bool>&>;
};
template <class F>
struct BlockingResultOf<F, true> {
    using type = std::invoke_result_t<F&, std::stop_token>;
};
template <class F>
using BlockingResult = typename BlockingResultOf<F>::type;

}  // namespace detail

// Runs `work(stopRequested)` on the thread pool and resumes the caller on its own executor with
// the result (or the exception the work threw). Cancelling the awaiting coroutine sets
// `stopRequested` (or requests a stop of the std::stop_token that `work` takes instead); work
// that can stop early should poll it. A cancelled await throws CancellationError once the work
// has returned, whatever the work produced. `pool` may also be a strand of the pool (a
// `BlockingLane`), whose works run one at a time in the order given.
template <class Pool, class F>
asio::awaitable<detail::BlockingResult<F>> runBlocking(Pool& pool, F work) {
    using R = detail::BlockingResult<F>;
    using Box = std::optional<detail::Stored<R>>;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto stopSource = std::make_shared<std::stop_source>();
    auto token = asio::experimental::as_tuple(asio::use_awaitable);
    // Named locals only: GCC 12 mishandles structured bindings and closures that are temporaries
    // of a co_await expression.
    auto initiation = [&pool, stop, stopSource, work = std::move(work)](auto handler) mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([stop, stopSource](asio::cancellation_type) {
                    stop->store(true);
                    stopSource->request_stop();
                });
            }
            auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool, [stop, stopSource, work = std::move(work), handler = std::move(handler),
                              guard = std::move(guard)]() mutable {
                std::exception_ptr failure;
                Box result;
                auto call = [&]() -> decltype(auto) {
                    if constexpr (detail::takesStopToken<F>) {
                        return work(stopSource->get_token());
                    } else {
                        return work(*stop);
                    }
                };
                try {
                    if constexpr (std::is_void_v<R>) {
                        call();
                        result.emplace();
                    } else {
                        result.emplace(call());
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
                auto executor = guard.get_executor();
                asio::dispatch(executor, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                    auto slot = asio::get_associated_cancellation_slot(handler);
                    if (slot.is_connected()) slot.clear();
                    std::move(handler)(failure, std::move(result));
                });
                guard.reset();
            });
        };
    std::tuple<std::exception_ptr, Box> outcome =
        co_await asio::async_initiate<decltype(token), void(std::exception_ptr, Box)>(std::move(initiation), token);
    const bool cancelled = stop->load();
    if (cancelled) throw CancellationError();
    if (std::get<0>(outcome)) std::rethrow_exception(std::get<0>(outcome));
    if constexpr (!std::is_void_v<R>) co_return std::move(*std::get<1>(outcome));
}

// A serial lane on the blocking pool: blocking works that must not overtake each other (the
// writes of one file, for instance) run there one at a time, in order, off the loop.
using BlockingLane = asio::strand<asio::thread_pool::executor_type>;

inline BlockingLane makeBlockingLane(asio::thread_pool& pool) { return asio::make_strand(pool.get_executor()); }

// A handle on a spawned background task. Copies share the task. Every member is called on the
// task's executor (the actor's loop), except `cancel`, which may be called from anywhere.
template <class T = void>
class Task {
public:
    Task() = default;

    bool valid() const { return state_ != nullptr; }
    bool done() const { return state_ && state_->finished; }

    // Asks the task to stop; its current wait ends with CancellationError.
    void cancel() const {
        if (!state_) return;
        auto state = state_;
        asio::dispatch(state->executor, [state] { state->signal.emit(asio::cancellation_type::terminal); });
    }

    // Waits for the task's result; rethrows what the task threw. Many callers may join one task.
    // Cancelling the joining coroutine ends its wait (not the task) with CancellationError.
    asio::awaitable<T> join() const {
        auto state = state_;
        if (!state) throw std::logic_error("join of an empty task");
        if (!state->finished) {
            asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            state->waiters.push_back(&wake);
            std::tuple<asio::error_code> woken = co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            (void)woken;
            std::erase(state->waiters, &wake);
            if (!state->finished) throw CancellationError();
        }
        if (state->failure) std::rethrow_exception(state->failure);
        if constexpr (!std::is_void_v<T>) co_return *state->result;
    }

    template <class U>
    friend Task<U> spawnTask(const Executor& executor, asio::awaitable<U> body);

private:
    struct State {
        explicit State(Executor e) : executor(std::move(e)) {}
        Executor executor;
        asio::cancellation_signal signal;
        bool finished = false;
        std::optional<detail::Stored<T>> result;
        std::exception_ptr failure;
        std::vector<asio::steady_timer*> waiters;
    };
    std::shared_ptr<State> state_;
};

// Starts `body` on `executor` as a cancellable task. A task that fails keeps its exception for
// `join`; nobody has to join it. Called on the executor's own thread, the body runs at once up to
// its first real suspension, so a task may already be done when spawnTask returns.
template <class T>
Task<T> spawnTask(const Executor& executor, asio::awaitable<T> body) {
    Task<T> task;
    auto state = std::make_shared<typename Task<T>::State>(executor);
    task.state_ = state;
    // The result travels in an optional, so that T need not be default-constructible.
    using Carried = std::optional<detail::Stored<T>>;
    auto wrapper = [](asio::awaitable<T> inner) -> asio::awaitable<Carried> {
        co_await asio::this_coro::throw_if_cancelled(false);
        Carried carried;
        if constexpr (std::is_void_v<T>) {
            co_await std::move(inner);
            carried.emplace();
        } else {
            auto value = co_await std::move(inner);
            carried.emplace(std::move(value));
        }
        co_return carried;
    };
    auto finish = [state](std::exception_ptr failure, Carried value) {
        state->failure = failure;
        if (!failure && value) state->result.emplace(std::move(*value));
        state->finished = true;
        for (auto* waiter : state->waiters) waiter->cancel();
    };
    asio::co_spawn(executor, wrapper(std::move(body)), asio::bind_cancellation_slot(state->signal.slot(), finish));
    return task;
}

// Owns the core's loop thread and its thread pool.
class CoreLoop {
public:
    explicit CoreLoop(std::size_t blockingThreads = 4);
    ~CoreLoop();
    CoreLoop(const CoreLoop&) = delete;
    CoreLoop& operator=(const CoreLoop&) = delete;

    Executor executor() { return context_.get_executor(); }
    asio::io_context& context() { return context_; }
    asio::thread_pool& blockingPool() { return pool_; }
    bool isLoopThread() const { return std::this_thread::get_id() == threadId_; }

    // Runs an awaitable on the loop and blocks the calling thread (never the loop itself) until
    // it completes, returning its value or rethrowing its error. Past `limit` the awaitable is
    // cancelled and, once it has ended, std::runtime_error is thrown. Meant for tests and for the
    // few places outside the loop that must wait synchronously.
    template <class T>
    T runUntilComplete(asio::awaitable<T> work, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        if (isLoopThread()) throw std::logic_error("runUntilComplete called on the loop thread");
        auto promise = std::make_shared<std::promise<detail::Stored<T>>>();
        auto future = promise->get_future();
        auto task = std::make_shared<Task<T>>();
        asio::post(context_, [this, task, promise, work = std::move(work)]() mutable {
            *task = spawnTask(executor(), std::move(work));
            asio::co_spawn(executor(), forward(*task, promise), asio::detached);
        });
        if (future.wait_for(limit) != std::future_status::ready) {
            asio::post(context_, [task] { task->cancel(); });
            // Give the cancelled work a moment to unwind so that nothing it uses dies under it.
            future.wait_for(std::chrono::seconds(5));
            throw std::runtime_error("awaitable did not complete within its limit");
        }
        if constexpr (std::is_void_v<T>) {
            future.get();
        } else {
            return std::move(future.get());
        }
    }

private:
    template <class T>
    static asio::awaitable<void> forward(Task<T> task, std::shared_ptr<std::promise<detail::Stored<T>>> promise) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task.join();
                promise->set_value({});
            } else {
                promise->set_value(co_await task.join());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }

    // The pool outlives the loop: work left queued on the loop when it is destroyed may hold lanes
    // (strands) of the pool, which must be released while the pool still exists.
    asio::thread_pool pool_;
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::thread::id threadId_;
};

}  // namespace stagora
