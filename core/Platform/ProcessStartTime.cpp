/*
 * Turns a process start, given in clock ticks after boot, into a wall-clock time. It measures how
 * long ago that start was on the boot-time clock, then subtracts that span from the current real
 * time.
 */
#include "Platform/ProcessStartTime.h"

#include <time.h>

#include "Platform/ProcessTable.h"

namespace stagora {

std::optional<std::chrono::system_clock::time_point> ProcessStartTime::fromStartTicks(std::uint64_t startTicks) {
    const long hertz = ProcessTable::clockTicksPerSecond();
    if (hertz <= 0) return std::nullopt;
    timespec boot {}, real {};
    if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0) return std::nullopt;
    using namespace std::chrono;
    const nanoseconds sinceBootNow = seconds(boot.tv_sec) + nanoseconds(boot.tv_nsec);
    // Whole seconds and the remainder are converted apart, so the full tick count is never
    // multiplied by 10^9. For example, 12345 ticks at 100 Hz give 123 s plus 450,000,000 ns.
    const nanoseconds sinceBootAtStart = seconds(startTicks / static_cast<std::uint64_t>(hertz)) +
                                         nanoseconds((startTicks % static_cast<std::uint64_t>(hertz)) * 1'000'000'000 / hertz);
    const system_clock::time_point now{duration_cast<system_clock::duration>(seconds(real.tv_sec) + nanoseconds(real.tv_nsec))};
    return now - duration_cast<system_clock::duration>(sinceBootNow - sinceBootAtStart);
}

}  // namespace stagora
