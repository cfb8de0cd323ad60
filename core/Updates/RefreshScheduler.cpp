#include "Updates/RefreshScheduler.h"

#include <chrono>
#include <cmath>

#include "Updates/NetworkReachability.h"

namespace stagora {

namespace {

// The action runs as a task of its own, so that stopping the loop never cancels a run half-way:
// the loop stops waiting for it and the run finishes by itself.
asio::awaitable<void> runAction(RefreshScheduler::Action action) {
    try {
        asio::awaitable<void> run = action();
        co_await std::move(run);
    } catch (...) {
    }
}

// Returns false when the sleep threw, which ends the loop.
asio::awaitable<bool> sleepSucceeded(const RefreshScheduler::Sleep& sleep, double seconds) {
    try {
        asio::awaitable<void> waiting = sleep(seconds);
        co_await std::move(waiting);
    } catch (...) {
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> runLoop(double initialDelay, double interval, RefreshScheduler::Reachability isNetworkReachable,
                              RefreshScheduler::Sleep sleep, RefreshScheduler::Action action) {
    const bool cancelledAtStart = co_await isCancelled();
    if (cancelledAtStart) co_return;
    const bool waitedInitially = co_await sleepSucceeded(sleep, initialDelay);
    if (!waitedInitially) co_return;
    while (true) {
        const bool cancelled = co_await isCancelled();
        if (cancelled) co_return;
        if (isNetworkReachable()) {
            Executor executor = co_await asio::this_coro::executor;
            Task<void> run = spawnTask(executor, runAction(action));
            try {
                co_await run.join();
            } catch (...) {
            }
            const bool cancelledDuringRun = co_await isCancelled();
            if (cancelledDuringRun) co_return;
        }
        const bool waited = co_await sleepSucceeded(sleep, interval);
        if (!waited) co_return;
    }
}

}  // namespace

RefreshScheduler::RefreshScheduler(Executor executor, double initialDelay, double interval, Reachability isNetworkReachable,
                                   Sleep sleep)
    : executor_(std::move(executor)),
      initialDelay_(initialDelay),
      interval_(interval),
      isNetworkReachable_(std::move(isNetworkReachable)),
      sleep_(std::move(sleep)) {
    if (!isNetworkReachable_) isNetworkReachable_ = [] { return NetworkReachability::shared().isReachable(); };
    if (!sleep_) sleep_ = &RefreshScheduler::defaultSleep;
}

RefreshScheduler::~RefreshScheduler() { loop_.cancel(); }

void RefreshScheduler::start(Action action) {
    loop_.cancel();
    loop_ = spawnTask(executor_, runLoop(initialDelay_, interval_, isNetworkReachable_, sleep_, std::move(action)));
}

void RefreshScheduler::stop() {
    loop_.cancel();
    loop_ = Task<void>();
}

asio::awaitable<void> RefreshScheduler::defaultSleep(double seconds) {
    // Negative, zero and NaN wait nothing; the bound keeps the conversion inside the clock's range.
    constexpr double longest = 10.0 * 365 * 86'400;
    const double bounded = seconds > 0 ? std::min(seconds, longest) : 0.0;
    const auto duration = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
    co_await sleepFor(duration);
}

}  // namespace stagora
