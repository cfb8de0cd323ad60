/*
 * Starts, watches, restarts and stops the lyrics worker child process that runs alongside the
 * runtime. A start finds the installed worker and language pack roots, then prepares the readiness
 * folder and log on the disk lane. It launches Python with an environment built here and waits for
 * a readiness document that matches a fresh nonce and the child's pid, then for an authorised
 * health check. Only then does it write the worker port into the active lease. workerStarting_
 * keeps starts from overlapping. The lease session ID captured at the start is checked after
 * suspensions, so a start that outlives its session is cancelled.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "Generated/GeneratedRuntimeContours.h"
#include "Models/ApplicationPaths.h"
#include "Models/ActiveRuntimeLeasePayload.h"
#include "Runtime/ActiveRuntimeLeaseStore.h"
#include "Runtime/LyricsWorkerRuntimeContract.h"
#include "Runtime/RuntimeLifecycleSupport.h"
#include "Runtime/RuntimeLogFile.h"
#include "Runtime/RuntimeShutdownTarget.h"
#include "Runtime/RuntimeSupervisor.h"
#include "Runtime/RuntimeSupervisorError.h"
#include "Support/StrictJSON.h"

namespace stagora {

namespace {

namespace fs = std::filesystem;

// Both checks must pass; the error_code overload does not throw, so a filesystem error counts as
// not a regular file.
bool isExecutableFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Clamped at 0 so a wall clock stepped backwards never gives a negative duration.
std::int64_t millisecondsSince(std::chrono::system_clock::time_point start) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
    return elapsed < 0 ? 0 : elapsed;
}

// Turns any exception into lifecycle reason text; an exception not derived from std::exception
// becomes Error.
std::string failureReason(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return RuntimeSupervisor::lifecycleReason(error);
    } catch (...) {
    }
    return "Error";
}

RuntimeSupervisorError supervisorError(RuntimeSupervisorError::Case kind) { return RuntimeSupervisorError(kind); }

}  // namespace

// The environment is built from scratch. HOME, LANG, LC_ALL, USER and LOGNAME are carried over
// only when set, and PATH puts the pack's bin and python/bin ahead of /usr/bin and /bin. A
// preferred port is passed only within 1–65535, so 0 or 70000 leaves the choice to the worker. The
// model, alignment and offline settings are added only when optionalModules_ is set.
std::map<std::string, std::string> RuntimeSupervisor::makeWorkerEnvironment(
    const std::filesystem::path& root, const std::map<std::string, std::filesystem::path>& alignmentRoots,
    const std::string& token, const std::string& readinessNonce, std::optional<std::int64_t> preferredPort) const {
    const auto readinessFile = lyricsWorkerReadinessFile();
    const auto readinessFolder = readinessFile.parent_path();
    std::map<std::string, std::string> environment;
    for (const char* name : {"HOME", "LANG", "LC_ALL", "USER", "LOGNAME"}) {
        if (const char* value = std::getenv(name)) environment[name] = value;
    }
    environment["PATH"] = standardizedPath(root / "bin").string() + ":" + standardizedPath(root / "python" / "bin").string() +
                          ":/usr/bin:/bin";
    environment["TMPDIR"] = standardizedPath(readinessFolder).string();
    environment["STAGORA_RUNTIME_PROFILE"] = "packaged";
    environment["LYRICS_WORKER_AUTH_TOKEN"] = token;
    environment["LYRICS_WORKER_READINESS_FILE"] = standardizedPath(readinessFile).string();
    environment["LYRICS_WORKER_READINESS_NONCE"] = readinessNonce;
    if (isExecutableFile(runtime_.audioToolExecutable())) {
        environment["LYRICS_WORKER_AUDIO_TOOL"] = standardizedPath(runtime_.audioToolExecutable()).string();
    }
    if (preferredPort && *preferredPort >= 1 && *preferredPort <= 65535) {
        environment["LYRICS_WORKER_PORT"] = std::to_string(*preferredPort);
    }
    if (optionalModules_) {
        environment["LYRICS_WORKER_MODEL_ROOT"] = standardizedPath(root / "models").string();
        environment["LYRICS_WORKER_ALIGNMENT_ROOTS"] = LyricsWorkerRuntimeContract::alignmentRootsJSON(alignmentRoots);
        environment["HF_HUB_OFFLINE"] = "1";
        environment["TRANSFORMERS_OFFLINE"] = "1";
        environment["PYTHONDONTWRITEBYTECODE"] = "1";
        environment["PYTHONNOUSERSITE"] = "1";
    }
    return environment;
}

// A missing root, or a start that is no longer wanted, cancelled or outlived by its session, is
// reported as fullPackMissing. The same conditions after the language packs are read throw
// CancellationError instead.
asio::awaitable<RuntimeSupervisor::LyricsWorkerSources> RuntimeSupervisor::findLyricsWorkerSources(std::optional<UUID> session) {
    auto root = co_await installedLyricsWorkerRoot();
    bool cancelled = co_await isCancelled();
    if (!root || !desiredRunning_ || cancelled || activeLeaseRuntimeSessionID_ != session) {
        throw supervisorError(RuntimeSupervisorError::Case::fullPackMissing);
    }
    auto alignment = co_await installedLanguagePackRoots();
    cancelled = co_await isCancelled();
    if (!desiredRunning_ || cancelled || activeLeaseRuntimeSessionID_ != session) throw CancellationError();
    co_return LyricsWorkerSources{std::move(*root), std::move(alignment)};
}

// The session is captured before the first suspension so each later step can tell whether the
// lease was replaced meanwhile. An overlapping call returns at once.
asio::awaitable<void> RuntimeSupervisor::startInitialLyricsWorkerIfAvailable() {
    auto self = shared_from_this();
    if (workerStarting_) co_return;
    workerStarting_ = true;
    const auto session = activeLeaseRuntimeSessionID_;
    std::shared_ptr<ChildProcess> launched;
    std::exception_ptr failure;
    try {
        auto token = makeNonce();
        auto sources = co_await findLyricsWorkerSources(session);
        // The context is recorded with the token before launch and no port yet, so an exit during
        // readiness can still schedule a restart with the same token.
        workerRestartContext_ = WorkerRestartContext{token, std::nullopt};
        auto nonce = makeNonce();
        FileDescriptor log = co_await prepareLyricsWorkerFiles();
        bool cancelled = co_await isCancelled();
        if (!desiredRunning_ || cancelled || activeLeaseRuntimeSessionID_ != session) throw CancellationError();
        auto readiness = startLyricsWorker(sources.root, sources.alignment, token, nonce, std::nullopt, std::move(log));
        // Pins this child so later checks can tell it apart from a worker started in its place.
        launched = workerProcess_;
        std::int64_t port = co_await waitForLyricsWorkerReadiness(readiness, nonce, token, launched);
        cancelled = co_await isCancelled();
        if (!desiredRunning_ || cancelled || activeLeaseRuntimeSessionID_ != session) throw CancellationError();
        // The port is kept so that a restart asks for the same one.
        workerRestartContext_ = WorkerRestartContext{token, port};
        // The lease names the worker before anyone is told it is ready.
        co_await updateActiveRuntimeLeaseWorkerPort(port);
        cancelled = co_await isCancelled();
        if (!desiredRunning_ || cancelled || activeLeaseRuntimeSessionID_ != session || launched != workerProcess_) throw CancellationError();
        workerReady_ = true;
        scheduleStableWorkerReset(launched);
        recordLifecycle("worker_ready", {{"pid", workerProcess_ ? workerProcess_->processIdentifier() : 0}, {"port", port}});
    } catch (...) {
        failure = std::current_exception();
    }
    // The worker is stopped and the lease port cleared only while the session is unchanged, and a
    // failed lease write is ignored here. stopWorker clears the restart state only when no restart
    // context exists, such as when sources could not be found.
    if (failure) {
        if (!workerRecoveryStartedAt_) workerRecoveryStartedAt_ = std::chrono::system_clock::now();
        if (activeLeaseRuntimeSessionID_ == session) {
            if (!launched || launched == workerProcess_) stopWorker(!workerRestartContext_);
            try {
                co_await updateActiveRuntimeLeaseWorkerPort(std::nullopt);
            } catch (...) {
            }
        }
        recordLifecycle("worker_degraded", {{"phase", "initial_start"}, {"reason", failureReason(failure)}});
    }
    // Reset on every path, since all failures are caught above.
    workerStarting_ = false;
}

std::filesystem::path RuntimeSupervisor::lyricsWorkerReadinessFile() const {
    return paths_.caches() / GeneratedRuntimeContours::Handoff::lyricsWorkerReadiness;
}

// The old readiness document is removed before the log opens. A file that is already absent is not
// an error, but any other removal failure throws. The counter rises before the suspension so that
// startLyricsWorker and discardLyricsWorkerReadiness can compare preparations.
asio::awaitable<FileDescriptor> RuntimeSupervisor::prepareLyricsWorkerFiles() {
    auto self = shared_from_this();
    auto prepare = [readinessFile = lyricsWorkerReadinessFile(), logFile = paths_.logs() / lyricsWorkerLogName] {
        const auto readinessFolder = readinessFile.parent_path();
        createDirectories(readinessFolder, 0700);
        // A folder that existed with wider permissions is narrowed.
        std::filesystem::permissions(readinessFolder, std::filesystem::perms::owner_all);
        // A document left by an earlier worker must never be read for this one.
        std::error_code removal;
        std::filesystem::remove(readinessFile, removal);
        if (removal) throw std::filesystem::filesystem_error("cannot remove the old readiness document", readinessFile, removal);
        return RuntimeLogFile::openForAppending(logFile, RuntimeLogFile::defaultMaximumBytes, RuntimeLogFile::defaultBackupCount);
    };
    ++workerFilesPrepared_;
    FileDescriptor log = co_await onDiskLane(std::move(prepare));
    co_return log;
}

// The readiness path is forgotten at once even when the file is left in place. Without a disk lane
// the removal runs inline.
void RuntimeSupervisor::discardLyricsWorkerReadiness() {
    if (!workerReadinessURL_) return;
    auto file = *std::exchange(workerReadinessURL_, std::nullopt);
    // A preparation queued since this worker's own has removed the document already, and the one
    // there now may be the next worker's.
    if (workerReadinessPreparation_ != workerFilesPrepared_) return;
    // On the disk lane, so it is done before the next launch prepares its files there.
    auto removal = [file] {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    };
    if (diskLane_) {
        asio::post(*diskLane_, std::move(removal));
    } else {
        removal();
    }
}

// The working directory is the worker code folder when optionalModules_ is set, and the pack root
// otherwise. On success the supervisor takes the child, the alignment language set, the module
// roots and the log descriptor. The exit callback holds only a weak pointer, so an exit after the
// supervisor is gone is dropped.
std::filesystem::path RuntimeSupervisor::startLyricsWorker(const std::filesystem::path& root,
                                                           const std::map<std::string, std::filesystem::path>& alignmentRoots,
                                                           const std::string& token, const std::string& readinessNonce,
                                                           std::optional<std::int64_t> preferredPort, FileDescriptor log) {
    const auto readinessFile = lyricsWorkerReadinessFile();
    ChildProcessSpec launchSpec;
    launchSpec.executable = FullPackRuntimeLayout::pythonExecutable(root);
    launchSpec.arguments = {"-m", "lyrics_worker.runtime_entry"};
    launchSpec.workingDirectory = optionalModules_ ? runtime_.workerCode() : root;
    launchSpec.environment = makeWorkerEnvironment(root, alignmentRoots, token, readinessNonce, preferredPort);
    launchSpec.outputDescriptor = log.get();
    workerReady_ = false;
    std::weak_ptr<RuntimeSupervisor> weak = weak_from_this();
    // A failed launch throws here; the descriptor closes with `log`.
    auto child = ChildProcess::launch(executor_, launchSpec, [weak](const std::shared_ptr<ChildProcess>& ended, const ChildExitStatus& status) {
        if (auto supervisor = weak.lock()) supervisor->workerDidTerminate(ended, status);
    });
    workerProcess_ = child;
    workerAlignmentLanguages_.clear();
    for (const auto& [language, folder] : alignmentRoots) workerAlignmentLanguages_.insert(language);
    workerModuleRoots_ = workerModuleRoots(root, alignmentRoots);
    workerLogHandle_.emplace(log.release());
    workerReadinessURL_ = readinessFile;
    // Worker starts never overlap: the latest preparation is this launch's.
    workerReadinessPreparation_ = workerFilesPrepared_;
    return readinessFile;
}

// On each pass it checks the deadline, cancellation and that the expected child is still the
// current running worker. lstat treats the document as present as soon as any entry exists, even a
// symbolic link. A document that fails the nonce or pid check fails the start as
// workerReadinessInvalid rather than being polled again. The health wait has its own timeout.
asio::awaitable<std::int64_t> RuntimeSupervisor::waitForLyricsWorkerReadiness(std::filesystem::path file, std::string nonce,
                                                                             std::string token,
                                                                             std::shared_ptr<ChildProcess> expectedProcess) {
    auto self = shared_from_this();
    const auto deadline = std::chrono::system_clock::now() + workerTimings_.readinessTimeout;
    for (;;) {
        if (std::chrono::system_clock::now() >= deadline) throw supervisorError(RuntimeSupervisorError::Case::workerReadinessTimedOut);
        co_await throwIfCancelled();
        if (workerProcess_ != expectedProcess || !expectedProcess->isRunning()) {
            throw supervisorError(RuntimeSupervisorError::Case::workerExitedBeforeReadiness);
        }
        struct stat status {};
        if (::lstat(file.c_str(), &status) == 0) {
            std::int64_t port = 0;
            try {
                port = LyricsWorkerRuntimeContract::loadReadiness(file, nonce, expectedProcess->processIdentifier()).port;
            } catch (...) {
                throw supervisorError(RuntimeSupervisorError::Case::workerReadinessInvalid);
            }
            co_await waitForLyricsWorkerHealth(port, token, expectedProcess);
            co_return port;
        }
        co_await sleepFor(workerTimings_.readinessPollInterval);
    }
}

asio::awaitable<void> RuntimeSupervisor::waitForLyricsWorkerHealth(std::int64_t port, std::string token,
                                                                   std::shared_ptr<ChildProcess> expectedProcess) {
    auto self = shared_from_this();
    const auto deadline = std::chrono::system_clock::now() + workerTimings_.healthTimeout;
    const auto url = "http://127.0.0.1:" + std::to_string(port) + std::string(GeneratedRuntimeContours::Health::lyricsWorkerReady);
    for (;;) {
        if (std::chrono::system_clock::now() >= deadline) throw supervisorError(RuntimeSupervisorError::Case::workerHealthCheckTimedOut);
        co_await throwIfCancelled();
        if (workerProcess_ != expectedProcess || !expectedProcess->isRunning()) {
            throw supervisorError(RuntimeSupervisorError::Case::workerExitedBeforeReadiness);
        }
        HttpRequest request;
        request.url = url;
        request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
        request.timeout = workerTimings_.healthRequestTimeout;
        request.maximumBodyBytes = 16384;
        HttpResult result = co_await httpClient_->send(request);
        const HttpResponse* response = responseOf(result);
        if (response && response->status == 200) {
            auto document = StrictJSON::tryParse(response->body, 16384);
            if (document && document->is_object() && StrictJSON::boolean(*document, "ok") == std::optional<bool>(true)) co_return;
        }
        co_await sleepFor(workerTimings_.healthPollInterval);
    }
}

// An exit of a worker already replaced or stopped is ignored. A restart is scheduled only while
// the runtime is wanted and running and a restart context exists.
void RuntimeSupervisor::workerDidTerminate(const std::shared_ptr<ChildProcess>& child, const ChildExitStatus& status) {
    if (!workerProcess_ || workerProcess_ != child) return;
    workerReady_ = false;
    stableWorkerTask_.cancel();
    stableWorkerTask_ = {};
    workerProcess_.reset();
    workerLogHandle_.reset();
    // What the worker started may outlive it in its group; the next stop stops that too.
    rememberEndedRoot("lyrics_worker", child->processIdentifier());
    recordLifecycle("worker_exit_observed", {{"reason", status.text()}, {"pid", child->processIdentifier()}});
    if (desiredRunning_ && process_ && process_->isRunning() && workerRestartContext_) {
        if (!workerRecoveryStartedAt_) workerRecoveryStartedAt_ = std::chrono::system_clock::now();
        scheduleWorkerRestart();
    }
}

// At most one restart is pending. The attempt count rises when a restart is scheduled: the first
// is logged as attempt 1 with delay(0), the next as attempt 2 with delay(1), until a stable worker
// resets the count.
void RuntimeSupervisor::scheduleWorkerRestart() {
    if (workerRestartTask_.valid() || !workerRestartContext_) return;
    const auto attempt = workerRestartAttempt_;
    workerRestartAttempt_ = attempt + 1;
    auto wait = timings_.restartPolicy.delay(attempt);
    nlohmann::json fields{{"attempt", attempt + 1}, {"delay_ms", static_cast<std::int64_t>(wait.count())}};
    if (workerRestartContext_->port) fields["port"] = *workerRestartContext_->port;
    recordLifecycle("worker_restart_scheduled", fields);
    workerRestartTask_ = spawnTask(executor_, [](std::weak_ptr<RuntimeSupervisor> weak, std::chrono::milliseconds wait) -> asio::awaitable<void> {
        bool slept = co_await sleepForUnlessCancelled(wait);
        if (!slept) co_return;
        auto supervisor = weak.lock();
        if (!supervisor) co_return;
        co_await supervisor->performWorkerRestart();
    }(weak_from_this(), wait));
}

// The task handle is cleared first so that a failure here can schedule the next attempt. The
// context is copied because the member can change across the suspensions.
asio::awaitable<void> RuntimeSupervisor::performWorkerRestart() {
    auto self = shared_from_this();
    workerRestartTask_ = {};
    if (!desiredRunning_ || !process_ || !process_->isRunning() || workerProcess_ || !workerRestartContext_ || workerStarting_) {
        co_return;
    }
    const WorkerRestartContext context = *workerRestartContext_;
    workerStarting_ = true;
    const auto session = activeLeaseRuntimeSessionID_;
    std::exception_ptr failure;
    try {
        auto sources = co_await findLyricsWorkerSources(session);
        if (workerProcess_) throw CancellationError();
        auto nonce = makeNonce();
        FileDescriptor log = co_await prepareLyricsWorkerFiles();
        bool stale = co_await isCancelled();
        if (stale || !desiredRunning_ || activeLeaseRuntimeSessionID_ != session || workerProcess_) throw CancellationError();
        auto readiness = startLyricsWorker(sources.root, sources.alignment, context.token, nonce, context.port, std::move(log));
        auto launched = workerProcess_;
        std::int64_t port = co_await waitForLyricsWorkerReadiness(readiness, nonce, context.token, launched);
        bool cancelled = co_await isCancelled();
        if (!desiredRunning_ || cancelled || activeLeaseRuntimeSessionID_ != session) throw CancellationError();
        // For example, a context port of 8123 and a worker that reports 8124 stop the new worker
        // and fail this attempt, which is retried below.
        if (context.port && port != *context.port) {
            // The runtime learnt the old endpoint; a worker elsewhere is of no use to it.
            stopWorker(false);
            throw supervisorError(RuntimeSupervisorError::Case::workerRestartPortChanged);
        }
        workerRestartContext_ = WorkerRestartContext{context.token, port};
        co_await updateActiveRuntimeLeaseWorkerPort(port);
        cancelled = co_await isCancelled();
        if (!desiredRunning_ || cancelled || activeLeaseRuntimeSessionID_ != session || launched != workerProcess_) throw CancellationError();
        workerReady_ = true;
        if (workerProcess_) scheduleStableWorkerReset(workerProcess_);
        nlohmann::json fields{{"pid", workerProcess_ ? workerProcess_->processIdentifier() : 0}, {"port", port}};
        if (workerRecoveryStartedAt_) fields["duration_ms"] = millisecondsSince(*workerRecoveryStartedAt_);
        recordLifecycle("worker_restart_completed", fields);
        workerRecoveryStartedAt_.reset();
        if (!optionalModules_ && !context.port && process_ && process_->isRunning()) {
            // Without a module manager the server learns the worker only from its environment:
            // its next launch carries the endpoint.
            pendingTerminationReason_ = "worker_endpoint_available";
            recordLifecycle("runtime_restart_requested", {{"reason", "worker_endpoint_available"}, {"pid", process_->processIdentifier()}});
            requestTermination(process_, "runtime", "process_force_kill");
        }
    } catch (...) {
        failure = std::current_exception();
    }
    workerStarting_ = false;
    // A failure after the session changed is dropped, with no stop and no retry.
    if (!failure || activeLeaseRuntimeSessionID_ != session) co_return;
    if (workerProcess_) stopWorker(false);
    recordLifecycle("worker_restart_failed", {{"reason", failureReason(failure)}});
    if (desiredRunning_ && process_ && process_->isRunning()) scheduleWorkerRestart();
}

// Termination is requested only for a worker that is still running. With clearRestartContext, the
// token, attempt count and recovery clock go as well, so no further restart is scheduled and the
// next start begins at attempt 0.
void RuntimeSupervisor::stopWorker(bool clearRestartContext) {
    workerReady_ = false;
    stableWorkerTask_.cancel();
    stableWorkerTask_ = {};
    workerRestartTask_.cancel();
    workerRestartTask_ = {};
    auto worker = std::exchange(workerProcess_, nullptr);
    if (worker && worker->isRunning()) requestTermination(worker, "lyrics_worker", "process_force_kill");
    workerLogHandle_.reset();
    discardLyricsWorkerReadiness();
    if (clearRestartContext) {
        workerRestartContext_.reset();
        workerRestartAttempt_ = 0;
        workerRecoveryStartedAt_.reset();
    }
}

// After stablePeriod, the backoff attempt is reset to 0 only if the same worker is still current,
// running and ready; any change in between makes the task do nothing.
void RuntimeSupervisor::scheduleStableWorkerReset(const std::shared_ptr<ChildProcess>& worker) {
    stableWorkerTask_.cancel();
    std::weak_ptr<ChildProcess> weakWorker = worker;
    stableWorkerTask_ = spawnTask(executor_, [](std::weak_ptr<RuntimeSupervisor> weak, std::weak_ptr<ChildProcess> weakWorker,
                                                std::chrono::milliseconds period) -> asio::awaitable<void> {
        bool slept = co_await sleepForUnlessCancelled(period);
        if (!slept) co_return;
        auto supervisor = weak.lock();
        auto worker = weakWorker.lock();
        if (!supervisor || !worker) co_return;
        if (supervisor->workerProcess_ != worker || !worker->isRunning() || !supervisor->workerReady_) co_return;
        supervisor->stableWorkerTask_ = {};
        if (supervisor->workerRestartAttempt_ > 0) {
            supervisor->workerRestartAttempt_ = 0;
            supervisor->recordLifecycle("worker_restart_backoff_reset", {{"pid", worker->processIdentifier()}});
        }
    }(weak_from_this(), weakWorker, timings_.restartPolicy.stablePeriod));
}

// The port is stored before the rewrite, so later renewals carry it even if this write fails. With
// no token it throws ownership lost without touching the disk.
asio::awaitable<void> RuntimeSupervisor::updateActiveRuntimeLeaseWorkerPort(std::optional<std::int64_t> port) {
    auto self = shared_from_this();
    if (!activeLeaseToken_) throw RuntimeSupervisorError(RuntimeSupervisorError::Case::activeRuntimeLeaseOwnershipLost);
    activeLeaseWorkerPort_ = port;
    std::exception_ptr failure = co_await rewriteActiveRuntimeLease(*activeLeaseToken_, port);
    if (failure) std::rethrow_exception(failure);
}

void RuntimeSupervisor::cancelWorkerTasks() {
    stableWorkerTask_.cancel();
    stableWorkerTask_ = {};
    workerRestartTask_.cancel();
    workerRestartTask_ = {};
}

// A worker that has exited is still listed, with the third field set from !isRunning().
void RuntimeSupervisor::addWorkerShutdownTarget(std::vector<RuntimeShutdownTarget>& targets) const {
    if (workerProcess_) targets.push_back({"lyrics_worker", workerProcess_->processIdentifier(), !workerProcess_->isRunning()});
}

// Drops all worker handles and restart state without requesting termination.
void RuntimeSupervisor::clearWorkerShutdownState() {
    workerRestartContext_.reset();
    workerReady_ = false;
    workerRestartAttempt_ = 0;
    workerRecoveryStartedAt_.reset();
    discardLyricsWorkerReadiness();
    workerLogHandle_.reset();
    workerProcess_.reset();
}

// Drops the handles only for a worker that has already exited; a running worker is kept.
void RuntimeSupervisor::cleanupExitedWorkerHandles() {
    if (workerProcess_ && !workerProcess_->isRunning()) {
        workerProcess_.reset();
        workerLogHandle_.reset();
        discardLyricsWorkerReadiness();
    }
}

}  // namespace stagora
