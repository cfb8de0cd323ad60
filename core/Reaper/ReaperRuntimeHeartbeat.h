#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Reaper/ReaperRuntimeHeartbeatLease.h"
#include "Reaper/ReaperRuntimeHeartbeatState.h"

namespace stagora {

// Reads the two files by which the REAPER bridge asks for the runtime: the launch heartbeat (a
// token whose modification time the bridge keeps renewing) and the stop intent (a JSON document
// naming the token). Both are read only as private files of this user in a private folder; a
// file that fails any check, changes while read or holds no valid token counts as missing. The
// caller always passes the current time, so that every judgement of age is testable.
class ReaperRuntimeHeartbeat {
public:
    using Clock = std::chrono::system_clock;
    using Path = std::filesystem::path;

    // The most either file may hold, and the permission bits both must have exactly.
    static constexpr std::int64_t maximumFileBytes = 1024;
    static constexpr std::uint16_t filePermissions = 0600;
    static constexpr std::size_t maximumTokenBytes = 512;

    // One look at the heartbeat file.
    struct Reading {
        std::string token;
        double age = 0;  // seconds; negative when the file is dated in the future
        bool isFresh = false;
    };

    // Both limits in seconds; the application uses 6 and 10.
    ReaperRuntimeHeartbeat(double maximumAge, double stopIntentMaximumAge)
        : maximumAge_(maximumAge), stopIntentMaximumAge_(stopIntentMaximumAge) {}

    double maximumAge() const { return maximumAge_; }
    double stopIntentMaximumAge() const { return stopIntentMaximumAge_; }

    // The token of a fresh heartbeat; throws ReaperRuntimeHeartbeatError::missingOrStale otherwise.
    ReaperRuntimeHeartbeatLease captureFreshLease(const Path& heartbeat, Clock::time_point now) const;
    // How the bridge folder stands for `lease`. A valid stop intent wins over anything the
    // heartbeat says; a heartbeat under another token is `tokenChanged` whatever its age.
    ReaperRuntimeHeartbeatState state(const ReaperRuntimeHeartbeatLease& lease, const Path& heartbeat,
                                      const std::optional<Path>& stopIntent, Clock::time_point now) const;
    // True when the heartbeat carries the lease's token and is fresh.
    bool isAlive(const ReaperRuntimeHeartbeatLease& lease, const Path& heartbeat, Clock::time_point now) const;

    std::optional<Reading> read(const Path& heartbeat, Clock::time_point now) const;
    bool hasValidStopIntent(const ReaperRuntimeHeartbeatLease& lease, const Path& stopIntent, Clock::time_point now) const;

    // 1 to 512 UTF-8 bytes, valid UTF-8, no White_Space scalar at either end and no control
    // or format character (general categories Cc and Cf) anywhere.
    static bool isValidToken(std::string_view token);
    // Byte-wise, in a time that does not depend on where two tokens of equal length differ.
    static bool constantTimeEqual(std::string_view a, std::string_view b);

private:
    double maximumAge_;
    double stopIntentMaximumAge_;
};

}  // namespace stagora
