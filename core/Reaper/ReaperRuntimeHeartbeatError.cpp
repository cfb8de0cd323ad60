/*
 * Maps the single heartbeat failure case to its English message and its reason code.
 */
#include "Reaper/ReaperRuntimeHeartbeatError.h"

namespace stagora {

std::string ReaperRuntimeHeartbeatError::message() const {
    switch (case_) {
        case Case::missingOrStale:
            return "REAPER has not supplied a fresh Stagora launch heartbeat. Click Stagora in REAPER.";
    }
    // Reached only for a value outside the enum, which yields an empty string.
    return {};
}

std::string ReaperRuntimeHeartbeatError::reasonCode() const {
    switch (case_) {
        case Case::missingOrStale: return "reaper_heartbeat_missing_or_stale";
    }
    return {};
}

}  // namespace stagora
