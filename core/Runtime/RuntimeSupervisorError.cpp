/*
 * Builds the runtime supervisor's failures and turns each into a stable reason code and an English
 * message. Cases without a payload come from the constructor. Three factory functions fill the
 * shared payload fields: `port_` holds a port, `text_` holds the occupant's contour or the other
 * lease's kind, and `number_` holds a process ID or a random-source status. `reasonCode` and
 * `message` both switch on `case_` and read those fields, so what a field means depends on the
 * case.
 */
#include "Runtime/RuntimeSupervisorError.h"

namespace stagora {

// The payload fields keep their defaults (0 and an empty optional), so two payload-free errors
// compare equal exactly when their cases match.
RuntimeSupervisorError::RuntimeSupervisorError(Case kind) : case_(kind) {}

// The contour goes into `text_`; when it is absent, `message` writes "unknown" in its place.
RuntimeSupervisorError RuntimeSupervisorError::runtimePortOccupied(std::uint16_t port, std::optional<std::string> contour) {
    RuntimeSupervisorError error(Case::runtimePortOccupied);
    error.port_ = port;
    error.text_ = std::move(contour);
    return error;
}

// `kind` and `processID` reuse the `text_` and `number_` fields that other cases use;
// `leaseKind()` and `processID()` read them back.
RuntimeSupervisorError RuntimeSupervisorError::activeRuntimeLeaseConflict(std::string kind, std::int32_t processID) {
    RuntimeSupervisorError error(Case::activeRuntimeLeaseConflict);
    error.text_ = std::move(kind);
    error.number_ = processID;
    return error;
}

// The status shares `number_` with the process ID. Example: status -1 gives "Unable to secure the
// runtime session (-1)."
RuntimeSupervisorError RuntimeSupervisorError::secureRandomFailed(std::int32_t status) {
    RuntimeSupervisorError error(Case::secureRandomFailed);
    error.number_ = status;
    return error;
}

// Each case maps to a fixed snake_case code, so changing a string changes what every reader of the
// code sees.
std::string RuntimeSupervisorError::reasonCode() const {
    switch (case_) {
        case Case::runtimePortOccupied: return "runtime_port_occupied";
        case Case::activeRuntimeLeaseConflict: return "active_runtime_lease_conflict";
        case Case::secureRandomFailed: return "runtime_secure_random_failed";
        case Case::runtimePayloadMissing: return "runtime_payload_missing";
        case Case::fullPackMissing: return "lyrics_worker_full_pack_missing";
        case Case::workerExitedBeforeReadiness: return "lyrics_worker_exited_before_readiness";
        case Case::workerReadinessInvalid: return "lyrics_worker_readiness_invalid";
        case Case::workerReadinessTimedOut: return "lyrics_worker_readiness_timeout";
        case Case::workerHealthCheckTimedOut: return "lyrics_worker_health_timeout";
        case Case::workerRestartPortChanged: return "lyrics_worker_restart_port_changed";
        case Case::runtimeStartupFailed: return "runtime_health_timeout";
        case Case::runtimeLogUnavailable: return "runtime_log_unavailable";
        case Case::activeRuntimeLeaseUnavailable: return "active_runtime_lease_unavailable";
        case Case::activeRuntimeLeaseOwnershipLost: return "active_runtime_lease_ownership_lost";
    }
    // Reached only when `case_` holds a value outside the enumerators, for example after a cast.
    // The switch has no default, so compilers that warn on unhandled enumerators flag a newly
    // added case.
    return "runtime_supervisor_error";
}

std::string RuntimeSupervisorError::message() const {
    switch (case_) {
        case Case::runtimePortOccupied:
            // Example: port 8765 with no reported contour gives "Cannot start this Stagora contour
            // because port 8765 is already used by unknown. Stop that contour first; it was not
            // terminated automatically."
            return "Cannot start this Stagora contour because port " + std::to_string(port_) + " is already used by " +
                   text_.value_or("unknown") + ". Stop that contour first; it was not terminated automatically.";
        case Case::activeRuntimeLeaseConflict:
            // Example: kind "public" and PID 4210 give "Stagora public runtime already owns the
            // REAPER bridge with PID 4210; it was not replaced."
            return "Stagora " + text_.value_or("") + " runtime already owns the REAPER bridge with PID " +
                   std::to_string(number_) + "; it was not replaced.";
        case Case::secureRandomFailed:
            return "Unable to secure the runtime session (" + std::to_string(number_) + ").";
        case Case::runtimePayloadMissing:
            return "The bundled Stagora runtime is incomplete. Reinstall the application.";
        case Case::fullPackMissing:
            return "The Lyrics-to-MIDI module is not installed. Install it in Stagora to use lyrics alignment.";
        case Case::workerExitedBeforeReadiness:
            return "The Lyrics-to-MIDI worker exited before publishing readiness. See lyrics-worker.log.";
        case Case::workerReadinessInvalid:
            return "The Lyrics-to-MIDI worker published an invalid readiness contract.";
        case Case::workerReadinessTimedOut:
            return "The Lyrics-to-MIDI worker did not publish readiness in time. See lyrics-worker.log.";
        case Case::workerHealthCheckTimedOut:
            return "The Lyrics-to-MIDI worker did not pass its health check. See lyrics-worker.log.";
        case Case::workerRestartPortChanged:
            return "The Lyrics-to-MIDI worker restarted on a different endpoint.";
        case Case::runtimeStartupFailed:
            return "The packaged Stagora runtime did not become ready. See runtime.log.";
        case Case::runtimeLogUnavailable:
            return "A private Stagora runtime log could not be opened.";
        case Case::activeRuntimeLeaseUnavailable:
            return "The shared REAPER runtime lease could not be published securely.";
        case Case::activeRuntimeLeaseOwnershipLost:
            return "This runtime no longer owns the shared REAPER bridge lease.";
    }
    // Same out-of-range fallback as in `reasonCode`.
    return "Runtime supervisor error.";
}

}  // namespace stagora
