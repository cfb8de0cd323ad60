#pragma once

// Work of the window application that runs on the GTK main thread.
//
// A `MainTask<T>` is a coroutine that starts at once on the main thread and resumes there after
// every suspension; the store's actions are such coroutines, so every published field is read
// and written on the main thread only. A task may be awaited by another main task (its result
// or its error reaches the awaiting one) or left to run on its own.
//
// Cancelling a task sets its flag and wakes whatever it waits on through the wait's own hook
// (a core task, a gate); work that the task awaits directly is cancelled with it. Cancellation
// surfaces as `stagora::CancellationError`.
//
// `awaitCore` runs an `asio::awaitable` on the core loop and resumes the main task with its
// result through the main context; `onPool` does the same for blocking work.

#include <asio.hpp>

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <glib.h>

#include "Platform/CoreLoop.h"
#include "Support/Error.h"

namespace stagora {

// Runs `work` on the GTK main context: at once when called there, else queued.
void invokeOnMain(std::function<void()> work);
// Queues `work` on the main context even when called there (it never runs re-entrantly).
void postToMain(std::function<void()> work);

namespace main_task_detail {

// What a task shares with its handles: completion, result, cancellation.
struct StateBase {
    bool done = false;
    std::exception_ptr failure;
    std::coroutine_handle<> continuation;
    bool cancelled = false;
    // Wakes the wait the task is suspended in, when it can be cut short.
    std::function<void()> cancelHook;
    // Called once when the task finishes, after its continuation was taken.
    std::vector<std::function<void()>> onDone;

    void cancel() {
        if (cancelled || done) return;
        cancelled = true;
        if (cancelHook) {
            auto hook = std::move(cancelHook);
            cancelHook = nullptr;
            hook();
        }
    }
};

template <class T>
struct State : StateBase {
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
};

template <class T>
struct PromiseBase {
    std::shared_ptr<State<T>> state = std::make_shared<State<T>>();

    std::suspend_never initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> handle) noexcept {
            auto state = handle.promise().state;
            state->done = true;
            state->cancelHook = nullptr;
            auto continuation = std::exchange(state->continuation, nullptr);
            auto callbacks = std::move(state->onDone);
            handle.destroy();
            for (auto& callback : callbacks) callback();
            return continuation ? continuation : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() { state->failure = std::current_exception(); }
};

template <class T>
struct ReturningPromise : PromiseBase<T> {
    template <class U>
    void return_value(U&& value) {
        this->state->value.emplace(std::forward<U>(value));
    }
};

template <>
struct ReturningPromise<void> : PromiseBase<void> {
    void return_void() { this->state->value.emplace(); }
};

template <class T>
struct TaskAwaiter {
    std::shared_ptr<State<T>> state;
    bool await_ready() const noexcept { return state->done; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> handle) {
        state->continuation = handle;
        if constexpr (requires { handle.promise().state; }) {
            auto& outer = handle.promise().state;
            std::weak_ptr<State<T>> weak = state;
            outer->cancelHook = [weak] {
                if (auto inner = weak.lock()) inner->cancel();
            };
            if (outer->cancelled) state->cancel();
        }
    }
    decltype(auto) await_resume() const {
        if (state->failure) std::rethrow_exception(state->failure);
        if constexpr (!std::is_void_v<T>) return std::move(*state->value);
    }
};

}  // namespace main_task_detail

// The current main task's cancellation, read inside the task: `co_await currentTaskCancelled()`.
struct CurrentTaskCancelled {};
inline CurrentTaskCancelled currentTaskCancelled() { return {}; }

template <class T = void>
class [[nodiscard]] MainTask {
public:
    using State = main_task_detail::State<T>;

    struct promise_type : main_task_detail::ReturningPromise<T> {
        MainTask get_return_object() { return MainTask(this->state); }

        // `co_await currentTaskCancelled()` answers without suspending.
        auto await_transform(CurrentTaskCancelled) {
            struct Awaiter {
                bool cancelled;
                bool await_ready() const noexcept { return true; }
                void await_suspend(std::coroutine_handle<>) const noexcept {}
                bool await_resume() const noexcept { return cancelled; }
            };
            return Awaiter{this->state->cancelled};
        }
        template <class A>
        decltype(auto) await_transform(A&& awaitable) {
            return std::forward<A>(awaitable);
        }
    };

    MainTask() = default;
    explicit MainTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool valid() const { return state_ != nullptr; }
    bool done() const { return state_ && state_->done; }
    bool isCancelled() const { return state_ && state_->cancelled; }
    // Asks the task to stop; called on the main thread.
    void cancel() const {
        if (state_) state_->cancel();
    }
    // Runs `callback` on the main thread when the task ends (at once when it already has).
    void whenDone(std::function<void()> callback) const {
        if (!state_ || state_->done) {
            callback();
            return;
        }
        state_->onDone.push_back(std::move(callback));
    }
    // The result of a finished task; rethrows its error.
    decltype(auto) result() const {
        if (state_->failure) std::rethrow_exception(state_->failure);
        if constexpr (!std::is_void_v<T>) return *state_->value;
    }
    std::exception_ptr failure() const { return state_ ? state_->failure : nullptr; }

    // Awaiting a task from another main task: cancelling the awaiting task cancels this one.
    auto operator co_await() const { return main_task_detail::TaskAwaiter<T>{state_}; }

private:
    std::shared_ptr<State> state_;
};

namespace main_task_detail {

// The hook through which a suspended main task can be woken by cancellation.
template <class P>
std::shared_ptr<StateBase> stateOf(std::coroutine_handle<P> handle) {
    if constexpr (requires { handle.promise().state; }) {
        return handle.promise().state;
    } else {
        return nullptr;
    }
}

// Carries a core awaitable's result back to the main task that awaits it.
template <class T>
struct CoreAwaiter {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    CoreLoop& loop;
    std::optional<asio::awaitable<T>> work;
    bool cancellable;
    std::shared_ptr<std::optional<Stored>> value = std::make_shared<std::optional<Stored>>();
    std::shared_ptr<std::exception_ptr> failure = std::make_shared<std::exception_ptr>();

    static asio::awaitable<void> carry(asio::awaitable<T> inner, std::shared_ptr<std::optional<Stored>> out) {
        co_await asio::this_coro::throw_if_cancelled(false);
        if constexpr (std::is_void_v<T>) {
            co_await std::move(inner);
            out->emplace();
        } else {
            auto result = co_await std::move(inner);
            out->emplace(std::move(result));
        }
    }

    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> handle) {
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto executor = loop.executor();
        auto state = stateOf(handle);
        if (state && cancellable) {
            state->cancelHook = [signal, executor] {
                asio::dispatch(executor, [signal] { signal->emit(asio::cancellation_type::terminal); });
            };
        }
        auto failureBox = failure;
        const bool precancelled = state && state->cancelled && cancellable;
        std::coroutine_handle<> resumable = handle;
        asio::co_spawn(executor, carry(std::move(*work), value),
                       asio::bind_cancellation_slot(signal->slot(), [resumable, state, signal, failureBox](std::exception_ptr e) {
                           *failureBox = e;
                           invokeOnMain([resumable, state] {
                               if (state) state->cancelHook = nullptr;
                               resumable.resume();
                           });
                       }));
        if (precancelled) {
            asio::dispatch(executor, [signal] { signal->emit(asio::cancellation_type::terminal); });
        }
    }
    decltype(auto) await_resume() {
        if (*failure) std::rethrow_exception(*failure);
        if (!value->has_value()) throw CancellationError();
        if constexpr (!std::is_void_v<T>) return std::move(**value);
    }
};

}  // namespace main_task_detail

// Runs `work` (an asio::awaitable) on the core loop and resumes the awaiting main task on the
// main thread with its result. When `cancellable`, cancelling the main task cancels the core
// work (which then ends with CancellationError); otherwise the core work always runs to its end.
template <class T>
auto awaitCore(CoreLoop& loop, asio::awaitable<T> work, bool cancellable = true) {
    return main_task_detail::CoreAwaiter<T>{loop, std::move(work), cancellable};
}

// Runs blocking `work()` on the core's thread pool and resumes the main task with its result.
// The work is never interrupted; a main task cancelled meanwhile still receives the result.
template <class F>
auto onPool(CoreLoop& loop, F work) {
    using R = std::invoke_result_t<F&>;
    struct Awaiter {
        CoreLoop& loop;
        F work;
        std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
        std::exception_ptr failure;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            asio::post(loop.blockingPool(), [this, handle]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        work();
                        value.emplace();
                    } else {
                        value.emplace(work());
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
                invokeOnMain([handle] { handle.resume(); });
            });
        }
        decltype(auto) await_resume() {
            if (failure) std::rethrow_exception(failure);
            if constexpr (!std::is_void_v<R>) return std::move(*value);
        }
    };
    return Awaiter{loop, std::move(work), {}, {}};
}

// Suspends the main task until the main loop has turned once.
struct YieldToMain {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const {
        postToMain([handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

// The other way round: from a coroutine on the core loop, runs `work()` (a main task) on the
// main thread and resumes on the core loop with its result or error.
template <class T>
asio::awaitable<T> awaitMain(std::function<MainTask<T>()> work) {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    using Box = std::optional<Stored>;
    auto token = asio::experimental::as_tuple(asio::use_awaitable);
    auto initiation = [work = std::move(work)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        invokeOnMain([work = std::move(work), shared, executor]() mutable {
            MainTask<T> task = work();
            task.whenDone([task, shared, executor] {
                std::exception_ptr failure = task.failure();
                Box value;
                if (!failure) {
                    if constexpr (std::is_void_v<T>) {
                        value.emplace();
                    } else {
                        value.emplace(task.result());
                    }
                }
                asio::dispatch(executor, [shared, failure, value = std::move(value)]() mutable {
                    std::move (*shared)(failure, std::move(value));
                });
            });
        });
    };
    std::tuple<std::exception_ptr, Box> outcome =
        co_await asio::async_initiate<decltype(token), void(std::exception_ptr, Box)>(std::move(initiation), token);
    if (std::get<0>(outcome)) std::rethrow_exception(std::get<0>(outcome));
    if constexpr (!std::is_void_v<T>) co_return std::move(*std::get<1>(outcome));
}

// Resumes the awaiting main task once `task` has ended, however it ended, without taking its
// result (read it with `result()` afterwards); any number of callers may wait for one task this
// way. Unlike awaiting the task itself, the waiter's cancellation is not passed on to the task.
template <class T = void>
struct TaskEnd {
    // Not an aggregate: GCC 12 destroys the members of an aggregate made inside a co_await
    // expression twice, which here would release the task's state once too often.
    explicit TaskEnd(MainTask<T> awaited) : task(std::move(awaited)) {}
    MainTask<T> task;
    bool await_ready() const noexcept { return task.done(); }
    void await_suspend(std::coroutine_handle<> handle) const {
        task.whenDone([handle] { postToMain([handle] { handle.resume(); }); });
    }
    void await_resume() const noexcept {}
};

}  // namespace stagora
