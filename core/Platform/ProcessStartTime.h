#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace stagora {

// Converts a process's start, counted in clock ticks after boot as the process table
// gives it, into wall-clock time, so that it can be compared with time stamps that
// other processes wrote.
class ProcessStartTime {
public:
    // Never later than the true start (ticks are cut, not rounded).
    static std::optional<std::chrono::system_clock::time_point> fromStartTicks(std::uint64_t startTicks);
};

}  // namespace stagora
