/*
 * Each call builds an awaitable for the shared supervisor and hands it to awaitCore with the core
 * loop, so the supervisor's work runs there while the main task waits for its RuntimeState.
 */
#include "Stores/SupervisorRuntimeControls.h"

namespace stagora {

namespace {

// Wraps the plain state read in a coroutine, so that it can be handed to awaitCore like start and
// stop.
asio::awaitable<RuntimeState> readState(std::shared_ptr<RuntimeSupervisor> supervisor) {
    co_return supervisor->state();
}

}  // namespace

MainTask<RuntimeState> SupervisorRuntimeControls::state() {
    asio::awaitable<RuntimeState> work = readState(supervisor_);
    RuntimeState result = co_await awaitCore(loop_, std::move(work), false);
    co_return result;
}

MainTask<RuntimeState> SupervisorRuntimeControls::start() {
    asio::awaitable<RuntimeState> work = supervisor_->start();
    // Only start passes true to awaitCore; state and stop pass false.
    RuntimeState result = co_await awaitCore(loop_, std::move(work), true);
    co_return result;
}

MainTask<RuntimeState> SupervisorRuntimeControls::stop(std::string reason) {
    asio::awaitable<RuntimeState> work = supervisor_->stop(std::move(reason));
    RuntimeState result = co_await awaitCore(loop_, std::move(work), false);
    co_return result;
}

}  // namespace stagora
