#pragma once

#include <memory>

#include "Runtime/RuntimeSupervisor.h"
#include "Stores/RuntimeControlling.h"

namespace stagora {

// The supervisor seen from the main thread: each call hops onto the core loop and back. A state
// read or a stop under way is never interrupted, whatever happens to the main task that awaits
// it. Cancelling the task of a start cancels the supervisor's start: one still waiting for the
// server's readiness ends at once with CancellationError, after stopping what it launched.
class SupervisorRuntimeControls final : public RuntimeControlling {
public:
    SupervisorRuntimeControls(CoreLoop& loop, std::shared_ptr<RuntimeSupervisor> supervisor)
        : loop_(loop), supervisor_(std::move(supervisor)) {}

    MainTask<RuntimeState> state() override;
    MainTask<RuntimeState> start() override;
    MainTask<RuntimeState> stop(std::string reason) override;

private:
    CoreLoop& loop_;
    std::shared_ptr<RuntimeSupervisor> supervisor_;
};

}  // namespace stagora
