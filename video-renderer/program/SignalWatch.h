#pragma once

#include <memory>

#include "RenderCleanup.h"

namespace stagora {

// Treats SIGTERM and SIGINT as a request to cancel the render: a thread of its
// own removes what the run created (the output file while it is still ours, and
// the rule store folder) and exits with code 3 without writing a line, as the
// parent watch does. The signal handler itself only wakes that thread.
class SignalWatch {
public:
    // Returns false when the watch cannot be set up (the signals then keep their default action).
    static bool arm(std::shared_ptr<RenderCleanup> cleanup);
};

}  // namespace stagora
