#pragma once

#include <functional>

#include "Stores/MainTask.h"

namespace stagora {

// Runs at most one termination preparation at a time. Requests that arrive while one runs are
// absorbed: the running one answers. After a refusal a new request starts afresh; after an
// approval the coordinator stays busy, since the application is ending.
class ApplicationTerminationCoordinator {
public:
    using Shutdown = std::function<MainTask<bool>()>;
    using Reply = std::function<void(bool)>;

    void requestTermination(Shutdown shutdown, Reply reply);
    bool isPreparing() const { return terminationTask_.valid() && !approved_; }

private:
    MainTask<void> run(Shutdown shutdown, Reply reply);

    MainTask<void> terminationTask_;
    bool approved_ = false;
};

}  // namespace stagora
