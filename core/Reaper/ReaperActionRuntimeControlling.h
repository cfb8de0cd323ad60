#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "Models/RuntimeState.h"

namespace stagora {

// How the REAPER-Action coordinator starts and stops the runtime. Adopted by actors only: every
// member is awaited on the adopter's loop.
class ReaperActionRuntimeControlling {
public:
    virtual ~ReaperActionRuntimeControlling() = default;
    // Throws the adopter's start errors; returns the state reached.
    virtual asio::awaitable<RuntimeState> start() = 0;
    // Never fails; returns the state reached.
    virtual asio::awaitable<RuntimeState> stop() = 0;
    // Never fails; takes a snake_case reason. By default the same as stop().
    virtual asio::awaitable<RuntimeState> stop(std::string reason) {
        (void)reason;
        return stop();
    }
};

}  // namespace stagora
