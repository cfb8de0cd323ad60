#pragma once

#include <string>

#include "Models/RuntimeState.h"
#include "Stores/MainTask.h"

namespace stagora {

// What the window needs of a runtime, awaited from main tasks.
class RuntimeControlling {
public:
    virtual ~RuntimeControlling() = default;
    virtual MainTask<RuntimeState> state() = 0;
    // The state reached, or the start failure.
    virtual MainTask<RuntimeState> start() = 0;
    // A confirmed stop with a snake_case reason code; never throws.
    virtual MainTask<RuntimeState> stop(std::string reason) = 0;
};

}  // namespace stagora
