#pragma once

#include <asio/thread_pool.hpp>

#include <memory>

#include "Platform/ProcessTable.h"
#include "Runtime/RuntimeProcessLifecycle.h"

namespace stagora {

// The process lifecycle over /proc. Stateless apart from the table it reads, which tests may
// replace; safe to call from any thread at once. With a blocking pool, the readings of a wait run
// there, so that a wait never holds up the loop that awaits it.
//
// A member of a watched tree that has ended stays watched while it waits for a reaper: while its
// parent is gone, has ended or is being stopped too. Once it has been adopted here as an orphan
// (the application is a child subreaper) the wait reaps it, matched by pid and start time; no
// other child of the program is ever reaped here.
class LinuxRuntimeProcessLifecycle final : public RuntimeProcessLifecycle {
public:
    explicit LinuxRuntimeProcessLifecycle(std::shared_ptr<const ProcessTable> table = std::make_shared<ProcessTable>(),
                                          std::chrono::steady_clock::duration pollInterval = std::chrono::milliseconds(100),
                                          asio::thread_pool* blockingPool = nullptr);

    std::vector<RuntimeOwnedProcess> captureOwnedProcessTree(std::int32_t rootProcessIdentifier) const override;
    std::optional<std::vector<RuntimeOwnedProcess>> captureEndedProcessGroup(
        std::int32_t groupLeader, std::optional<RuntimeProcessMoment> rootKnownAt = std::nullopt) const override;
    std::optional<RuntimeProcessMoment> now() const override;
    void send(int signal, const std::vector<RuntimeProcessIdentity>& processes) const override;
    asio::awaitable<std::set<RuntimeProcessIdentity>> waitForExit(std::set<RuntimeProcessIdentity> processes,
                                                                 std::chrono::steady_clock::duration timeout) const override;

    // The identity of a table entry (start ticks split into seconds and microseconds).
    static RuntimeProcessIdentity identityOf(const ProcessStat& stat);
    // The identity of a live process now, or nothing when it has ended or cannot be read.
    std::optional<RuntimeProcessIdentity> currentIdentity(std::int32_t processIdentifier) const;

private:
    // One reading of a wait: the given processes that are not known to have ended.
    static std::set<RuntimeProcessIdentity> survivorsOf(const ProcessTable& table, const std::set<RuntimeProcessIdentity>& processes);
    // Whether a zombie under `parentProcessIdentifier` is still to be handed to its next parent
    // (the parent is gone, has ended or is among `processes`, which are being stopped).
    static bool awaitsItsNextParent(const ProcessTable& table, pid_t parentProcessIdentifier,
                                    const std::set<RuntimeProcessIdentity>& processes);

    std::shared_ptr<const ProcessTable> table_;
    std::chrono::steady_clock::duration pollInterval_;
    asio::thread_pool* blockingPool_;
};

}  // namespace stagora
