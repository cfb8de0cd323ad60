#pragma once

#include <cstdint>
#include <optional>

namespace stagora {

// A process named by its identifier, its parent and its start time, so that a reused
// identifier is never taken for the process it named before.
struct KaraokeProcessIdentity {
    std::int32_t processID = 0;
    std::int32_t parentProcessID = 0;
    std::uint64_t startSeconds = 0;
    std::uint64_t startMicroseconds = 0;

    // Nothing for identifiers of 1 or less, processes of another user, zombies and vanished ones.
    static std::optional<KaraokeProcessIdentity> read(std::int32_t processID);
    bool isAlive() const;
    bool operator==(const KaraokeProcessIdentity&) const = default;
};

}  // namespace stagora
