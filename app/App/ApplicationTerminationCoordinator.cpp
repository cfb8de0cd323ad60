#include "App/ApplicationTerminationCoordinator.h"

namespace stagora {

void ApplicationTerminationCoordinator::requestTermination(Shutdown shutdown, Reply reply) {
    if (terminationTask_.valid()) return;
    // The preparation starts on the next turn of the loop, so the task handle is stored before
    // the preparation can finish and clear it.
    terminationTask_ = run(std::move(shutdown), std::move(reply));
}

MainTask<void> ApplicationTerminationCoordinator::run(Shutdown shutdown, Reply reply) {
    co_await YieldToMain{};
    bool mayQuit = false;
    try {
        MainTask<bool> preparing = shutdown();
        mayQuit = co_await preparing;
    } catch (...) {
        mayQuit = false;
    }
    if (mayQuit) {
        approved_ = true;
    } else {
        terminationTask_ = MainTask<void>();
    }
    reply(mayQuit);
}

}  // namespace stagora
