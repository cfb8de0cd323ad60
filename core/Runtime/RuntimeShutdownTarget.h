#pragma once

#include <cstdint>
#include <string>

namespace stagora {

// A process tree to stop: the component it stands for ("runtime", "lyrics_worker") and the
// process that the supervisor started.
struct RuntimeShutdownTarget {
    std::string component;
    std::int32_t rootProcessIdentifier = 0;

    bool operator==(const RuntimeShutdownTarget&) const = default;
};

}  // namespace stagora
