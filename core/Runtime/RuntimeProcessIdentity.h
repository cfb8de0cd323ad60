#pragma once

#include <cstdint>
#include <functional>

namespace stagora {

// A moment on the clock that process start times are read on (on Linux the time since boot), in
// the same units as an identity's start.
struct RuntimeProcessMoment {
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;

    auto operator<=>(const RuntimeProcessMoment&) const = default;
};

// Names one process for good: its identifier plus its start time. A reused identifier comes
// with another start time, so two identities are the same process only when all fields match.
// On Linux the start time is the process's start in clock ticks after boot (/proc/<pid>/stat),
// split into seconds and microseconds; it never moves when the wall clock is set.
struct RuntimeProcessIdentity {
    std::int32_t processIdentifier = 0;
    std::int64_t startedAtSeconds = 0;
    std::int32_t startedAtMicroseconds = 0;

    RuntimeProcessMoment startedAt() const { return {startedAtSeconds, startedAtMicroseconds}; }
    auto operator<=>(const RuntimeProcessIdentity&) const = default;
};

// One process of a captured tree: depth 0 for the root, parent's depth + 1 below it.
struct RuntimeOwnedProcess {
    RuntimeProcessIdentity identity;
    std::int64_t depth = 0;

    bool operator==(const RuntimeOwnedProcess&) const = default;
};

}  // namespace stagora

template <>
struct std::hash<stagora::RuntimeProcessIdentity> {
    std::size_t operator()(const stagora::RuntimeProcessIdentity& identity) const noexcept {
        std::size_t h = std::hash<std::int64_t>{}(identity.startedAtSeconds);
        h ^= std::hash<std::int32_t>{}(identity.processIdentifier) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<std::int32_t>{}(identity.startedAtMicroseconds) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};
