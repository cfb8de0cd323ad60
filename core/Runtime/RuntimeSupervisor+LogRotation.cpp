#include "Runtime/RuntimeLogFile.h"
#include "Runtime/RuntimeSupervisor.h"

namespace stagora {

void RuntimeSupervisor::startChildLogRotation() {
    if (logRotationTask_.valid() && !logRotationTask_.done()) return;
    logRotationTask_ = spawnTask(executor_, childLogRotationLoop(weak_from_this(), timings_.logRotationInterval));
}

asio::awaitable<void> RuntimeSupervisor::childLogRotationLoop(std::weak_ptr<RuntimeSupervisor> weak, std::chrono::milliseconds interval) {
    for (;;) {
        const bool slept = co_await sleepForUnlessCancelled(interval);
        if (!slept) co_return;
        const bool cancelled = co_await isCancelled();
        if (cancelled) co_return;
        auto supervisor = weak.lock();
        if (!supervisor) co_return;
        supervisor->rotateChildLogsIfNeeded();
    }
}

void RuntimeSupervisor::rotateChildLogsIfNeeded() {
    // A log whose child is not running has no handle and is left alone. A failed rotation is
    // tried again on the next pass.
    if (logHandle_ && RuntimeLogFile::rotateOpenLogIfNeeded(logHandle_->get(), paths_.logs() / runtimeLogName,
                                                            timings_.logRotationMaximumBytes, RuntimeLogFile::defaultBackupCount)) {
        recordLifecycle("log_rotated", {{"log", runtimeLogName}});
    }
    if (workerLogHandle_ && RuntimeLogFile::rotateOpenLogIfNeeded(workerLogHandle_->get(), paths_.logs() / "lyrics-worker.log",
                                                                  timings_.logRotationMaximumBytes, RuntimeLogFile::defaultBackupCount)) {
        recordLifecycle("log_rotated", {{"log", "lyrics-worker.log"}});
    }
}

}  // namespace stagora
