/*
 * Carries out one REAPER-Action start on the core loop and watches it. start checks the launch
 * heartbeat and spawns the monitor with that token as the lease. It then awaits the runtime's
 * start and, on any failure, ends its own watching and stops the runtime. The monitor holds the
 * coordinator only weakly, polls every interval, and hands a stop intent to
 * handleHeartbeatExpiration, which stops the runtime once per start and reports the state.
 * startGeneration_ and expirationHandled_ keep overlapping starts, stops and the watcher from
 * ending each other's watching or stopping twice.
 */
#include "Reaper/ReaperActionStartupCoordinator.h"

#include <exception>

#include "Reaper/ReaperActionStartupError.h"
#include "Reaper/ReaperRuntimeHeartbeatError.h"

namespace stagora {

namespace {

// Default Sleep when make gets none; it only adapts sleepFor to the Sleep signature.
asio::awaitable<void> steadySleep(ReaperActionStartupCoordinator::Duration duration) { co_await sleepFor(duration); }

}  // namespace

std::shared_ptr<ReaperActionStartupCoordinator> ReaperActionStartupCoordinator::make(
    Executor executor, std::shared_ptr<ReaperActionRuntimeControlling> runtime, ReaperRuntimeHeartbeat heartbeat,
    const Path& heartbeatURL, const std::optional<Path>& stopIntentURL, Duration pollInterval, double staleGracePeriod,
    OpenAdmin openAdmin, HeartbeatExpired heartbeatExpired, Sleep sleep, Now now) {
    Path heartbeatPath = heartbeatURL.lexically_normal();
    // Normalizing is purely lexical: "/a/b/./hb.json" becomes "/a/b/hb.json", and with no
    // stop-intent path the intent becomes "/a/b/runtime-stop-intent.json".
    Path stopIntentPath = stopIntentURL ? stopIntentURL->lexically_normal() : heartbeatPath.parent_path() / stopIntentFileName;
    if (!sleep) sleep = steadySleep;
    if (!now) now = [] { return Clock::now(); };
    // The constructor is private, so make_shared cannot reach it; the object must live in a
    // shared_ptr because start, stop and the monitor use shared_from_this and weak_from_this.
    return std::shared_ptr<ReaperActionStartupCoordinator>(new ReaperActionStartupCoordinator(
        std::move(executor), std::move(runtime), heartbeat, std::move(heartbeatPath), std::move(stopIntentPath), pollInterval,
        staleGracePeriod, std::move(openAdmin), std::move(heartbeatExpired), std::move(sleep), std::move(now)));
}

ReaperActionStartupCoordinator::ReaperActionStartupCoordinator(
    Executor executor, std::shared_ptr<ReaperActionRuntimeControlling> runtime, ReaperRuntimeHeartbeat heartbeat,
    Path heartbeatURL, Path stopIntentURL, Duration pollInterval, double staleGracePeriod, OpenAdmin openAdmin,
    HeartbeatExpired heartbeatExpired, Sleep sleep, Now now)
    : executor_(std::move(executor)),
      runtime_(std::move(runtime)),
      heartbeat_(heartbeat),
      heartbeatURL_(std::move(heartbeatURL)),
      stopIntentURL_(std::move(stopIntentURL)),
      pollInterval_(pollInterval),
      staleGracePeriod_(staleGracePeriod),
      openAdmin_(std::move(openAdmin)),
      heartbeatExpired_(std::move(heartbeatExpired)),
      sleep_(std::move(sleep)),
      now_(std::move(now)) {}

// A monitor still waiting is cancelled; holding only a weak pointer, it would also end at its next
// lock.
ReaperActionStartupCoordinator::~ReaperActionStartupCoordinator() { monitorTask_.cancel(); }

ReaperRuntimeHeartbeatState ReaperActionStartupCoordinator::classify(const ReaperRuntimeHeartbeatLease& lease) const {
    return heartbeat_.state(lease, heartbeatURL_, stopIntentURL_, now_());
}

void ReaperActionStartupCoordinator::endWatching() {
    monitorTask_.cancel();
    // Resetting after cancel makes monitorTask_.valid() false, which lets the next start pass its
    // guard.
    monitorTask_ = {};
}

asio::awaitable<RuntimeState> ReaperActionStartupCoordinator::start() {
    if (monitorTask_.valid()) throw ReaperActionStartupError(ReaperActionStartupError::Case::alreadyStarted);
    // Reset per start so an earlier start's handled stop intent does not suppress this one's.
    expirationHandled_ = false;
    auto reading = heartbeat_.read(heartbeatURL_, now_());
    // Checked before anything is spawned or started, so this throw leaves nothing to undo.
    if (!reading || !reading->isFresh) throw ReaperRuntimeHeartbeatError(ReaperRuntimeHeartbeatError::Case::missingOrStale);
    ReaperRuntimeHeartbeatLease lease{reading->token};

    // Keeps the coordinator alive across the awaits below even if every caller drops it.
    auto self = shared_from_this();
    const std::uint64_t generation = ++startGeneration_;
    // The watcher runs before the runtime starts, so a stop intent during a slow start is still
    // acted upon.
    monitorTask_ = spawnTask(executor_, monitor(weak_from_this(), lease));

    std::exception_ptr failure;
    std::optional<RuntimeState> started;
    try {
        RuntimeState reached = co_await runtime_->start();
        started = reached;
    } catch (...) {
        // Captured rather than handled here because the cleanup below must co_await, which a catch
        // handler cannot.
        failure = std::current_exception();
    }
    if (!failure) {
        // The bridge may have asked for the stop while the runtime was coming up; only a stop
        // intent counts here, never the heartbeat's age.
        auto answer = classify(lease);
        if (answer.kind == ReaperRuntimeHeartbeatState::Kind::explicitlyStopped) {
            // If the watcher already handled this intent, the call returns at once through
            // expirationHandled_.
            co_await handleHeartbeatExpiration(false);
            failure = std::make_exception_ptr(ReaperActionStartupError(ReaperActionStartupError::Case::heartbeatExpired));
        }
    }
    if (failure) {
        // Another start may have begun meanwhile (after a detach); its watching is not ours to end.
        if (startGeneration_ == generation) endWatching();
        // A stop-intent stop already happened, so the runtime is not stopped a second time.
        if (!expirationHandled_) {
            RuntimeState ignored = co_await runtime_->stop(startupFailedReason);
            (void)ignored;
        }
        std::rethrow_exception(failure);
    }
    bool opened = co_await openAdmin_();
    (void)opened;
    co_return *started;
}

// The string literal becomes the std::string argument of the reason overload.
asio::awaitable<RuntimeState> ReaperActionStartupCoordinator::stop() { return stop(ownerStopReason); }

asio::awaitable<RuntimeState> ReaperActionStartupCoordinator::stop(std::string reason) {
    auto self = shared_from_this();
    // Ending the watching first keeps the monitor from acting on a stop intent while this stop
    // runs.
    endWatching();
    RuntimeState state = co_await runtime_->stop(std::move(reason));
    co_return state;
}

void ReaperActionStartupCoordinator::detach() { endWatching(); }

asio::awaitable<void> ReaperActionStartupCoordinator::handleHeartbeatExpiration(bool fromWatcher) {
    // Both start and the monitor can reach here; only the first caller per start stops the
    // runtime.
    if (expirationHandled_) co_return;
    expirationHandled_ = true;
    auto self = shared_from_this();
    if (fromWatcher) {
        // Cancelling the running task would cancel the stop below with it.
        monitorTask_ = {};
    } else {
        endWatching();
    }
    RuntimeState state = co_await runtime_->stop(stopIntentReason);
    co_await heartbeatExpired_(state);
}

asio::awaitable<void> ReaperActionStartupCoordinator::monitor(std::weak_ptr<ReaperActionStartupCoordinator> weak,
                                                              ReaperRuntimeHeartbeatLease lease) {
    while (true) {
        const bool cancelledBefore = co_await isCancelled();
        if (cancelledBefore) co_return;
        Sleep sleep;
        Duration interval{};
        {
            // The lock lives only in this block, so no strong reference is held during the sleep.
            auto self = weak.lock();
            if (!self) co_return;
            sleep = self->sleep_;
            interval = self->pollInterval_;
        }
        // The coordinator is held only weakly while the task waits.
        try {
            co_await sleep(interval);
        } catch (...) {
            // A throwing sleep, such as on cancellation, ends the watching.
            co_return;
        }
        // Catches a cancellation whose sleep still returned normally.
        const bool cancelledAfter = co_await isCancelled();
        if (cancelledAfter) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        auto answer = self->classify(lease);
        if (answer.kind == ReaperRuntimeHeartbeatState::Kind::explicitlyStopped) {
            co_await self->handleHeartbeatExpiration(true);
            co_return;
        }
        if (answer.kind == ReaperRuntimeHeartbeatState::Kind::tokenChanged) {
            // The bridge restarted under a new token: a later stop intent names that one.
            auto reading = self->heartbeat_.read(self->heartbeatURL_, self->now_());
            const bool cancelledNow = co_await isCancelled();
            // Only a fresh reading replaces the lease; a stale or missing heartbeat, or a
            // cancellation during the read, keeps the old token.
            if (reading && reading->isFresh && !cancelledNow) lease = ReaperRuntimeHeartbeatLease{reading->token};
        }
    }
}

}  // namespace stagora
