#pragma once

#include <memory>

#include "Platform/ProcessTable.h"
#include "Runtime/RuntimeProcessLifecycle.h"

namespace stagora {

// The process lifecycle over /proc. Stateless apart from the table it reads, which tests may
// replace; safe to call from any thread at once.
class LinuxRuntimeProcessLifecycle final : public RuntimeProcessLifecycle {
public:
    explicit LinuxRuntimeProcessLifecycle(std::shared_ptr<const ProcessTable> table = std::make_shared<ProcessTable>(),
                                          std::chrono::steady_clock::duration pollInterval = std::chrono::milliseconds(100));

    std::vector<RuntimeOwnedProcess> captureOwnedProcessTree(std::int32_t rootProcessIdentifier) const override;
    void send(int signal, const std::vector<RuntimeProcessIdentity>& processes) const override;
    asio::awaitable<std::set<RuntimeProcessIdentity>> waitForExit(std::set<RuntimeProcessIdentity> processes,
                                                                 std::chrono::steady_clock::duration timeout) const override;

    // The identity of a table entry (start ticks split into seconds and microseconds).
    static RuntimeProcessIdentity identityOf(const ProcessStat& stat);
    // The identity of a live process now, or nothing when it has ended or cannot be read.
    std::optional<RuntimeProcessIdentity> currentIdentity(std::int32_t processIdentifier) const;

private:
    enum class Liveness { alive, ended, unknown };
    Liveness liveness(const RuntimeProcessIdentity& identity) const;

    std::shared_ptr<const ProcessTable> table_;
    std::chrono::steady_clock::duration pollInterval_;
};

}  // namespace stagora
