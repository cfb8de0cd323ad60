#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Runtime/RuntimeProcessLifecycle.h"
#include "Runtime/RuntimeShutdownResult.h"
#include "Runtime/RuntimeShutdownTarget.h"

namespace stagora {

// Stops named process trees in one pass: capture each tree, SIGTERM deepest first, wait, SIGKILL
// what is left, wait again, and report per component whether the stop is confirmed. What cannot
// be confirmed is handed back for the next pass. Holds no state between calls.
// With a blocking pool, the captures and signals (whole readings of the process table) run there.
struct RuntimeProcessShutdownCoordinator {
    std::shared_ptr<const RuntimeProcessLifecycle> lifecycle;
    std::chrono::steady_clock::duration gracefulTimeout;
    std::chrono::steady_clock::duration forcedTimeout;
    asio::thread_pool* blockingPool = nullptr;

    // Never fails. Cancelling the awaiting coroutine ends the current wait early; the processes
    // seen alive last then count as survivors.
    asio::awaitable<RuntimeShutdownResult> shutdown(
        std::vector<RuntimeShutdownTarget> targets,
        std::map<std::string, std::set<RuntimeProcessIdentity>> previouslyConfirmedTrees = {},
        std::set<std::string> previouslyUnconfirmedComponents = {}) const;

private:
    asio::awaitable<void> sendSignal(int signal, std::vector<RuntimeProcessIdentity> processes) const;
};

// The same pass for one tree with no history.
struct RuntimeTreeTermination {
    std::shared_ptr<const RuntimeProcessLifecycle> lifecycle;
    std::chrono::steady_clock::duration gracePeriod;
    std::chrono::steady_clock::duration forcedTimeout;
    asio::thread_pool* blockingPool = nullptr;

    asio::awaitable<RuntimeShutdownResult> terminate(std::string component, std::int32_t rootProcessIdentifier) const;
};

}  // namespace stagora
