#pragma once

#include <cstdint>
#include <string>

namespace stagora {

// A process tree to stop: the component it stands for ("runtime", "lyrics_worker") and the
// process that the supervisor started. A root that has ended already (its exit seen, or a root
// that an earlier stop could not find) is not captured by its identifier again, which may name
// another process by now; what is left of it is found through its process group.
struct RuntimeShutdownTarget {
    std::string component;
    std::int32_t rootProcessIdentifier = 0;
    bool rootHasEnded = false;

    bool operator==(const RuntimeShutdownTarget&) const = default;
};

}  // namespace stagora
