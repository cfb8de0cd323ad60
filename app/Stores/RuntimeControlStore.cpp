#include "Stores/RuntimeControlStore.h"

namespace stagora {

MainTask<RuntimeState> RuntimeControlStore::start() {
    // The ticket is taken before any wait, so a request already in progress sees at once that
    // it has been overtaken.
    const std::uint64_t ticket = ++revision_;
    auto body = [this, ticket] { return startBody(ticket); };
    MainTask<RuntimeState> locked = operationGate_.withLock<RuntimeState>(body);
    RuntimeState result = co_await locked;
    co_return result;
}

MainTask<RuntimeState> RuntimeControlStore::startBody(std::uint64_t ticket) {
    bool cancelled = co_await currentTaskCancelled();
    if (revision_ != ticket || cancelled) throw CancellationError();
    std::exception_ptr failure;
    try {
        // Waited for to its end without passing this task's cancellation on: a caller that gives
        // up does not interrupt the runtime. Only a newer stop cuts the start short.
        MainTask<RuntimeState> starting = runtime_->start();
        startAtRuntime_ = starting;
        co_await TaskEnd{starting};
        startAtRuntime_.reset();
        RuntimeState reached = starting.result();
        cancelled = co_await currentTaskCancelled();
        if (revision_ == ticket && !cancelled) {
            state_ = reached;
            co_return reached;
        }
        failure = std::make_exception_ptr(CancellationError());
    } catch (...) {
        failure = std::current_exception();
    }
    MainTask<RuntimeState> reading = runtime_->state();
    RuntimeState after = co_await reading;
    if (revision_ != ticket) throw CancellationError();
    state_ = after;
    std::rethrow_exception(failure);
}

MainTask<RuntimeState> RuntimeControlStore::stop() {
    const std::uint64_t ticket = ++revision_;
    // The start under way has been overtaken: rather than wait out a runtime that may never
    // report ready, it is asked to give up now (the runtime stops what it launched and ends the
    // start with the cancellation error), and this stop runs when it has.
    if (startAtRuntime_) startAtRuntime_->cancel();
    auto body = [this, ticket] { return stopBody(ticket); };
    try {
        MainTask<RuntimeState> locked = operationGate_.withLock<RuntimeState>(body);
        RuntimeState result = co_await locked;
        co_return result;
    } catch (...) {
    }
    co_return state_;
}

MainTask<RuntimeState> RuntimeControlStore::stopBody(std::uint64_t ticket) {
    bool cancelled = co_await currentTaskCancelled();
    if (revision_ != ticket || cancelled) throw CancellationError();
    MainTask<RuntimeState> stopping = runtime_->stop("explicit_stop");
    RuntimeState result = co_await stopping;
    cancelled = co_await currentTaskCancelled();
    if (revision_ != ticket || cancelled) throw CancellationError();
    state_ = result;
    co_return result;
}

MainTask<RuntimeState> RuntimeControlStore::refreshState() {
    MainTask<RuntimeState> reading = runtime_->state();
    RuntimeState result = co_await reading;
    state_ = result;
    co_return result;
}

}  // namespace stagora
