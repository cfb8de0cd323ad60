#pragma once

#include <memory>

#include "Reaper/ReaperActionRuntimeControlling.h"
#include "Stores/RuntimeControlStore.h"

namespace stagora {

// The window's serialised runtime controls as the REAPER Action coordinator sees them: its starts
// and stops queue with the window's own. The reason of a stop is not passed on: every stop
// reaches the runtime as "explicit_stop". Called on the core loop; the work runs on the main
// thread. Holds the controls weakly: once they are gone a start is cancelled and a stop reports
// the runtime stopped.
class AppRuntimeControls final : public ReaperActionRuntimeControlling {
public:
    // `controls` gives the control store while its owner lives, nothing afterwards.
    explicit AppRuntimeControls(std::function<RuntimeControlStore*()> controls) : controls_(std::move(controls)) {}

    asio::awaitable<RuntimeState> start() override;
    asio::awaitable<RuntimeState> stop() override;
    asio::awaitable<RuntimeState> stop(std::string reason) override;

private:
    std::function<RuntimeControlStore*()> controls_;
};

}  // namespace stagora
