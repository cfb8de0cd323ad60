#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "Runtime/RuntimeProcessIdentity.h"

namespace stagora {

// Lists, signals and awaits process trees over the kernel's process table. Nothing here fails:
// a table that cannot be read makes a capture empty, makes a signal skip its process and makes a
// wait keep counting the process as alive.
class RuntimeProcessLifecycle {
public:
    virtual ~RuntimeProcessLifecycle() = default;

    // The tree below `rootProcessIdentifier`, the root first at depth 0, in discovery order; empty
    // when the root is not a live process that may be captured (pid 1 or below, our own pid). A
    // root that is our own child and has just ended but is not yet reaped still counts: it is
    // exiting, and the rest of its tree must still be found.
    virtual std::vector<RuntimeOwnedProcess> captureOwnedProcessTree(std::int32_t rootProcessIdentifier) const = 0;

    // What is left of the tree of a root that has ended: the live members of the process group
    // that the root led, with their descendants, when they are still ours. Empty when nothing is
    // left; nothing when that cannot be told (the table cannot be read, or this lifecycle does not
    // know process groups).
    //
    // Without `rootKnownAt` the caller vouches that the number is still the root's: the root is a
    // child it has not reaped yet. With it, the root is known to have held its number at that
    // moment and may have been reaped since; once its group emptied, the number may have gone to
    // another process, and a group of that number with it (a process that calls setsid leads a
    // group of its own number). Every root leads a session of its own, so the group counts as the
    // root's only while it has a member in the session of that number that had started by that
    // moment: such a member has held the number without a break since the root held it.
    virtual std::optional<std::vector<RuntimeOwnedProcess>> captureEndedProcessGroup(
        std::int32_t groupLeader, std::optional<RuntimeProcessMoment> rootKnownAt = std::nullopt) const {
        (void)groupLeader;
        (void)rootKnownAt;
        return std::nullopt;
    }

    // The present moment on the clock of the processes' start times; nothing when this lifecycle
    // cannot tell it.
    virtual std::optional<RuntimeProcessMoment> now() const { return std::nullopt; }

    // Delivers `signal`, in list order, to each listed process that is still the same process.
    virtual void send(int signal, const std::vector<RuntimeProcessIdentity>& processes) const = 0;

    // Waits until every listed process has ended or `timeout` passed; returns those still alive.
    // The table is read at least once, so a zero time-out is a single check. Cancelling the
    // awaiting coroutine ends the wait early with the survivors last seen.
    virtual asio::awaitable<std::set<RuntimeProcessIdentity>> waitForExit(std::set<RuntimeProcessIdentity> processes,
                                                                         std::chrono::steady_clock::duration timeout) const = 0;
};

}  // namespace stagora
