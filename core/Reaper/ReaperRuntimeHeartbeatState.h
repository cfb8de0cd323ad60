#pragma once

#include <cstdint>

namespace stagora {

// What the bridge folder says about a watched lease.
struct ReaperRuntimeHeartbeatState {
    enum class Kind : std::uint8_t { fresh, temporarilyStale, unavailable, explicitlyStopped, tokenChanged };

    Kind kind = Kind::unavailable;
    // temporarilyStale: seconds beyond the heartbeat's maximum age (never below 0); else 0.
    double staleFor = 0;

    static ReaperRuntimeHeartbeatState fresh() { return {Kind::fresh, 0}; }
    static ReaperRuntimeHeartbeatState temporarilyStale(double staleFor) { return {Kind::temporarilyStale, staleFor}; }
    static ReaperRuntimeHeartbeatState unavailable() { return {Kind::unavailable, 0}; }
    static ReaperRuntimeHeartbeatState explicitlyStopped() { return {Kind::explicitlyStopped, 0}; }
    static ReaperRuntimeHeartbeatState tokenChanged() { return {Kind::tokenChanged, 0}; }

    friend bool operator==(const ReaperRuntimeHeartbeatState&, const ReaperRuntimeHeartbeatState&) = default;
};

}  // namespace stagora
