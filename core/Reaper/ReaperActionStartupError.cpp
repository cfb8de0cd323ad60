/*
 * Gives each startup-error case a message for people and a snake_case reason code.
 */
#include "Reaper/ReaperActionStartupError.h"

namespace stagora {

std::string ReaperActionStartupError::message() const {
    switch (case_) {
        case Case::alreadyStarted: return "The REAPER-started runtime is already being monitored.";
        case Case::heartbeatExpired: return "The REAPER launch heartbeat ended while Stagora was starting.";
    }
    // Reached only for a value that names no case.
    return {};
}

std::string ReaperActionStartupError::reasonCode() const {
    switch (case_) {
        case Case::alreadyStarted: return "reaper_action_already_started";
        case Case::heartbeatExpired: return "reaper_action_heartbeat_expired";
    }
    return {};
}

}  // namespace stagora
