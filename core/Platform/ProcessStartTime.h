#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace stagora {

// When a process began, from the process table (/proc/<pid>/stat). Used to tell a
// process apart from a later one that was given the same identifier.
class ProcessStartTime {
public:
    // Clock ticks after boot at which the process started; nothing when it is gone.
    static std::optional<std::uint64_t> startTicks(pid_t pid);
    // The wall-clock start, never later than the true start (ticks are cut, not rounded).
    static std::optional<std::chrono::system_clock::time_point> of(pid_t pid);
};

}  // namespace stagora
