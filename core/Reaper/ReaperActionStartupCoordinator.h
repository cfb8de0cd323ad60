#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Models/RuntimeState.h"
#include "Platform/CoreLoop.h"
#include "Reaper/ReaperActionRuntimeControlling.h"
#include "Reaper/ReaperRuntimeHeartbeat.h"
#include "Reaper/ReaperRuntimeHeartbeatLease.h"

namespace stagora {

// Owns one runtime start that a REAPER Action asked for. It captures the launch heartbeat's
// token as the start's lease, starts the runtime, and then looks at the bridge folder every poll
// interval: a valid stop intent for the lease stops the runtime and is reported through
// `heartbeatExpired`; a fresh heartbeat under a new token becomes the lease. A heartbeat that goes
// stale or disappears stops nothing. An actor on the core loop: every member is called there.
class ReaperActionStartupCoordinator final : public std::enable_shared_from_this<ReaperActionStartupCoordinator> {
public:
    using Path = std::filesystem::path;
    using Clock = std::chrono::system_clock;
    using Duration = std::chrono::steady_clock::duration;
    // Called once after a successful start; its answer is not used.
    using OpenAdmin = std::function<asio::awaitable<bool>()>;
    // Told the runtime state after a stop intent stopped the runtime.
    using HeartbeatExpired = std::function<asio::awaitable<void>(RuntimeState)>;
    // Waits one poll interval; a throw (cancellation) ends the watching.
    using Sleep = std::function<asio::awaitable<void>(Duration)>;
    using Now = std::function<Clock::time_point()>;

    // Stop reasons handed to the runtime controls.
    static constexpr const char* stopIntentReason = "reaper_stop_intent";
    static constexpr const char* startupFailedReason = "reaper_action_startup_failed";
    static constexpr const char* ownerStopReason = "reaper_action_stop";
    static constexpr const char* stopIntentFileName = "runtime-stop-intent.json";

    // `stopIntent` defaults to the heartbeat's folder + "runtime-stop-intent.json"; both paths are
    // kept with "." and ".." resolved. `sleep` defaults to a steady-clock wait that ends with
    // CancellationError when cancelled; `now` defaults to the system clock.
    static std::shared_ptr<ReaperActionStartupCoordinator> make(
        Executor executor, std::shared_ptr<ReaperActionRuntimeControlling> runtime, ReaperRuntimeHeartbeat heartbeat,
        const Path& heartbeatURL, const std::optional<Path>& stopIntentURL, Duration pollInterval, double staleGracePeriod,
        OpenAdmin openAdmin, HeartbeatExpired heartbeatExpired, Sleep sleep = {}, Now now = {});
    ~ReaperActionStartupCoordinator();

    ReaperActionStartupCoordinator(const ReaperActionStartupCoordinator&) = delete;
    ReaperActionStartupCoordinator& operator=(const ReaperActionStartupCoordinator&) = delete;

    const Path& heartbeatURL() const { return heartbeatURL_; }
    const Path& stopIntentURL() const { return stopIntentURL_; }
    Duration pollInterval() const { return pollInterval_; }
    double staleGracePeriod() const { return staleGracePeriod_; }
    // The watching task of the current start; empty while idle.
    const Task<void>& monitorTask() const { return monitorTask_; }
    // A stop intent has been acted upon during the current start.
    bool expirationHandled() const { return expirationHandled_; }

    // The one start. Throws ReaperActionStartupError::alreadyStarted while a start is watched,
    // ReaperRuntimeHeartbeatError::missingOrStale without a fresh heartbeat (nothing is started
    // then), ReaperActionStartupError::heartbeatExpired when a stop intent came during the start,
    // or what the runtime's start threw (after stopping it once).
    asio::awaitable<RuntimeState> start();
    // Ends the watching and stops the runtime with "reaper_action_stop".
    asio::awaitable<RuntimeState> stop();
    // Ends the watching and stops the runtime naming `reason`.
    asio::awaitable<RuntimeState> stop(std::string reason);
    // Ends the watching; the runtime keeps running.
    void detach();

private:
    ReaperActionStartupCoordinator(Executor executor, std::shared_ptr<ReaperActionRuntimeControlling> runtime,
                                   ReaperRuntimeHeartbeat heartbeat, Path heartbeatURL, Path stopIntentURL,
                                   Duration pollInterval, double staleGracePeriod, OpenAdmin openAdmin,
                                   HeartbeatExpired heartbeatExpired, Sleep sleep, Now now);

    static asio::awaitable<void> monitor(std::weak_ptr<ReaperActionStartupCoordinator> weak, ReaperRuntimeHeartbeatLease lease);
    // Stops the runtime for a stop intent, once per start. `fromWatcher`: called by the watching
    // task itself, which then ends on its own rather than cancelling the very stop it awaits.
    asio::awaitable<void> handleHeartbeatExpiration(bool fromWatcher);
    void endWatching();
    ReaperRuntimeHeartbeatState classify(const ReaperRuntimeHeartbeatLease& lease) const;

    Executor executor_;
    std::shared_ptr<ReaperActionRuntimeControlling> runtime_;
    ReaperRuntimeHeartbeat heartbeat_;
    Path heartbeatURL_;
    Path stopIntentURL_;
    Duration pollInterval_;
    double staleGracePeriod_;
    OpenAdmin openAdmin_;
    HeartbeatExpired heartbeatExpired_;
    Sleep sleep_;
    Now now_;
    Task<void> monitorTask_;
    bool expirationHandled_ = false;
    // Which start owns `monitorTask_`: after an await, a start only ends the watching it began.
    std::uint64_t startGeneration_ = 0;
};

}  // namespace stagora
