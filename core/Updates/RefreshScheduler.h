#pragma once

#include <functional>
#include <memory>

#include "Platform/CoreLoop.h"

namespace stagora {

// Runs an action once after an initial delay and then once per interval, but only while the
// network is reachable; a skipped run is not retried early. An actor: `start`, `stop` and
// `isRunning` are called on the core loop that the executor belongs to. The loop task captures
// copies of the delays and callbacks, never the scheduler.
class RefreshScheduler {
public:
    using Action = std::function<asio::awaitable<void>()>;
    using Reachability = std::function<bool()>;
    // Waits the given number of seconds; a thrown error (cancellation included) ends the loop.
    using Sleep = std::function<asio::awaitable<void>(double seconds)>;

    static constexpr double defaultInitialDelay = 30;
    static constexpr double defaultInterval = 86'400;

    // Empty callbacks take the defaults: NetworkReachability::shared() and a monotonic sleep
    // (zero for negative values) that throws CancellationError when its task is cancelled.
    RefreshScheduler(Executor executor, double initialDelay = defaultInitialDelay, double interval = defaultInterval,
                     Reachability isNetworkReachable = {}, Sleep sleep = {});
    ~RefreshScheduler();
    RefreshScheduler(const RefreshScheduler&) = delete;
    RefreshScheduler& operator=(const RefreshScheduler&) = delete;

    // True while a loop handle is held, also after the loop ended by itself.
    bool isRunning() const { return loop_.valid(); }
    // Cancels a running loop (without waiting for it) and starts a new one.
    void start(Action action);
    // Cancels the running loop, if any, and forgets it. A run in progress finishes on its own.
    void stop();

    static asio::awaitable<void> defaultSleep(double seconds);

private:
    Executor executor_;
    double initialDelay_;
    double interval_;
    Reachability isNetworkReachable_;
    Sleep sleep_;
    Task<void> loop_;
};

}  // namespace stagora
