#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Stores/AsyncOperationGate.h"
#include "Stores/RuntimeControlling.h"

namespace stagora {

// Every start and stop of the runtime, from the window, a REAPER Action or termination, passes
// through here one at a time in arrival order. Only the newest request acts: one overtaken
// before its turn never touches the runtime, one overtaken while the runtime works on it has its
// result dropped. A start that a stop overtakes while the runtime works on it is also asked to
// give up, so that the stop is not kept waiting for a runtime that may never get ready. Main
// thread only.
class RuntimeControlStore {
public:
    explicit RuntimeControlStore(std::shared_ptr<RuntimeControlling> runtime) : runtime_(std::move(runtime)) {}

    // The state after a start; throws the runtime's start failure, or CancellationError when the
    // request was overtaken or its task cancelled.
    MainTask<RuntimeState> start();
    // The state after a stop (reason "explicit_stop"); never throws: an overtaken stop returns
    // the stored state.
    MainTask<RuntimeState> stop();
    // Asks the runtime for its state and records it; takes no ticket and does not queue.
    MainTask<RuntimeState> refreshState();

    const RuntimeState& state() const { return state_; }
    // True while a start's call to the runtime is under way: a stop requested now waits for it
    // to give up before it runs.
    bool isStartingRuntime() const { return startAtRuntime_.has_value(); }

    // The request counter; exposed so that its wrap-around can be tested.
    std::uint64_t revision() const { return revision_; }
    void setRevisionForTesting(std::uint64_t revision) { revision_ = revision; }

private:
    MainTask<RuntimeState> startBody(std::uint64_t ticket);
    MainTask<RuntimeState> stopBody(std::uint64_t ticket);

    std::shared_ptr<RuntimeControlling> runtime_;
    AsyncOperationGate operationGate_;
    std::uint64_t revision_ = 0;
    RuntimeState state_ = RuntimeState::stopped();
    // The runtime's start while it runs, which a newer stop cancels.
    std::optional<MainTask<RuntimeState>> startAtRuntime_;
};

}  // namespace stagora
