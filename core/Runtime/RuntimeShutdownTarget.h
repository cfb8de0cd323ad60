#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Runtime/RuntimeProcessIdentity.h"

namespace stagora {

// A process tree to stop: the component it stands for ("runtime", "lyrics_worker") and the
// process that the supervisor started. A root that has ended already (its exit seen, or a root
// that an earlier stop could not find) is not captured by its identifier again, which may name
// another process by now; what is left of it is found through its process group.
struct RuntimeShutdownTarget {
    std::string component;
    std::int32_t rootProcessIdentifier = 0;
    bool rootHasEnded = false;
    // The last moment at which the root was known to hold its identifier (unreaped), on the clock
    // of process start times. A group of that number counts as the root's only while a member
    // that had started by then is in it. Without it the root is a child that the caller has not
    // reaped yet.
    std::optional<RuntimeProcessMoment> rootKnownAt = std::nullopt;

    bool operator==(const RuntimeShutdownTarget&) const = default;
};

}  // namespace stagora
