#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Models/ActiveRuntimeLeasePayload.h"
#include "Platform/FileDescriptor.h"

namespace stagora {

// Reads, claims, renews and removes the active-runtime lease in the bridge folder.
// Every change runs under an exclusive claim-lock file shared with every other party
// of the protocol; the lease is replaced atomically so that readers never see a
// partial document. Failures are RuntimeSupervisorError cases; errors of the file
// layer pass through as std::filesystem::filesystem_error.
class ActiveRuntimeLeaseStore {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using ProcessValidator = std::function<bool(const ActiveRuntimeLeasePayload&)>;
    using Clock = std::function<TimePoint()>;

    static constexpr const char* claimLockFilename = ".active-runtime.claim.lock";
    static constexpr std::int64_t maximumLockBytes = 1024;
    static constexpr std::chrono::milliseconds staleLockAge{10000};
    static constexpr std::chrono::milliseconds allowedClockLead{5000};
    static constexpr const char* publicProcessMarker = "/Stagora.app/Contents/MacOS/StagoraApp";
    static constexpr const char* developmentProcessMarker = "scripts/run-dev-app.mjs";

    // With the built-in liveness test and the system clock.
    explicit ActiveRuntimeLeaseStore(std::filesystem::path root);
    ActiveRuntimeLeaseStore(std::filesystem::path root, ProcessValidator processValidator,
                            Clock clock = &std::chrono::system_clock::now);

    // Publishes the payload unless an unexpired lease whose owner runs is stored
    // (activeRuntimeLeaseConflict with that lease's kind and pid).
    void claim(const ActiveRuntimeLeasePayload& payload, TimePoint now);
    // Rewrites the lease only when the stored one carries the payload's token
    // (activeRuntimeLeaseOwnershipLost otherwise); an expired lease may be renewed.
    void renew(const ActiveRuntimeLeasePayload& payload, TimePoint now);
    // Removes the lease only when it carries this token. Never fails.
    void release(const std::string& token, TimePoint now) noexcept;
    // The valid lease now stored, or none (a malformed or invalid document is none).
    std::optional<ActiveRuntimeLeasePayload> readValidated(TimePoint now);

    static bool isValid(const ActiveRuntimeLeasePayload& payload, TimePoint now);
    // The lease's owner runs and is the program of its kind.
    static bool isExpectedRuntimeProcess(const ActiveRuntimeLeasePayload& payload);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path leasePath() const;
    std::filesystem::path lockPath() const { return root_ / claimLockFilename; }

private:
    void ensureSecureRoot();
    std::optional<std::string> readSecureLeaseData();
    void writeAtomic(const ActiveRuntimeLeasePayload& payload);
    std::optional<FileDescriptor> acquireClaimLock(const std::filesystem::path& lock);
    bool recoverStaleClaimLock(const std::filesystem::path& lock);
    static void removeClaimLockIfOwned(const std::filesystem::path& lock, const FileDescriptor& descriptor);
    // Runs `body` holding the claim lock; the lock is removed on every way out.
    void withClaimLock(const std::function<void()>& body);

    std::filesystem::path root_;
    ProcessValidator processValidator_;
    Clock clock_;
};

}  // namespace stagora
