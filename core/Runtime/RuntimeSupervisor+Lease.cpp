/*
 * Claims, renews, rewrites and releases the active runtime lease through ActiveRuntimeLeaseStore
 * under the bridge integration root, with each disk write run through onDiskLane. A claim loads
 * the packaged build identity, makes a token and session ID, writes the lease and spawns a loop
 * that renews it every leaseRenewInterval. The held token in activeLeaseToken_ ties these
 * together. Each coroutine keeps the token it began with and compares it after a suspension, so it
 * leaves alone a lease that was stopped or replaced meanwhile. A renewal that reports lost
 * ownership while its token is still held starts a fail-closed stop.
 */
#include "Generated/GeneratedRuntimeContours.h"
#include "Models/ActiveRuntimeLeasePayload.h"
#include "Models/PackagedRuntimeBuildIdentity.h"
#include "Runtime/ActiveRuntimeLeaseStore.h"
#include "Runtime/RuntimeSupervisor.h"
#include "Runtime/RuntimeSupervisorError.h"
#include "Support/ISO8601.h"

namespace stagora {

namespace {

// True only for a RuntimeSupervisorError of kind activeRuntimeLeaseOwnershipLost; other exception
// types and other supervisor error kinds give false.
bool isOwnershipLoss(const std::exception& error) {
    auto* supervisorError = dynamic_cast<const RuntimeSupervisorError*>(&error);
    return supervisorError && supervisorError->kind() == RuntimeSupervisorError::Case::activeRuntimeLeaseOwnershipLost;
}

}  // namespace


// With no token it starts a fresh lease; otherwise it rewrites the lease only when the port
// differs, and an empty optional against a port counts as a change. Only under stopOnFailure, and
// only with a reaper bridge set, is the bridge refreshed; an outcome other than replaced or failed
// records nothing.
asio::awaitable<void> RuntimeSupervisor::claimRuntimeLease(std::optional<std::int64_t> workerPort, RuntimeStartFailurePolicy policy) {
    // Keeps the supervisor alive across the suspensions below.
    auto self = shared_from_this();
    if (!activeLeaseToken_) {
        co_await startActiveRuntimeLease(workerPort);
    } else if (workerPort != activeLeaseWorkerPort_) {
        co_await updateActiveRuntimeLeaseWorkerPort(workerPort);
    }
    if (policy == RuntimeStartFailurePolicy::stopOnFailure && reaperBridge_) {
        auto bridge = reaperBridge_;
        // The closure owns its own copy of the bridge pointer and not this, so reassigning
        // reaperBridge_ does not touch the refresh in flight.
        auto refresh = [bridge] { return bridge->refreshIfStale(); };
        ReaperBridgeRefreshOutcome outcome = co_await onDiskLane(std::move(refresh));
        if (outcome.kind == ReaperBridgeRefreshOutcome::Kind::replaced) {
            recordLifecycle("reaper_bridge_refreshed", {{"from", outcome.from}, {"to", outcome.to}});
        } else if (outcome.kind == ReaperBridgeRefreshOutcome::Kind::failed) {
            recordLifecycle("reaper_bridge_refresh_failed", {{"reason", outcome.reason}});
        }
    }
}

// Replaces any current lease: the old one is stopped and released first. Then the session starts
// at generation 1 with nothing prepared. State is set before the write because
// makeActiveRuntimeLease builds the payload from it.
asio::awaitable<void> RuntimeSupervisor::startActiveRuntimeLease(std::optional<std::int64_t> workerPort) {
    auto self = shared_from_this();
    co_await stopActiveRuntimeLease();
    auto runtimeRoot = runtime_.root();
    auto load = [runtimeRoot] { return PackagedRuntimeBuildIdentity::load(runtimeRoot); };
    PackagedRuntimeBuildIdentity identity = co_await onDiskLane(std::move(load));
    // Another claim may have come while the identity was read; it holds the lease now.
    if (activeLeaseToken_) co_return;
    auto token = makeNonce();
    activeLeaseToken_ = token;
    activeLeaseRuntimeSessionID_ = UUID::random();
    // Generation 1 with prepared 0 lets the first nextRuntimeLaunchIdentity call return 1 without
    // incrementing.
    runtimeGeneration_ = 1;
    preparedRuntimeGeneration_ = 0;
    activeRuntimeBuildHash_ = identity.runtimeBuildHash;
    activeBridgeBuildHash_ = identity.bridgeBuildHash;
    activeLeaseWorkerPort_ = workerPort;
    // The failure is held instead of propagated so that the ownership check below runs first.
    std::exception_ptr failure;
    try {
        co_await writeActiveRuntimeLease(ActiveRuntimeLeaseWrite::claim, token, workerPort);
    } catch (...) {
        failure = std::current_exception();
    }
    // A stop that came during the claim has given the lease up already (its release runs after
    // the claim on the lane); nothing here is ours any more.
    if (activeLeaseToken_ != token) co_return;
    if (failure) {
        // A claim whose start was given up meanwhile ran to its end on the lane and may have
        // written the lease: the token is kept, so that the stop after the failed start releases
        // what is ours. Any other failure wrote nothing of ours.
        if (!isCancellation(failure)) forgetActiveRuntimeLease();
        std::rethrow_exception(failure);
    }
    // The loop gets a weak pointer and this token, so it does not keep the supervisor alive and
    // ignores any later lease; stopActiveRuntimeLease cancels it.
    activeLeaseTask_ = spawnTask(executor_, leaseRenewalLoop(weak_from_this(), token, timings_.leaseRenewInterval));
    recordLifecycle("active_runtime_lease_published", {{"kind", "public"}});
}

// The payload is built from current state before suspending, so it throws ownership lost before
// any disk access if the build hashes were forgotten. The timestamp is taken when the closure
// runs.
asio::awaitable<void> RuntimeSupervisor::writeActiveRuntimeLease(ActiveRuntimeLeaseWrite write, std::string token,
                                                                std::optional<std::int64_t> workerPort) {
    auto self = shared_from_this();
    auto payload = makeActiveRuntimeLease(token, workerPort);
    auto bridgeRoot = paths_.bridgeIntegrationRoot();
    auto store = [bridgeRoot, payload, write] {
        ActiveRuntimeLeaseStore lease(bridgeRoot);
        const auto now = std::chrono::system_clock::now();
        if (write == ActiveRuntimeLeaseWrite::claim) {
            lease.claim(payload, now);
        } else {
            lease.renew(payload, now);
        }
    };
    co_await onDiskLane(std::move(store));
}

// After this no payload can be built until the next claim, because makeActiveRuntimeLease refuses
// missing build hashes.
void RuntimeSupervisor::forgetActiveRuntimeLease() {
    activeLeaseToken_.reset();
    activeLeaseRuntimeSessionID_.reset();
    // The port belonged to this session's worker; a later session publishes its own.
    activeLeaseWorkerPort_.reset();
    activeRuntimeBuildHash_.reset();
    activeBridgeBuildHash_.reset();
    runtimeGeneration_ = 0;
    preparedRuntimeGeneration_ = 0;
}

// The payload expires leaseLifetime after issuedAt: with a 30 s lifetime, a payload issued at time
// t expires at t + 30 s.
ActiveRuntimeLeasePayload RuntimeSupervisor::makeActiveRuntimeLease(const std::string& token,
                                                                   std::optional<std::int64_t> workerPort) const {
    if (!activeRuntimeBuildHash_ || !activeBridgeBuildHash_) {
        throw RuntimeSupervisorError(RuntimeSupervisorError::Case::activeRuntimeLeaseOwnershipLost);
    }
    auto now = std::chrono::system_clock::now();
    ActiveRuntimeLeasePayload payload;
    payload.version = GeneratedRuntimeContours::RuntimeProtocol::activeRuntimeLeaseVersion;
    // With no session ID stored, a random one is used for this payload only and is not kept.
    payload.runtimeSessionId = activeLeaseRuntimeSessionID_.value_or(UUID::random());
    payload.generation = runtimeGeneration_;
    payload.runtimeKind = "public";
    payload.runtimeContour = "packaged";
    payload.pid = ::getpid();
    payload.processStartedAt = ISO8601::formatWithMilliseconds(applicationProcessStartedAt_);
    payload.issuedAt = ISO8601::formatWithMilliseconds(now);
    payload.expiresAt = ISO8601::formatWithMilliseconds(now + timings_.leaseLifetime);
    const auto web = GeneratedRuntimeContours::defaultPort("web", "packaged");
    payload.ports.web = web;
    payload.ports.api = web;
    payload.ports.secureApi = GeneratedRuntimeContours::defaultPort("secureApi", "packaged");
    // Empty when no worker port is known.
    payload.ports.lyricsWorker = workerPort;
    payload.ports.cue = GeneratedRuntimeContours::defaultPort("cue", "packaged");
    payload.bridgeProtocolVersion = GeneratedRuntimeContours::RuntimeProtocol::bridgeProtocolVersion;
    payload.runtimeBuildHash = *activeRuntimeBuildHash_;
    payload.bridgeBuildHash = *activeBridgeBuildHash_;
    payload.leaseToken = token;
    return payload;
}

// Each pass sleeps for interval, then lockOrCancel ends the loop once the supervisor is gone. A
// token no longer held makes the renewal a no-op but does not end the loop.
asio::awaitable<void> RuntimeSupervisor::leaseRenewalLoop(std::weak_ptr<RuntimeSupervisor> weak, std::string token,
                                                          std::chrono::milliseconds interval) {
    for (;;) {
        co_await sleepFor(interval);
        auto supervisor = lockOrCancel(weak);
        co_await supervisor->renewActiveRuntimeLease(token);
    }
}

// Cancellation is rethrown and any other failure is returned instead of thrown. An ownership loss
// while the token is still held starts the fail-closed stop before the failure is handed back.
asio::awaitable<std::exception_ptr> RuntimeSupervisor::rewriteActiveRuntimeLease(std::string token,
                                                                                  std::optional<std::int64_t> workerPort) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await writeActiveRuntimeLease(ActiveRuntimeLeaseWrite::renew, token, workerPort);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // A lease lost while it is still the one held is stopped with everything under it; a lease
    // given up meanwhile is nobody's loss.
    if (failure && activeLeaseToken_ == token) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            if (isOwnershipLoss(error)) handleActiveRuntimeLeaseOwnershipLoss();
        } catch (...) {
        }
    }
    co_return failure;
}

// Failures are logged and swallowed so the loop keeps running. Ownership loss is not logged here
// because the rewrite path already recorded and handled it.
asio::awaitable<void> RuntimeSupervisor::renewActiveRuntimeLease(std::string token) {
    auto self = shared_from_this();
    if (!activeLeaseToken_ || *activeLeaseToken_ != token) co_return;
    std::exception_ptr failure = co_await rewriteActiveRuntimeLease(token, activeLeaseWorkerPort_);
    if (!failure || activeLeaseToken_ != token) co_return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        if (!isOwnershipLoss(error)) recordLifecycle("active_runtime_lease_renew_failed", {{"reason", lifecycleReason(error)}});
    } catch (...) {
        recordLifecycle("active_runtime_lease_renew_failed", {{"reason", "Error"}});
    }
}

// The stop runs as a separate task holding a weak pointer, so it does not run inside the failing
// rewrite; lockOrCancel ends it if the supervisor is gone.
void RuntimeSupervisor::handleActiveRuntimeLeaseOwnershipLoss() {
    recordLifecycle("active_runtime_lease_ownership_lost", {{"action", "fail_closed_stop"}});
    // Fail closed: stop what runs under a lease that is no longer ours.
    std::weak_ptr<RuntimeSupervisor> weak = weak_from_this();
    spawnTask(executor_, [](std::weak_ptr<RuntimeSupervisor> weak) -> asio::awaitable<void> {
        auto supervisor = lockOrCancel(weak);
        co_await supervisor->stop("active_runtime_lease_ownership_lost");
    }(weak));
}

// Unlike the loop's renewal, this throws any failure, so a launch cannot go ahead on a lease that
// was not rewritten.
asio::awaitable<void> RuntimeSupervisor::renewActiveRuntimeLeaseForLaunch() {
    auto self = shared_from_this();
    if (!activeLeaseToken_) throw RuntimeSupervisorError(RuntimeSupervisorError::Case::activeRuntimeLeaseOwnershipLost);
    std::exception_ptr failure = co_await rewriteActiveRuntimeLease(*activeLeaseToken_, activeLeaseWorkerPort_);
    if (failure) std::rethrow_exception(failure);
}

// After a claim, generation is 1 and prepared is 0. The first call returns 1 and sets prepared to
// 1, and the second returns 2. The lease is renewed after the bump so the written payload carries
// the new generation.
asio::awaitable<RuntimeLaunchIdentity> RuntimeSupervisor::nextRuntimeLaunchIdentity() {
    auto self = shared_from_this();
    if (!activeLeaseRuntimeSessionID_ || !activeRuntimeBuildHash_ || !activeBridgeBuildHash_) {
        throw RuntimeSupervisorError(RuntimeSupervisorError::Case::activeRuntimeLeaseOwnershipLost);
    }
    if (preparedRuntimeGeneration_ > 0) runtimeGeneration_ += 1;
    preparedRuntimeGeneration_ = runtimeGeneration_;
    RuntimeLaunchIdentity identity{*activeLeaseRuntimeSessionID_, runtimeGeneration_, *activeRuntimeBuildHash_, *activeBridgeBuildHash_};
    co_await renewActiveRuntimeLeaseForLaunch();
    co_return identity;
}

asio::awaitable<void> RuntimeSupervisor::stopActiveRuntimeLease() {
    auto self = shared_from_this();
    // The renewal loop is cancelled first so it cannot rewrite the lease after it is released.
    activeLeaseTask_.cancel();
    activeLeaseTask_ = {};
    auto token = activeLeaseToken_;
    // State is cleared before suspending, so any coroutine that resumes meanwhile sees no token.
    forgetActiveRuntimeLease();
    if (!token) co_return;
    auto bridgeRoot = paths_.bridgeIntegrationRoot();
    const std::string released = *token;
    auto release = [bridgeRoot, released] { ActiveRuntimeLeaseStore(bridgeRoot).release(released, std::chrono::system_clock::now()); };
    co_await onDiskLane(std::move(release));
}

}  // namespace stagora
