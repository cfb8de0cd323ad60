/*
 * Provides the coroutine cancellation and sleep helpers and the loop's owner. The helpers read the
 * running coroutine's cancellation state directly, because a cancellation can arrive while no wait
 * is pending. The constructor starts one thread that runs the io_context and returns only after
 * that thread has recorded its id, so isLoopThread is correct from then on.
 */
#include "Platform/CoreLoop.h"

namespace stagora {

asio::awaitable<bool> isCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> throwIfCancelled() {
    // Results of co_await are kept in variables: GCC 12 miscompiles some awaits inside conditions.
    const bool cancelled = co_await isCancelled();
    if (cancelled) throw CancellationError();
}

asio::awaitable<bool> sleepForUnlessCancelled(std::chrono::steady_clock::duration duration) {
    // A cancellation that arrived while no wait was pending is only visible in the state.
    const bool cancelledBefore = co_await isCancelled();
    if (cancelledBefore) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // as_tuple turns a cancelled wait's error into a value, so it returns false here instead of
    // throwing.
    std::tuple<asio::error_code> waited = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (std::get<0>(waited)) co_return false;
    // A cancellation emitted after the timer fired but before this coroutine resumed shows only in
    // the state.
    const bool cancelledAfter = co_await isCancelled();
    co_return !cancelledAfter;
}

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration duration) {
    const bool completed = co_await sleepForUnlessCancelled(duration);
    if (!completed) throw CancellationError();
}

CoreLoop::CoreLoop(std::size_t blockingThreads)
    : pool_(blockingThreads), work_(asio::make_work_guard(context_)) {
    std::promise<void> started;
    auto ready = started.get_future();
    // Capturing `started` by reference is sound only because the constructor blocks on `ready`
    // until set_value has run.
    thread_ = std::thread([this, &started] {
        threadId_ = std::this_thread::get_id();
        started.set_value();
        context_.run();
    });
    ready.wait();
}

CoreLoop::~CoreLoop() {
    // Dropping the guard alone would let run() drain queued handlers; stop() makes it return at
    // once, then blocking work still queued on the pool is waited for.
    work_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
    pool_.join();
}

}  // namespace stagora
