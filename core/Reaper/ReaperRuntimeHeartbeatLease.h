#pragma once

#include <string>

namespace stagora {

// The heartbeat token under which one REAPER-requested start is watched.
struct ReaperRuntimeHeartbeatLease {
    std::string token;

    friend bool operator==(const ReaperRuntimeHeartbeatLease&, const ReaperRuntimeHeartbeatLease&) = default;
};

}  // namespace stagora
