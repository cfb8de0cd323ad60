/*
 * Bridges start and stop requests from the core loop to the main thread. Each public method copies
 * the store lookup and hands awaitMain a factory for a main-thread task, then awaits the resulting
 * state. The lookup is called only inside that task. So a store that has gone away makes a start
 * throw CancellationError, while a stop returns the stopped state. The stop that takes a reason
 * forwards to the plain one and drops the reason.
 */
#include "Stores/AppRuntimeControls.h"

namespace stagora {

namespace {

// Coroutines take what they need as parameters, so that nothing they use lives in a closure
// that may be gone when they resume.
MainTask<RuntimeState> startThrough(std::function<RuntimeControlStore*()> controls) {
    RuntimeControlStore* store = controls();
    if (!store) throw CancellationError();
    MainTask<RuntimeState> starting = store->start();
    RuntimeState state = co_await starting;
    co_return state;
}

MainTask<RuntimeState> stopThrough(std::function<RuntimeControlStore*()> controls) {
    RuntimeControlStore* store = controls();
    if (!store) co_return RuntimeState::stopped();
    MainTask<RuntimeState> stopping = store->stop();
    RuntimeState state = co_await stopping;
    co_return state;
}

}  // namespace

asio::awaitable<RuntimeState> AppRuntimeControls::start() {
    auto controls = controls_;
    std::function<MainTask<RuntimeState>()> work = [controls] { return startThrough(controls); };
    RuntimeState state = co_await awaitMain<RuntimeState>(std::move(work));
    co_return state;
}

asio::awaitable<RuntimeState> AppRuntimeControls::stop() {
    auto controls = controls_;
    std::function<MainTask<RuntimeState>()> work = [controls] { return stopThrough(controls); };
    RuntimeState state = co_await awaitMain<RuntimeState>(std::move(work));
    co_return state;
}

asio::awaitable<RuntimeState> AppRuntimeControls::stop(std::string) {
    RuntimeState state = co_await stop();
    co_return state;
}

}  // namespace stagora
