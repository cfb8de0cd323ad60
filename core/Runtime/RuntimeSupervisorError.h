#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Support/Error.h"

namespace stagora {

// The one failure type of the runtime side: every failure on the road to a running
// runtime reaches the supervisor in this vocabulary. Each failure has a stable
// reason code for lifecycle events and an English message for the window; the
// messages have no Russian form.
class RuntimeSupervisorError final : public Error {
public:
    enum class Case : std::uint8_t {
        runtimePortOccupied,
        activeRuntimeLeaseConflict,
        secureRandomFailed,
        runtimePayloadMissing,
        fullPackMissing,
        workerExitedBeforeReadiness,
        workerReadinessInvalid,
        workerReadinessTimedOut,
        workerHealthCheckTimedOut,
        workerRestartPortChanged,
        runtimeStartupFailed,
        runtimeLogUnavailable,
        activeRuntimeLeaseUnavailable,
        activeRuntimeLeaseOwnershipLost,
    };

    // A case without a payload. The three cases with a payload have their own makers.
    explicit RuntimeSupervisorError(Case kind);

    // `contour` is what the occupant reported about itself; absent when it did not answer.
    static RuntimeSupervisorError runtimePortOccupied(std::uint16_t port, std::optional<std::string> contour);
    // `kind` is the other lease's runtime kind ("development" or "public").
    static RuntimeSupervisorError activeRuntimeLeaseConflict(std::string kind, std::int32_t processID);
    // `status` is the nonzero result of the secure random source.
    static RuntimeSupervisorError secureRandomFailed(std::int32_t status);

    Case kind() const { return case_; }
    std::uint16_t port() const { return port_; }
    const std::optional<std::string>& contour() const { return text_; }
    const std::optional<std::string>& leaseKind() const { return text_; }
    std::int32_t processID() const { return number_; }
    std::int32_t status() const { return number_; }

    std::string reasonCode() const override;
    // The English message with the payload written into it.
    std::string message() const override;
    std::string typeName() const override { return "RuntimeSupervisorError"; }

    friend bool operator==(const RuntimeSupervisorError& a, const RuntimeSupervisorError& b) {
        return a.case_ == b.case_ && a.port_ == b.port_ && a.number_ == b.number_ && a.text_ == b.text_;
    }

private:
    Case case_;
    std::uint16_t port_ = 0;
    std::int32_t number_ = 0;
    std::optional<std::string> text_;
};

}  // namespace stagora
