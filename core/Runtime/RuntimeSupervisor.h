#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "Models/ApplicationPaths.h"
#include "Models/BundledRuntimeLayout.h"
#include "Models/ComponentRuntimeSnapshot.h"
#include "Models/FullPackRuntimeLayout.h"
#include "Models/RuntimeState.h"
#include "Platform/ChildProcess.h"
#include "Platform/CoreLoop.h"
#include "Platform/FileDescriptor.h"
#include "Platform/HttpClient.h"
#include "Runtime/ComponentRuntimeIPCServing.h"
#include "Runtime/LyricsWorkerTimings.h"
#include "Modules/OptionalModuleManaging.h"
#include "Reaper/ReaperActionRuntimeControlling.h"
#include "Reaper/ReaperBridgeRefresher.h"
#include "Runtime/RuntimeControlTokenProvider.h"
#include "Runtime/RuntimeHealthWatchdog.h"
#include "Runtime/RuntimeLaunchIdentity.h"
#include "Runtime/RuntimeLifecycleLogger.h"
#include "Runtime/RuntimeProcessLifecycle.h"
#include "Runtime/RuntimeRestartPolicy.h"
#include "Support/UUID.h"

namespace stagora {

// How a failed start attempt is handled: a start through start() gives up and shuts down, an
// automatic restart keeps wanting the runtime.
enum class RuntimeStartFailurePolicy { stopOnFailure, retryOnFailure };

// The waits of the supervisor. The defaults are the system's; tests shorten them.
struct RuntimeSupervisorTimings {
    std::chrono::milliseconds readinessTimeout{30000};
    std::chrono::milliseconds readinessPollInterval{200};
    std::chrono::milliseconds readinessRequestTimeout{1000};
    std::chrono::milliseconds contourRequestTimeout{1000};
    std::chrono::milliseconds portProbeTimeout{250};
    std::chrono::milliseconds leaseRenewInterval{2000};
    std::chrono::milliseconds leaseLifetime{6000};
    std::chrono::milliseconds shutdownGracefulTimeout{8000};
    std::chrono::milliseconds shutdownForcedTimeout{2000};
    std::chrono::milliseconds terminationGracePeriod{2000};
    std::chrono::milliseconds terminationForcedTimeout{2000};
    RuntimeRestartPolicy restartPolicy{};
    std::chrono::milliseconds healthProbeInterval{2000};
    std::chrono::milliseconds healthRequestTimeout{1000};
    std::chrono::milliseconds healthMinimumOutage{6000};              // with a definite failure in the streak
    std::chrono::milliseconds healthMinimumUnresponsiveOutage{30000};  // when every probe timed out
    std::chrono::milliseconds logRotationInterval{30000};
    std::int64_t logRotationMaximumBytes = 2'097'152;

    bool operator==(const RuntimeSupervisorTimings&) const = default;
};

// The one actor that owns the local runtime: the runtime server process, the active-runtime
// lease in the bridge folder and the lifecycle log. Its state is touched only on the core loop;
// every awaitable member is awaited there. Start and stop requests arrive serialised by the
// caller. Background tasks hold the supervisor weakly and end when it is gone.
class RuntimeSupervisor final : public ReaperActionRuntimeControlling,
                                public std::enable_shared_from_this<RuntimeSupervisor> {
public:
    using RestartPolicy = RuntimeRestartPolicy;

    // The children's logs, in the Logs folder.
    static constexpr const char* runtimeLogName = "runtime.log";
    static constexpr const char* lyricsWorkerLogName = "lyrics-worker.log";

    // What the supervisor tells its observer each time its state or its wish changes.
    struct StateChange {
        RuntimeState state;
        // Whether the runtime is wanted: a failed state while wanted means a restart is on its way;
        // without it the supervisor has given up until the next start().
        bool wanted = false;
        // The reason code of the stop behind a stopping, stopped or given-up state; empty otherwise.
        std::string stopReason;
        bool operator==(const StateChange&) const = default;
    };
    // Called on the core loop, in order, with every change; it must only hand the value on.
    using StateObserver = std::function<void(const StateChange&)>;

    struct Dependencies {
        ApplicationPaths paths;
        BundledRuntimeLayout runtime;
        std::shared_ptr<RuntimeControlTokenProvider> controlTokenProvider{};
        std::shared_ptr<HttpClient> httpClient{};
        asio::thread_pool* blockingPool = nullptr;  // for port probes; must outlive the supervisor
        std::shared_ptr<const RuntimeProcessLifecycle> processLifecycle{};  // the /proc lifecycle when empty
        std::shared_ptr<ReaperBridgeRefresher> reaperBridge{};             // optional
        RuntimeSupervisorTimings timings{};
        // The Lyrics worker's source without a module manager; none means no full pack.
        std::optional<FullPackRuntimeLayout> fullPack{};
        // Its presence switches on the components socket and the module refresh.
        std::shared_ptr<OptionalModuleManaging> optionalModules{};
        // A new server when empty.
        std::shared_ptr<ComponentRuntimeIPCServing> componentIPCServer{};
        LyricsWorkerTimings workerTimings{};
        // Writes the lifecycle log's lines; the log file itself when empty.
        RuntimeLifecycleLogger::Appender lifecycleLogAppender{};
        // Told of every change of the state, including the ones the supervisor makes by itself
        // (a crash, a restart, a stop when the lease is lost). Optional.
        StateObserver stateObserver{};
    };

    // The worker's bearer token and, once a launch became ready, the port it must come back on.
    struct WorkerRestartContext {
        std::string token;
        std::optional<std::int64_t> port;
        bool operator==(const WorkerRestartContext&) const = default;
    };

    static std::shared_ptr<RuntimeSupervisor> make(Executor executor, Dependencies dependencies);
    ~RuntimeSupervisor() override;

    RuntimeState state() const { return stateValue_; }
    // The state, the wish and the stop reason as the observer last heard them.
    StateChange stateChange() const;

    // Brings the runtime up; returns running(pid) on success. Errors are RuntimeSupervisorError
    // values or the platform's errors.
    asio::awaitable<RuntimeState> start() override;
    asio::awaitable<RuntimeState> stop() override { return stop("explicit_stop"); }
    // Confirmed shutdown of every process tree; never fails. Returns stopped, or failed naming the
    // components whose end could not be confirmed.
    asio::awaitable<RuntimeState> stop(std::string reason) override;

    // One start attempt.
    asio::awaitable<RuntimeState> startOnce(RuntimeStartFailurePolicy failurePolicy);

    // Writes one lifecycle event with the runtime session and generation added. The line is
    // queued for the disk in order; `flushLifecycleLog` waits until every queued line is written.
    void recordLifecycle(std::string_view event, nlohmann::json fields = nlohmann::json::object()) const;
    asio::awaitable<void> flushLifecycleLog() const { return lifecycleLogger_.flush(); }
    // The reason code of a RuntimeSupervisorError, "CancellationError", else the error type's name.
    static std::string lifecycleReason(const std::exception& error);

    // The complete environment of the server process.
    std::map<std::string, std::string> makeEnvironment(const std::string& controlToken,
                                                       const std::optional<std::string>& workerToken,
                                                       std::optional<std::int64_t> workerPort,
                                                       const std::string& runtimeInstanceToken,
                                                       const RuntimeLaunchIdentity& launchIdentity) const;
    // Which contour the process on `port` says it belongs to; nothing when it does not say.
    asio::awaitable<std::optional<std::string>> activeRuntimeContour(std::uint16_t port) const;
    // 32 secure random bytes as 43 characters of unpadded base64url.
    static std::string makeNonce();
    // The largest ready document the readiness wait accepts.
    static constexpr std::size_t readyDocumentLimit = 65536;
    // Whether a ready document names this launch. Read strictly: a member named twice refuses it.
    static bool isCoreReady(std::string_view body, const RuntimeLaunchIdentity& expectedIdentity);
    // Whether something accepts connections on 127.0.0.1:`port`.
    static bool isPortTaken(std::uint16_t port, std::chrono::milliseconds wait);

    // Whether one failed health request counts as a time-out or as a definite failure.
    static RuntimeHealthWatchdog::Outcome healthOutcome(const HttpFailure& failure);
    // The largest ready document a health probe accepts.
    static constexpr std::size_t healthBodyLimit = 16384;
    // Re-inspects the optional modules and starts, restarts or stops the Lyrics worker to match.
    asio::awaitable<void> refreshOptionalModules();
    void scheduleOptionalModuleRefresh();
    // The document served on the components socket, built fresh from the supervisor's state.
    asio::awaitable<ComponentRuntimeSnapshot> componentSnapshot();
    asio::awaitable<std::optional<std::filesystem::path>> installedLyricsWorkerRoot();
    asio::awaitable<std::map<std::string, std::filesystem::path>> installedLanguagePackRoots();
    // The worker root, then the alignment folders in ascending order of their language.
    static std::vector<std::filesystem::path> workerModuleRoots(const std::filesystem::path& core,
                                                                const std::map<std::string, std::filesystem::path>& alignment);
    // The first start of the worker; never throws.
    asio::awaitable<void> startInitialLyricsWorkerIfAvailable();
    void scheduleWorkerRestart();
    void stopWorker(bool clearRestartContext);
    // The complete environment of one worker launch.
    std::map<std::string, std::string> makeWorkerEnvironment(const std::filesystem::path& root,
                                                             const std::map<std::string, std::filesystem::path>& alignmentRoots,
                                                             const std::string& token, const std::string& readinessNonce,
                                                             std::optional<std::int64_t> preferredPort) const;

    std::shared_ptr<ChildProcess> workerProcess() const { return workerProcess_; }
    bool workerReady() const { return workerReady_; }
    const std::optional<WorkerRestartContext>& workerRestartContext() const { return workerRestartContext_; }
    std::int64_t workerRestartAttempt() const { return workerRestartAttempt_; }
    const std::set<std::string>& workerAlignmentLanguages() const { return workerAlignmentLanguages_; }
    const std::optional<std::string>& componentIPCNonce() const { return componentIPCNonce_; }
    std::optional<std::int64_t> activeLeaseWorkerPort() const { return activeLeaseWorkerPort_; }

    // Read-only views for the window and for tests.
    std::int64_t runtimeGeneration() const { return runtimeGeneration_; }
    const std::optional<UUID>& activeLeaseRuntimeSessionID() const { return activeLeaseRuntimeSessionID_; }
    const std::optional<std::string>& activeLeaseToken() const { return activeLeaseToken_; }
    bool desiredRunning() const { return desiredRunning_; }
    std::shared_ptr<ChildProcess> process() const { return process_; }
    const std::map<std::string, std::set<RuntimeProcessIdentity>>& confirmedShutdownTrees() const { return confirmedShutdownTrees_; }
    const std::set<std::string>& unconfirmedShutdownComponents() const { return unconfirmedShutdownComponents_; }
    // The identifiers of the remembered roots, per component.
    std::map<std::string, std::set<std::int32_t>> leftoverShutdownRoots() const;
    const RuntimeSupervisorTimings& timings() const { return timings_; }
    const RestartPolicy& restartPolicy() const { return timings_.restartPolicy; }
    std::int64_t restartAttempt() const { return restartAttempt_; }

private:
    RuntimeSupervisor(Executor executor, Dependencies dependencies);

    // Every change of the state goes through here, so that the observer hears of it.
    void setState(RuntimeState state);
    void setDesiredRunning(bool wanted);
    void announceState();

    // Start.
    void checkPayload() const;
    asio::awaitable<void> probePorts() const;
    // Waits until `child`, the attempt's own server, names this launch as ready. Throws
    // CancellationError once the attempt is no longer current.
    asio::awaitable<void> waitForRuntimeReadiness(RuntimeLaunchIdentity expectedIdentity, std::shared_ptr<ChildProcess> child,
                                                  std::uint64_t attempt);
    // Whether start attempt `attempt` still speaks for the supervisor: the runtime is wanted and
    // no stop (nor a later attempt) has come since it began.
    bool isCurrentStartAttempt(std::uint64_t attempt) const { return desiredRunning_ && startAttemptSerial_ == attempt; }
    void processDidTerminate(const std::shared_ptr<ChildProcess>& child, const ChildExitStatus& status);
    asio::awaitable<void> handleStartFailure(std::exception_ptr failure, RuntimeStartFailurePolicy policy);

    // Runs `work` (file work) on the disk lane of the blocking pool, in order with the other file
    // work of the supervisor, and resumes on the loop; inline when there is no pool.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> onDiskLane(F work) {
        if (!diskLane_) co_return work();
        auto job = [work = std::move(work)](const std::atomic<bool>&) mutable { return work(); };
        co_return co_await runBlocking(*diskLane_, std::move(job));
    }

    // Lease. Each file operation is a suspension: callers re-check what they hold after it.
    asio::awaitable<void> claimRuntimeLease(std::optional<std::int64_t> workerPort, RuntimeStartFailurePolicy policy);
    asio::awaitable<void> startActiveRuntimeLease(std::optional<std::int64_t> workerPort);
    asio::awaitable<RuntimeLaunchIdentity> nextRuntimeLaunchIdentity();
    asio::awaitable<void> stopActiveRuntimeLease();
    struct ActiveRuntimeLeasePayload makeActiveRuntimeLease(const std::string& token, std::optional<std::int64_t> workerPort) const;
    // A first claim of the lease, or a rewrite of the one held; both on the disk lane.
    enum class ActiveRuntimeLeaseWrite { claim, renew };
    asio::awaitable<void> writeActiveRuntimeLease(ActiveRuntimeLeaseWrite write, std::string token,
                                                  std::optional<std::int64_t> workerPort);
    // Lets go of everything this process held under its lease; the file is not touched.
    void forgetActiveRuntimeLease();
    asio::awaitable<void> renewActiveRuntimeLease(std::string token);
    // Rewrites the lease held under `token`; hands back the failure, after failing closed when the
    // lease still held was lost.
    asio::awaitable<std::exception_ptr> rewriteActiveRuntimeLease(std::string token, std::optional<std::int64_t> workerPort);
    asio::awaitable<void> renewActiveRuntimeLeaseForLaunch();
    void handleActiveRuntimeLeaseOwnershipLoss();
    static asio::awaitable<void> leaseRenewalLoop(std::weak_ptr<RuntimeSupervisor> weak, std::string token,
                                                  std::chrono::milliseconds interval);

    // Shutdown.
    asio::awaitable<RuntimeState> performShutdown(std::vector<struct RuntimeShutdownTarget> targets,
                                                  std::map<std::string, std::set<RuntimeProcessIdentity>> trees,
                                                  std::set<std::string> unconfirmed,
                                                  std::chrono::system_clock::time_point startedAt);
    static asio::awaitable<RuntimeState> runShutdown(std::weak_ptr<RuntimeSupervisor> weak,
                                                     std::vector<struct RuntimeShutdownTarget> targets,
                                                     std::map<std::string, std::set<RuntimeProcessIdentity>> trees,
                                                     std::set<std::string> unconfirmed,
                                                     std::chrono::system_clock::time_point startedAt);
    void cleanupExitedProcessHandles();
    // Remembers the root of `component` that ended on its own, while its group still has members.
    void rememberEndedRoot(const std::string& component, std::int32_t root);
    void requestTermination(const std::shared_ptr<ChildProcess>& child, std::string component, std::string forceKillEvent,
                            std::optional<std::string> reason = std::nullopt);

    // Exit and restart; stable-run reset.
    void scheduleRuntimeRestart();
    asio::awaitable<void> performRuntimeRestart();
    static asio::awaitable<void> restartAfter(std::weak_ptr<RuntimeSupervisor> weak, std::chrono::milliseconds delay);
    void scheduleStableRuntimeReset(const std::shared_ptr<ChildProcess>& child);
    void resetRestartAttemptsIfStable(const std::shared_ptr<ChildProcess>& child);
    static asio::awaitable<void> stableRuntimeTimer(std::weak_ptr<RuntimeSupervisor> weak, std::weak_ptr<ChildProcess> child,
                                                    std::chrono::milliseconds period);

    // Health monitoring of the running server.
    void startRuntimeHealthMonitor(const std::shared_ptr<ChildProcess>& child, RuntimeLaunchIdentity expectedIdentity);
    asio::awaitable<RuntimeHealthWatchdog::Outcome> runtimeHealthOutcome(std::shared_ptr<ChildProcess> child,
                                                                       RuntimeLaunchIdentity expectedIdentity);
    bool handleRuntimeHealth(const RuntimeHealthWatchdog::Action& action, const std::shared_ptr<ChildProcess>& child,
                             const RuntimeHealthWatchdog& watchdog);
    static asio::awaitable<void> runtimeHealthLoop(std::weak_ptr<RuntimeSupervisor> weak, std::weak_ptr<ChildProcess> child,
                                                   RuntimeLaunchIdentity expectedIdentity, RuntimeHealthWatchdog watchdog,
                                                   std::chrono::milliseconds interval);

    // Child log rotation.
    void startChildLogRotation();
    asio::awaitable<void> rotateChildLogsIfNeeded();
    static asio::awaitable<void> childLogRotationLoop(std::weak_ptr<RuntimeSupervisor> weak, std::chrono::milliseconds interval);
    // Components socket and module refresh.
    void startComponentIPC();
    void stopComponentIPC();
    void addComponentIPCEnvironment(std::map<std::string, std::string>& environment) const;
    asio::awaitable<void> performOptionalModuleRefresh(UUID id);
    void cancelOptionalModuleRefresh();

    // Lyrics worker.
    // What a worker start within `session` runs: the worker's root and its language packs.
    // No root throws fullPackMissing; a stop, a cancellation or another session meanwhile
    // throws CancellationError.
    struct LyricsWorkerSources {
        std::filesystem::path root;
        std::map<std::string, std::filesystem::path> alignment;
    };
    asio::awaitable<LyricsWorkerSources> findLyricsWorkerSources(std::optional<UUID> session);
    std::filesystem::path lyricsWorkerReadinessFile() const;
    // On the disk lane: the readiness folder made private, an earlier readiness document removed
    // and the worker's log opened for the next launch.
    asio::awaitable<FileDescriptor> prepareLyricsWorkerFiles();
    // Forgets the current worker's readiness document and removes it on the disk lane.
    void discardLyricsWorkerReadiness();
    // Launches a worker writing to `log` (from prepareLyricsWorkerFiles); returns its readiness file.
    std::filesystem::path startLyricsWorker(const std::filesystem::path& root,
                                            const std::map<std::string, std::filesystem::path>& alignmentRoots,
                                            const std::string& token, const std::string& readinessNonce,
                                            std::optional<std::int64_t> preferredPort, FileDescriptor log);
    asio::awaitable<std::int64_t> waitForLyricsWorkerReadiness(std::filesystem::path file, std::string nonce, std::string token,
                                                               std::shared_ptr<ChildProcess> expectedProcess);
    asio::awaitable<void> waitForLyricsWorkerHealth(std::int64_t port, std::string token,
                                                    std::shared_ptr<ChildProcess> expectedProcess);
    void workerDidTerminate(const std::shared_ptr<ChildProcess>& child, const ChildExitStatus& status);
    asio::awaitable<void> performWorkerRestart();
    void scheduleStableWorkerReset(const std::shared_ptr<ChildProcess>& worker);
    asio::awaitable<void> updateActiveRuntimeLeaseWorkerPort(std::optional<std::int64_t> port);
    void cancelWorkerTasks();
    void addWorkerShutdownTarget(std::vector<struct RuntimeShutdownTarget>& targets) const;
    void clearWorkerShutdownState();
    void cleanupExitedWorkerHandles();

    Executor executor_;
    ApplicationPaths paths_;
    BundledRuntimeLayout runtime_;
    std::shared_ptr<RuntimeControlTokenProvider> controlTokenProvider_;
    std::shared_ptr<HttpClient> httpClient_;
    asio::thread_pool* blockingPool_;
    std::shared_ptr<const RuntimeProcessLifecycle> processLifecycle_;
    std::shared_ptr<ReaperBridgeRefresher> reaperBridge_;
    RuntimeSupervisorTimings timings_;
    // File work of the lease and the children's logs, in order, off the loop.
    std::optional<BlockingLane> diskLane_;
    RuntimeLifecycleLogger lifecycleLogger_;

    std::shared_ptr<ChildProcess> process_;
    std::optional<FileDescriptor> logHandle_;
    RuntimeState stateValue_ = RuntimeState::stopped();
    bool desiredRunning_ = false;
    StateObserver stateObserver_;
    // The reason of the latest stop; cleared by start().
    std::string stopReason_;
    std::optional<StateChange> announcedState_;
    std::int64_t restartAttempt_ = 0;
    Task<void> runtimeHealthTask_;
    Task<void> restartTask_;
    Task<void> stableRuntimeTask_;
    Task<void> logRotationTask_;
    Task<void> activeLeaseTask_;
    std::optional<std::string> activeLeaseToken_;
    std::optional<UUID> activeLeaseRuntimeSessionID_;
    std::optional<std::int64_t> activeLeaseWorkerPort_;
    std::optional<std::string> activeRuntimeBuildHash_;
    std::optional<std::string> activeBridgeBuildHash_;
    std::optional<Task<RuntimeState>> shutdownTask_;
    std::uint64_t shutdownSerial_ = 0;
    std::map<std::string, std::set<RuntimeProcessIdentity>> confirmedShutdownTrees_;
    std::set<std::string> unconfirmedShutdownComponents_;
    // Roots that ended before a stop could capture their trees (a server or a worker that died, a
    // component that a stop could not confirm), each with the last moment at which it was known to
    // hold its identifier: the next stop looks for what is left in their groups, and takes a group
    // of that number for the root's only while a member that had started by then is in it. Only
    // groups that still have members are kept, so crashes add nothing for good.
    std::map<std::string, std::map<std::int32_t, RuntimeProcessMoment>> leftoverShutdownRoots_;
    // Counts start attempts and stops: an attempt is current while the count is its own.
    std::uint64_t startAttemptSerial_ = 0;
    // Set while an automatic restart runs its attempt (not while it waits for its delay).
    bool restartAttemptRunning_ = false;
    std::int64_t runtimeGeneration_ = 0;
    std::int64_t preparedRuntimeGeneration_ = 0;
    std::optional<std::string> pendingTerminationReason_;
    std::optional<std::chrono::system_clock::time_point> runtimeRecoveryStartedAt_;
    std::chrono::system_clock::time_point applicationProcessStartedAt_;

    std::optional<FullPackRuntimeLayout> fullPack_;
    std::shared_ptr<OptionalModuleManaging> optionalModules_;
    std::shared_ptr<ComponentRuntimeIPCServing> componentIPCServer_;
    LyricsWorkerTimings workerTimings_;
    std::optional<std::string> componentIPCNonce_;
    Task<void> componentRefreshTask_;
    std::optional<UUID> componentRefreshID_;
    std::shared_ptr<ChildProcess> workerProcess_;
    std::optional<FileDescriptor> workerLogHandle_;
    std::optional<std::filesystem::path> workerReadinessURL_;
    // Worker file preparations queued on the disk lane, and the one the current readiness
    // document belongs to.
    std::uint64_t workerFilesPrepared_ = 0;
    std::uint64_t workerReadinessPreparation_ = 0;
    bool workerReady_ = false;
    bool workerStarting_ = false;
    std::set<std::string> workerAlignmentLanguages_;
    std::vector<std::filesystem::path> workerModuleRoots_;
    std::int64_t workerRestartAttempt_ = 0;
    Task<void> workerRestartTask_;
    Task<void> stableWorkerTask_;
    std::optional<WorkerRestartContext> workerRestartContext_;
    std::optional<std::chrono::system_clock::time_point> workerRecoveryStartedAt_;
};

}  // namespace stagora
