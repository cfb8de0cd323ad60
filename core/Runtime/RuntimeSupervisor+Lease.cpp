#include "Generated/GeneratedRuntimeContours.h"
#include "Models/ActiveRuntimeLeasePayload.h"
#include "Models/PackagedRuntimeBuildIdentity.h"
#include "Runtime/ActiveRuntimeLeaseStore.h"
#include "Runtime/RuntimeSupervisor.h"
#include "Runtime/RuntimeSupervisorError.h"
#include "Support/ISO8601.h"

namespace stagora {

namespace {

bool isOwnershipLoss(const std::exception& error) {
    auto* supervisorError = dynamic_cast<const RuntimeSupervisorError*>(&error);
    return supervisorError && supervisorError->kind() == RuntimeSupervisorError::Case::activeRuntimeLeaseOwnershipLost;
}

}  // namespace

void RuntimeSupervisor::claimRuntimeLease(std::optional<std::int64_t> workerPort, RuntimeStartFailurePolicy policy) {
    if (!activeLeaseToken_) {
        startActiveRuntimeLease(workerPort);
    } else if (workerPort != activeLeaseWorkerPort_) {
        updateActiveRuntimeLeaseWorkerPort(workerPort);
    }
    if (policy == RuntimeStartFailurePolicy::stopOnFailure && reaperBridge_) {
        auto outcome = reaperBridge_->refreshIfStale();
        if (outcome.kind == ReaperBridgeRefreshOutcome::Kind::replaced) {
            recordLifecycle("reaper_bridge_refreshed", {{"from", outcome.from}, {"to", outcome.to}});
        } else if (outcome.kind == ReaperBridgeRefreshOutcome::Kind::failed) {
            recordLifecycle("reaper_bridge_refresh_failed", {{"reason", outcome.reason}});
        }
    }
}

void RuntimeSupervisor::startActiveRuntimeLease(std::optional<std::int64_t> workerPort) {
    stopActiveRuntimeLease();
    auto token = makeNonce();
    auto identity = PackagedRuntimeBuildIdentity::load(runtime_.root());
    activeLeaseToken_ = token;
    activeLeaseRuntimeSessionID_ = UUID::random();
    runtimeGeneration_ = 1;
    preparedRuntimeGeneration_ = 0;
    activeRuntimeBuildHash_ = identity.runtimeBuildHash;
    activeBridgeBuildHash_ = identity.bridgeBuildHash;
    activeLeaseWorkerPort_ = workerPort;
    try {
        auto now = std::chrono::system_clock::now();
        ActiveRuntimeLeaseStore(paths_.bridgeIntegrationRoot()).claim(makeActiveRuntimeLease(token, workerPort), now);
    } catch (...) {
        activeLeaseToken_.reset();
        activeLeaseRuntimeSessionID_.reset();
        activeLeaseWorkerPort_.reset();
        activeRuntimeBuildHash_.reset();
        activeBridgeBuildHash_.reset();
        runtimeGeneration_ = 0;
        preparedRuntimeGeneration_ = 0;
        throw;
    }
    activeLeaseTask_ = spawnTask(executor_, leaseRenewalLoop(weak_from_this(), token, timings_.leaseRenewInterval));
    recordLifecycle("active_runtime_lease_published", {{"kind", "public"}});
}

ActiveRuntimeLeasePayload RuntimeSupervisor::makeActiveRuntimeLease(const std::string& token,
                                                                   std::optional<std::int64_t> workerPort) const {
    if (!activeRuntimeBuildHash_ || !activeBridgeBuildHash_) {
        throw RuntimeSupervisorError(RuntimeSupervisorError::Case::activeRuntimeLeaseOwnershipLost);
    }
    auto now = std::chrono::system_clock::now();
    ActiveRuntimeLeasePayload payload;
    payload.version = GeneratedRuntimeContours::RuntimeProtocol::activeRuntimeLeaseVersion;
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
    payload.ports.lyricsWorker = workerPort;
    payload.ports.cue = GeneratedRuntimeContours::defaultPort("cue", "packaged");
    payload.bridgeProtocolVersion = GeneratedRuntimeContours::RuntimeProtocol::bridgeProtocolVersion;
    payload.runtimeBuildHash = *activeRuntimeBuildHash_;
    payload.bridgeBuildHash = *activeBridgeBuildHash_;
    payload.leaseToken = token;
    return payload;
}

asio::awaitable<void> RuntimeSupervisor::leaseRenewalLoop(std::weak_ptr<RuntimeSupervisor> weak, std::string token,
                                                          std::chrono::milliseconds interval) {
    for (;;) {
        co_await sleepFor(interval);
        auto supervisor = lockOrCancel(weak);
        supervisor->renewActiveRuntimeLease(token);
    }
}

void RuntimeSupervisor::renewActiveRuntimeLease(const std::string& token) {
    if (!activeLeaseToken_ || *activeLeaseToken_ != token) return;
    try {
        ActiveRuntimeLeaseStore(paths_.bridgeIntegrationRoot())
            .renew(makeActiveRuntimeLease(token, activeLeaseWorkerPort_), std::chrono::system_clock::now());
    } catch (const std::exception& error) {
        if (isOwnershipLoss(error)) {
            handleActiveRuntimeLeaseOwnershipLoss();
        } else {
            recordLifecycle("active_runtime_lease_renew_failed", {{"reason", lifecycleReason(error)}});
        }
    }
}

void RuntimeSupervisor::handleActiveRuntimeLeaseOwnershipLoss() {
    recordLifecycle("active_runtime_lease_ownership_lost", {{"action", "fail_closed_stop"}});
    // Fail closed: stop what runs under a lease that is no longer ours.
    std::weak_ptr<RuntimeSupervisor> weak = weak_from_this();
    spawnTask(executor_, [](std::weak_ptr<RuntimeSupervisor> weak) -> asio::awaitable<void> {
        auto supervisor = lockOrCancel(weak);
        co_await supervisor->stop("active_runtime_lease_ownership_lost");
    }(weak));
}

void RuntimeSupervisor::renewActiveRuntimeLeaseForLaunch() {
    if (!activeLeaseToken_) throw RuntimeSupervisorError(RuntimeSupervisorError::Case::activeRuntimeLeaseOwnershipLost);
    try {
        ActiveRuntimeLeaseStore(paths_.bridgeIntegrationRoot())
            .renew(makeActiveRuntimeLease(*activeLeaseToken_, activeLeaseWorkerPort_), std::chrono::system_clock::now());
    } catch (const std::exception& error) {
        if (isOwnershipLoss(error)) handleActiveRuntimeLeaseOwnershipLoss();
        throw;
    }
}

RuntimeLaunchIdentity RuntimeSupervisor::nextRuntimeLaunchIdentity() {
    if (!activeLeaseRuntimeSessionID_ || !activeRuntimeBuildHash_ || !activeBridgeBuildHash_) {
        throw RuntimeSupervisorError(RuntimeSupervisorError::Case::activeRuntimeLeaseOwnershipLost);
    }
    if (preparedRuntimeGeneration_ > 0) runtimeGeneration_ += 1;
    preparedRuntimeGeneration_ = runtimeGeneration_;
    renewActiveRuntimeLeaseForLaunch();
    return RuntimeLaunchIdentity{*activeLeaseRuntimeSessionID_, runtimeGeneration_, *activeRuntimeBuildHash_,
                                 *activeBridgeBuildHash_};
}

void RuntimeSupervisor::stopActiveRuntimeLease() {
    activeLeaseTask_.cancel();
    activeLeaseTask_ = {};
    auto token = std::exchange(activeLeaseToken_, std::nullopt);
    activeLeaseRuntimeSessionID_.reset();
    activeRuntimeBuildHash_.reset();
    activeBridgeBuildHash_.reset();
    runtimeGeneration_ = 0;
    preparedRuntimeGeneration_ = 0;
    if (token) ActiveRuntimeLeaseStore(paths_.bridgeIntegrationRoot()).release(*token, std::chrono::system_clock::now());
}

}  // namespace stagora
