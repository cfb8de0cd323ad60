#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MainLoopSupport.h"
#include "Stores/RuntimeControlling.h"

namespace stagora::testing {

class StartFailure : public std::runtime_error {
public:
    StartFailure() : std::runtime_error("the runtime did not come up") {}
};

// A runtime whose calls are recorded and can be held until the test lets them go.
class ScriptedRuntime final : public RuntimeControlling {
public:
    std::vector<std::string> calls;
    Latch* holdStart = nullptr;
    // A start that waits here gives up when its task is cancelled, as a runtime waiting for its
    // server's readiness does: it stops what it launched and ends with CancellationError.
    CancellableGate* readiness = nullptr;
    Latch* holdStop = nullptr;
    bool failStart = false;
    RuntimeState current = RuntimeState::stopped();
    std::int32_t startedProcessID = 4242;
    std::string failureText = "did not come up";
    // What a stop ends in; stopped when empty.
    std::optional<RuntimeState> stopResult;

    MainTask<RuntimeState> state() override {
        calls.push_back("state");
        co_return current;
    }
    MainTask<RuntimeState> start() override {
        calls.push_back("start");
        if (holdStart) co_await *holdStart;
        if (readiness) {
            try {
                co_await *readiness;
            } catch (const CancellationError&) {
                calls.push_back("start:gave-up");
                current = RuntimeState::stopped();
                throw;
            }
        }
        if (failStart) {
            current = RuntimeState::failed(failureText);
            throw StartFailure();
        }
        current = RuntimeState::running(startedProcessID);
        co_return current;
    }
    MainTask<RuntimeState> stop(std::string reason) override {
        calls.push_back("stop:" + reason);
        if (holdStop) co_await *holdStop;
        current = stopResult.value_or(RuntimeState::stopped());
        co_return current;
    }
};

}  // namespace stagora::testing
