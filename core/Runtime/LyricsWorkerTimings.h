#pragma once

#include <chrono>

namespace stagora {

// The waits around the Lyrics worker. The defaults are the system's; tests shorten them.
struct LyricsWorkerTimings {
    std::chrono::milliseconds readinessTimeout{15000};
    std::chrono::milliseconds readinessPollInterval{100};
    std::chrono::milliseconds healthTimeout{15000};
    std::chrono::milliseconds healthPollInterval{200};
    std::chrono::milliseconds healthRequestTimeout{1000};
    // Restarts follow the supervisor's shared restart policy.

    bool operator==(const LyricsWorkerTimings&) const = default;
};

}  // namespace stagora
