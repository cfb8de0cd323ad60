#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace stagora {

// The back-off shared by the runtime server's and the Lyrics worker's restarts: a growing list of
// waits, one cap for every later restart, and how long a child must stay up before its restarts
// are forgotten. Known in the supervisor as RuntimeSupervisor::RestartPolicy.
struct RuntimeRestartPolicy {
    std::vector<std::chrono::milliseconds> delays{std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                                  std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
                                                  std::chrono::milliseconds(5000)};
    std::chrono::milliseconds maximumDelay{30000};
    std::chrono::milliseconds stablePeriod{60000};

    // The wait before a restart, before jitter; `attempt` counts restarts since the last reset,
    // from 0.
    std::chrono::milliseconds baseDelay(std::int64_t attempt) const {
        if (attempt >= 0 && static_cast<std::size_t>(attempt) < delays.size()) return delays[static_cast<std::size_t>(attempt)];
        return maximumDelay;
    }

    // The jittered wait before a restart: 85 % to 115 % of the base delay, at least 1 ms, never
    // above the maximum delay.
    std::chrono::milliseconds delay(std::int64_t attempt) const;

    bool operator==(const RuntimeRestartPolicy&) const = default;
};

}  // namespace stagora
