/*
 * Launches and supervises the packaged runtime server as a child process. start() marks the
 * runtime wanted and calls startOnce. startOnce checks the payload and probes the web and
 * secureApi ports. It then claims the lease, loads the control token and opens the log. Finally it
 * launches the server with an environment from makeEnvironment and polls /health/ready until the
 * server reports the expected session, generation and build hash. Each attempt takes a serial from
 * startAttemptSerial_ and stops touching state once a stop bumps that serial. Exit reports return
 * through processDidTerminate, which schedules restarts while the runtime is wanted, and
 * announceState passes each distinct state change to the observer.
 */
#include "Runtime/RuntimeSupervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <typeinfo>

#include "Generated/GeneratedRuntimeContours.h"
#include "Platform/LinuxRuntimeProcessLifecycle.h"
#include "Runtime/ComponentRuntimeIPCServer.h"
#include "Runtime/RuntimeLogFile.h"
#include "Runtime/RuntimeSupervisorError.h"
#include "Support/Base64URL.h"
#include "Support/SecureRandom.h"
#include "Support/StrictJSON.h"

namespace stagora {

namespace {

// Returns the port assigned to the named service in the packaged contour.
std::uint16_t packagedPort(std::string_view name) { return GeneratedRuntimeContours::defaultPort(name, "packaged"); }

// Produces a short type name for lifecycle logs. Types derived from Error report their own
// typeName; others are cut from the typeid name. For example, N2ns3FooE loses its trailing E, and
// the backward scan over letters stops at the digit 3, giving Foo. If no letters are found, the
// whole name is returned.
std::string plainTypeName(const std::exception& error) {
    if (auto* own = dynamic_cast<const Error*>(&error)) return own->typeName();
    std::string name = typeid(error).name();
    // Mangled names end in the unqualified name after its length digits; keep the letters only.
    std::size_t end = name.size();
    while (end > 0 && name[end - 1] == 'E') --end;
    std::size_t start = end;
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(name[start - 1])) || name[start - 1] == '_') &&
           !std::isdigit(static_cast<unsigned char>(name[start - 1]))) {
        --start;
    }
    return start < end ? name.substr(start, end - start) : name;
}

// Errors from the type check count as false, so a missing path fails the check without throwing.
bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

bool isReadableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), R_OK) == 0;
}

}  // namespace

// The supervisor is created owned by a shared_ptr, which its coroutines need for shared_from_this
// and weak_from_this.
std::shared_ptr<RuntimeSupervisor> RuntimeSupervisor::make(Executor executor, Dependencies dependencies) {
    return std::shared_ptr<RuntimeSupervisor>(new RuntimeSupervisor(std::move(executor), std::move(dependencies)));
}

// Missing dependencies get defaults: a Linux process lifecycle built with a 100 ms interval, and a
// newly created IPC server. The disk lane and the logger's lane exist only when a blocking pool
// was given.
RuntimeSupervisor::RuntimeSupervisor(Executor executor, Dependencies dependencies)
    : executor_(std::move(executor)),
      paths_(std::move(dependencies.paths)),
      runtime_(std::move(dependencies.runtime)),
      controlTokenProvider_(std::move(dependencies.controlTokenProvider)),
      httpClient_(std::move(dependencies.httpClient)),
      blockingPool_(dependencies.blockingPool),
      processLifecycle_(dependencies.processLifecycle
                            ? std::move(dependencies.processLifecycle)
                            : std::make_shared<LinuxRuntimeProcessLifecycle>(std::make_shared<ProcessTable>(),
                                                                             std::chrono::milliseconds(100), dependencies.blockingPool)),
      reaperBridge_(std::move(dependencies.reaperBridge)),
      timings_(dependencies.timings),
      diskLane_(blockingPool_ ? std::optional<BlockingLane>(makeBlockingLane(*blockingPool_)) : std::nullopt),
      lifecycleLogger_(paths_, &std::chrono::system_clock::now,
                       blockingPool_ ? std::optional<BlockingLane>(makeBlockingLane(*blockingPool_)) : std::nullopt,
                       std::move(dependencies.lifecycleLogAppender)),
      applicationProcessStartedAt_(std::chrono::system_clock::now()),
      fullPack_(std::move(dependencies.fullPack)),
      optionalModules_(std::move(dependencies.optionalModules)),
      componentIPCServer_(dependencies.componentIPCServer ? std::move(dependencies.componentIPCServer)
                                                          : ComponentRuntimeIPCServer::create()),
      workerTimings_(std::move(dependencies.workerTimings)) {
    stateObserver_ = std::move(dependencies.stateObserver);
}

// The stop reason is attached only while stopping, when stopped, or when failed with the runtime
// no longer wanted. A crash while still wanted therefore reports failed with an empty reason.
RuntimeSupervisor::StateChange RuntimeSupervisor::stateChange() const {
    using Kind = RuntimeState::Kind;
    const Kind kind = stateValue_.kind();
    // The reason belongs to the stop and what it left, not to a later crash or start.
    const bool afterStop = kind == Kind::stopping || kind == Kind::stopped || (kind == Kind::failed && !desiredRunning_);
    return StateChange{stateValue_, desiredRunning_, afterStop ? stopReason_ : std::string()};
}

void RuntimeSupervisor::setState(RuntimeState state) {
    stateValue_ = std::move(state);
    announceState();
}

void RuntimeSupervisor::setDesiredRunning(bool wanted) {
    desiredRunning_ = wanted;
    announceState();
}

// The observer is called only when the state, the wish or the reason differs from the last
// announcement, so setting the same state twice notifies once.
void RuntimeSupervisor::announceState() {
    if (!stateObserver_) return;
    StateChange change = stateChange();
    if (announcedState_ == change) return;
    announcedState_ = change;
    stateObserver_(change);
}

// Cancels every background task and stops the IPC server.
RuntimeSupervisor::~RuntimeSupervisor() {
    runtimeHealthTask_.cancel();
    restartTask_.cancel();
    stableRuntimeTask_.cancel();
    logRotationTask_.cancel();
    activeLeaseTask_.cancel();
    componentRefreshTask_.cancel();
    workerRestartTask_.cancel();
    stableWorkerTask_.cancel();
    componentIPCServer_->stop();
}

// Supervisor errors log their reason code, and any other error logs its plain type name.
std::string RuntimeSupervisor::lifecycleReason(const std::exception& error) {
    if (auto* supervisorError = dynamic_cast<const RuntimeSupervisorError*>(&error)) return supervisorError->reasonCode();
    return plainTypeName(error);
}

// Every event is tagged with the lease session id when one exists and with the generation when it
// is positive. A fields value that is not an object is replaced by an empty object.
void RuntimeSupervisor::recordLifecycle(std::string_view event, nlohmann::json fields) const {
    if (!fields.is_object()) fields = nlohmann::json::object();
    if (activeLeaseRuntimeSessionID_) fields["runtime_session_id"] = activeLeaseRuntimeSessionID_->lowercasedString();
    if (runtimeGeneration_ > 0) fields["generation"] = runtimeGeneration_;
    lifecycleLogger_.record(event, fields);
}

// Generates 32 random bytes encoded as base64url. A failing random source throws instead of
// returning a nonce.
std::string RuntimeSupervisor::makeNonce() {
    std::string bytes(32, '\0');
    int status = SecureRandom::fill(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    if (status != 0) throw RuntimeSupervisorError::secureRandomFailed(status);
    return Base64URL::encode(bytes);
}

// Builds the server environment from scratch, inheriting only a handful of variables from this
// process. Launch identity entries are written after the fixed ones, so they replace any entry of
// the same name. Worker variables are set only when both a token and a port are known.
std::map<std::string, std::string> RuntimeSupervisor::makeEnvironment(const std::string& controlToken,
                                                                      const std::optional<std::string>& workerToken,
                                                                      std::optional<std::int64_t> workerPort,
                                                                      const std::string& runtimeInstanceToken,
                                                                      const RuntimeLaunchIdentity& launchIdentity) const {
    std::map<std::string, std::string> environment;
    for (const char* name : {"HOME", "TMPDIR", "LANG", "LC_ALL", "USER", "LOGNAME"}) {
        if (const char* value = std::getenv(name)) environment[name] = value;
    }
    const auto webPort = std::to_string(packagedPort("web"));
    environment["PATH"] = runtime_.executableSearchPath().string() + ":/usr/bin:/bin:/usr/sbin:/sbin";
    environment["PORT"] = webPort;
    environment["STAGORA_HTTP_HOST"] = "0.0.0.0";
    environment["STAGORA_WEB_ORIGIN"] = "http://127.0.0.1:" + webPort;
    environment["STAGORA_CONTROL_TOKEN"] = controlToken;
    environment["STAGORA_RUNTIME_PROFILE"] = GeneratedRuntimeContours::contour("packaged").runtimeProfile;
    environment["STAGORA_SERVE_WEB"] = "true";
    environment["STAGORA_WEB_DIST"] = runtime_.webDistribution().string();
    environment["STAGORA_DATA_ROOT"] = paths_.applicationSupport().string();
    environment["STAGORA_KARAOKE_PRESENTER_PATH"] = runtime_.karaokePresenterExecutable().string();
    environment["STAGORA_VIDEO_RENDERER_PATH"] = runtime_.videoRendererExecutable().string();
    environment["STAGORA_RUNTIME_CONTOUR"] = "packaged";
    environment["STAGORA_RUNTIME_INSTANCE_TOKEN"] = runtimeInstanceToken;
    environment["STAGORA_RUNTIME_SUPERVISOR_PID"] = std::to_string(::getpid());
    environment["STAGORA_LYRICS_MIDI_TEMP_ROOT"] = (paths_.caches() / "LyricsMidi").string();
    for (const auto& [name, value] : launchIdentity.environment()) environment[name] = value;
    addComponentIPCEnvironment(environment);
    if (workerToken && workerPort) {
        environment["LYRICS_WORKER_AUTH_TOKEN"] = *workerToken;
        environment["LYRICS_WORKER_PORT"] = std::to_string(*workerPort);
        environment["LYRICS_WORKER_URL"] = "http://127.0.0.1:" + std::to_string(*workerPort);
    }
    return environment;
}

// Asks whatever listens on the port which contour it belongs to; for the development web port, the
// development API port is tried as well. A candidate counts only if it answers 200 with a JSON
// body whose contour is a known identifier. Any failure moves on to the next candidate, and if
// none qualifies the result is nullopt.
asio::awaitable<std::optional<std::string>> RuntimeSupervisor::activeRuntimeContour(std::uint16_t port) const {
    std::vector<std::uint16_t> candidates{port};
    if (port == GeneratedRuntimeContours::defaultPort("web", "development")) {
        candidates.push_back(GeneratedRuntimeContours::defaultPort("api", "development"));
    }
    for (auto candidate : candidates) {
        HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(candidate) + "/health/runtime";
        request.headers = {{"Accept", "application/json"}};
        request.timeout = timings_.contourRequestTimeout;
        request.maximumBodyBytes = 16384;
        HttpResult result = co_await httpClient_->send(request);
        const HttpResponse* response = responseOf(result);
        if (!response || response->status != 200) continue;
        auto document = StrictJSON::tryParse(response->body, request.maximumBodyBytes);
        const std::string* named = document ? StrictJSON::string(*document, "contour") : nullptr;
        if (!named) continue;
        const std::string contour = *named;
        for (auto known : GeneratedRuntimeContours::identifiers) {
            if (contour == known) co_return contour;
        }
    }
    co_return std::nullopt;
}

// Ready means ok is true and the session id, generation and build hash all match this launch. This
// way an older or unrelated server answering on the port is not taken for the new one.
bool RuntimeSupervisor::isCoreReady(std::string_view body, const RuntimeLaunchIdentity& expected) {
    auto document = StrictJSON::tryParse(body, readyDocumentLimit);
    if (!document || !document->is_object()) return false;
    auto ok = StrictJSON::boolean(*document, "ok");
    const std::string* session = StrictJSON::string(*document, "runtimeSessionId");
    auto generation = StrictJSON::integer(*document, "generation");
    const std::string* build = StrictJSON::string(*document, "runtimeBuildHash");
    return ok && *ok && session && *session == expected.sessionID.lowercasedString() && generation &&
           *generation == expected.generation && build && *build == expected.buildHash;
}

// Tries a non-blocking connect to loopback with a bounded wait. Being unable to create or
// configure the socket counts as taken. An immediate error other than EINPROGRESS counts as free,
// and so does a poll timeout. A completed connect whose SO_ERROR is 0 counts as taken.
bool RuntimeSupervisor::isPortTaken(std::uint16_t port, std::chrono::milliseconds wait) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    FileDescriptor socket(fd);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return true;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd descriptor{fd, POLLOUT, 0};
    int ready;
    do {
        // Polling is retried whenever a signal interrupts it.
        ready = ::poll(&descriptor, 1, static_cast<int>(wait.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return true;
    return pending == 0;
}

// The node and presenter executables must be executable, the server entrypoint readable and the
// web distribution present; any miss throws runtimePayloadMissing.
void RuntimeSupervisor::checkPayload() const {
    if (!isExecutableFile(runtime_.nodeExecutable()) || !isExecutableFile(runtime_.karaokePresenterExecutable()) ||
        !isReadableFile(runtime_.serverEntrypoint()) || !std::filesystem::exists(runtime_.webDistribution())) {
        throw RuntimeSupervisorError(RuntimeSupervisorError::Case::runtimePayloadMissing);
    }
}

// Checks web, then secureApi, on the blocking pool. The first taken port throws
// runtimePortOccupied, naming the contour answering there when it can be identified.
asio::awaitable<void> RuntimeSupervisor::probePorts() const {
    for (auto name : {"web", "secureApi"}) {
        auto port = packagedPort(name);
        auto wait = timings_.portProbeTimeout;
        bool taken = co_await runBlocking(*blockingPool_, [port, wait](const std::atomic<bool>&) { return isPortTaken(port, wait); });
        if (taken) {
            auto contour = co_await activeRuntimeContour(port);
            throw RuntimeSupervisorError::runtimePortOccupied(port, contour);
        }
    }
}

// Waits for a pending shutdown and returns its result unless it ended stopped. When the runtime
// was not wanted, recovery timing is dropped, and the generations are reset unless a lease is
// still held. The runtime is then marked wanted, and any scheduled restart and its backoff are
// cleared before one attempt that stops everything on failure.
asio::awaitable<RuntimeState> RuntimeSupervisor::start() {
    auto self = shared_from_this();
    if (shutdownTask_) {
        auto pending = *shutdownTask_;
        RuntimeState settled = co_await pending.join();
        if (settled.kind() != RuntimeState::Kind::stopped) co_return settled;
    }
    // An automatic restart in the middle of its attempt is joined, never doubled: its server is
    // the one this start would launch. If it fails, this start tries on its own terms.
    if (restartAttemptRunning_ && restartTask_.valid() && !restartTask_.done()) {
        auto pending = restartTask_;
        co_await pending.join();
        // The joined restart brought the server up, so this start returns that state and resets
        // the backoff.
        if (desiredRunning_ && stateValue_.kind() == RuntimeState::Kind::running && process_) {
            restartAttempt_ = 0;
            co_return stateValue_;
        }
    }
    if (!desiredRunning_) {
        runtimeRecoveryStartedAt_.reset();
        if (!activeLeaseToken_) {
            runtimeGeneration_ = 0;
            preparedRuntimeGeneration_ = 0;
        }
    }
    stopReason_.clear();
    setDesiredRunning(true);
    restartTask_.cancel();
    restartTask_ = {};
    restartAttempt_ = 0;
    // startOnce bumps the serial once, so a value above attemptsBefore + 1 afterwards means a stop
    // bumped it too.
    const auto attemptsBefore = startAttemptSerial_;
    try {
        RuntimeState reached = co_await startOnce(RuntimeStartFailurePolicy::stopOnFailure);
        co_return reached;
    } catch (...) {
        // A stop that came meanwhile (perhaps followed by another start) owns the wish now.
        if (startAttemptSerial_ <= attemptsBefore + 1) setDesiredRunning(false);
        throw;
    }
}

// Returns the current state unchanged if a server is running or held. Every await is followed by
// isCurrentStartAttempt, so a stop during the attempt makes it return without touching anything.
// On success it schedules the stable-run reset, the health monitor, any worker restart and a
// module refresh. On failure handleStartFailure applies the policy and the error is rethrown.
asio::awaitable<RuntimeState> RuntimeSupervisor::startOnce(RuntimeStartFailurePolicy failurePolicy) {
    auto self = shared_from_this();
    if (stateValue_.kind() == RuntimeState::Kind::running || process_) co_return stateValue_;
    // Payload and port failures change nothing and write no event.
    checkPayload();
    // The serial is taken only after the payload check, so a missing payload consumes no serial.
    const auto attempt = ++startAttemptSerial_;
    co_await probePorts();
    // A stop (perhaps followed by a new start) may have come during the probes: it owns the
    // state and the lease now, and this attempt ends without touching them.
    if (!isCurrentStartAttempt(attempt)) co_return stateValue_;

    setState(RuntimeState::starting());
    std::exception_ptr failure;
    try {
        // File and credential work runs on the disk lane; after each step the attempt checks that
        // no stop came meanwhile. (Closures are named: GCC 12 mishandles temporary ones in co_await.)
        auto prepareFolders = [paths = paths_] { paths.prepare(); };
        co_await onDiskLane(std::move(prepareFolders));
        if (!isCurrentStartAttempt(attempt)) co_return stateValue_;
        co_await claimRuntimeLease(activeLeaseWorkerPort_, failurePolicy);
        if (!isCurrentStartAttempt(attempt)) co_return stateValue_;
        recordLifecycle("runtime_start_requested");
        auto loadToken = [tokens = controlTokenProvider_] { return tokens->loadOrCreateRuntimeControlToken(); };
        std::string controlToken = co_await onDiskLane(std::move(loadToken));
        if (!isCurrentStartAttempt(attempt)) co_return stateValue_;
        startComponentIPC();
        // Without a module manager the worker comes from the full pack before the server, so that
        // the server's environment can name it; with one, the module refresh after readiness starts it.
        if (!optionalModules_ && !workerRestartContext_) {
            co_await startInitialLyricsWorkerIfAvailable();
            // A server launched after a stop would outlive it.
            if (!isCurrentStartAttempt(attempt)) co_return stateValue_;
        }
        auto openLog = [path = paths_.logs() / runtimeLogName] {
            return RuntimeLogFile::openForAppending(path, RuntimeLogFile::defaultMaximumBytes, RuntimeLogFile::defaultBackupCount);
        };
        FileDescriptor log = co_await onDiskLane(std::move(openLog));
        if (!isCurrentStartAttempt(attempt)) co_return stateValue_;
        RuntimeLaunchIdentity identity = co_await nextRuntimeLaunchIdentity();
        if (!isCurrentStartAttempt(attempt)) co_return stateValue_;
        // The lease may have been lost during the awaits; launching requires its token as the
        // runtime instance token.
        if (!activeLeaseToken_) throw RuntimeSupervisorError(RuntimeSupervisorError::Case::activeRuntimeLeaseOwnershipLost);

        ChildProcessSpec launchSpec;
        launchSpec.executable = runtime_.nodeExecutable();
        launchSpec.arguments = {runtime_.serverEntrypoint().string()};
        launchSpec.workingDirectory = runtime_.root();
        std::optional<std::string> workerToken;
        std::optional<std::int64_t> workerPort;
        // A known worker context lets the server learn the worker's port and token through its
        // launch environment.
        if (workerRestartContext_) {
            workerToken = workerRestartContext_->token;
            workerPort = workerRestartContext_->port;
        }
        launchSpec.environment = makeEnvironment(controlToken, workerToken, workerPort, *activeLeaseToken_, identity);
        launchSpec.outputDescriptor = log.get();
        std::weak_ptr<RuntimeSupervisor> weak = self;
        auto child = ChildProcess::launch(executor_, launchSpec, [weak](const std::shared_ptr<ChildProcess>& ended, const ChildExitStatus& status) {
            // Exit reports arrive on the core loop; the supervisor may be gone by then.
            if (auto supervisor = weak.lock()) supervisor->processDidTerminate(ended, status);
        });
        // Held at once: a stop from here on finds the server and stops it.
        process_ = child;
        // The log descriptor is kept with the held process and is reset along with it.
        logHandle_.emplace(log.release());
        recordLifecycle("runtime_process_started", {{"pid", child->processIdentifier()}, {"generation", identity.generation}});
        startChildLogRotation();

        co_await waitForRuntimeReadiness(identity, child, attempt);

        setState(RuntimeState::running(child->processIdentifier()));
        recordLifecycle("runtime_ready", {{"pid", child->processIdentifier()}});
        scheduleStableRuntimeReset(child);
        startRuntimeHealthMonitor(child, identity);
        // A worker that has a context but no process is restarted now that the server is up.
        if (!workerProcess_ && workerRestartContext_) scheduleWorkerRestart();
        scheduleOptionalModuleRefresh();
        co_return stateValue_;
    } catch (...) {
        failure = std::current_exception();
    }
    // An attempt overtaken by a stop touches nothing: the health monitor, the process and the
    // state now belong to whoever came after it.
    if (!isCurrentStartAttempt(attempt)) co_return stateValue_;
    co_await handleStartFailure(failure, failurePolicy);
    std::rethrow_exception(failure);
}

// Records the failure reason. With stopOnFailure, the wish is cleared and a full stop runs.
// Otherwise, a still-running server is terminated in the background, IPC stops, and the state
// becomes failed with the error message. The process handle is dropped only if the server is no
// longer running.
asio::awaitable<void> RuntimeSupervisor::handleStartFailure(std::exception_ptr failure, RuntimeStartFailurePolicy policy) {
    auto self = shared_from_this();
    runtimeHealthTask_.cancel();
    runtimeHealthTask_ = {};
    std::string reason = "Error";
    std::string message = "Runtime start failed.";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        reason = lifecycleReason(error);
        message = error.what();
    } catch (...) {
    }
    recordLifecycle("runtime_start_failed", {{"reason", reason}});
    if (policy == RuntimeStartFailurePolicy::stopOnFailure) {
        setDesiredRunning(false);
        restartTask_.cancel();
        restartTask_ = {};
        co_await stop("runtime_start_failed");
        co_return;
    }
    if (process_ && process_->isRunning()) requestTermination(process_, "runtime", "process_force_kill");
    stopComponentIPC();
    setState(RuntimeState::failed(message));
    if (!process_ || !process_->isRunning()) {
        logHandle_.reset();
        process_.reset();
    }
}

// Polls until the body matches the expected identity or the readiness deadline passes. A stop (a
// new serial) surfaces as CancellationError. A server that exits or is replaced ends polling
// early, which then fails with runtimeStartupFailed.
asio::awaitable<void> RuntimeSupervisor::waitForRuntimeReadiness(RuntimeLaunchIdentity expectedIdentity,
                                                                  std::shared_ptr<ChildProcess> child, std::uint64_t attempt) {
    auto self = shared_from_this();
    const auto deadline = std::chrono::system_clock::now() + timings_.readinessTimeout;
    const auto url = "http://127.0.0.1:" + std::to_string(packagedPort("web")) + "/health/ready";
    while (std::chrono::system_clock::now() < deadline) {
        if (!isCurrentStartAttempt(attempt)) throw CancellationError();
        // Only this attempt's own server counts; another one is not this launch.
        if (process_ != child || !child->isRunning()) break;
        HttpRequest request;
        request.url = url;
        request.headers = {{"Accept", "application/json"}};
        request.timeout = timings_.readinessRequestTimeout;
        request.maximumBodyBytes = readyDocumentLimit;
        HttpResult result = co_await httpClient_->send(request);
        if (!isCurrentStartAttempt(attempt)) throw CancellationError();
        const HttpResponse* response = responseOf(result);
        if (response && response->status == 200 && isCoreReady(response->body, expectedIdentity)) co_return;
        co_await sleepFor(timings_.readinessPollInterval);
    }
    if (!isCurrentStartAttempt(attempt)) throw CancellationError();
    throw RuntimeSupervisorError(RuntimeSupervisorError::Case::runtimeStartupFailed);
}

// Only the currently held server is handled; reports for other children are ignored. A reason
// stored for a requested termination takes precedence over the exit status text. While the runtime
// is wanted, the state becomes failed and a restart is scheduled unless a start attempt is already
// waiting on this server.
void RuntimeSupervisor::processDidTerminate(const std::shared_ptr<ChildProcess>& child, const ChildExitStatus& status) {
    if (!process_ || process_ != child) return;
    // A start attempt still waiting for this server reports the failure itself, and a restart's
    // attempt schedules the next restart then; a second restart now would run beside it.
    const bool attemptInProgress = stateValue_.kind() == RuntimeState::Kind::starting;
    std::string reason = pendingTerminationReason_.value_or(status.text());
    pendingTerminationReason_.reset();
    process_.reset();
    // What the server started may outlive it in its group; the next stop stops that too.
    rememberEndedRoot("runtime", child->processIdentifier());
    runtimeHealthTask_.cancel();
    runtimeHealthTask_ = {};
    stableRuntimeTask_.cancel();
    stableRuntimeTask_ = {};
    logHandle_.reset();
    if (desiredRunning_) {
        setState(RuntimeState::failed("Runtime exited unexpectedly (" + reason + ")."));
        recordLifecycle("runtime_exit_observed", {{"reason", reason}, {"pid", child->processIdentifier()}});
        // Recovery timing is kept from the first unexpected exit, so runtime_restart_completed
        // measures the whole recovery across every attempt.
        if (!runtimeRecoveryStartedAt_) runtimeRecoveryStartedAt_ = std::chrono::system_clock::now();
        if (!attemptInProgress) scheduleRuntimeRestart();
        return;
    }
    recordLifecycle("runtime_exit_observed", {{"reason", reason}, {"pid", child->processIdentifier()}});
}

}  // namespace stagora
