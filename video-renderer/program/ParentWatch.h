#pragma once

#include <chrono>
#include <memory>

#include "RenderCleanup.h"

namespace stagora {

// Ends the renderer when the process that started it goes away: once a second it
// compares the parent process id with the one seen at arming time, and when it
// changed (the renderer was re-parented) removes what the run created and exits
// with code 3 without writing a line. Runs on a thread of its own so that a busy
// main thread cannot delay it.
class ParentWatch {
public:
    static void arm(std::shared_ptr<RenderCleanup> cleanup, std::chrono::milliseconds period = std::chrono::seconds(1));
};

}  // namespace stagora
