#include <fcntl.h>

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
        co_await supervisor->rotateChildLogsIfNeeded();
    }
}

asio::awaitable<void> RuntimeSupervisor::rotateChildLogsIfNeeded() {
    auto self = shared_from_this();
    // A log whose child is not running has no handle and is left alone. A failed rotation is
    // tried again on the next pass. The rotation works on copies of the descriptors: the handles
    // may be closed on the loop while it runs.
    struct OpenLog {
        std::shared_ptr<FileDescriptor> descriptor;
        std::filesystem::path path;
        const char* name;
    };
    std::vector<OpenLog> logs;
    if (logHandle_) {
        logs.push_back({std::make_shared<FileDescriptor>(::fcntl(logHandle_->get(), F_DUPFD_CLOEXEC, 3)), paths_.logs() / runtimeLogName,
                        runtimeLogName});
    }
    if (workerLogHandle_) {
        logs.push_back({std::make_shared<FileDescriptor>(::fcntl(workerLogHandle_->get(), F_DUPFD_CLOEXEC, 3)),
                        paths_.logs() / lyricsWorkerLogName, lyricsWorkerLogName});
    }
    for (const auto& log : logs) {
        if (!log.descriptor->valid()) continue;
        const auto maximum = timings_.logRotationMaximumBytes;
        auto rotation = [log, maximum] {
            return RuntimeLogFile::rotateOpenLogIfNeeded(log.descriptor->get(), log.path, maximum, RuntimeLogFile::defaultBackupCount);
        };
        const bool rotated = co_await onDiskLane(std::move(rotation));
        if (rotated) recordLifecycle("log_rotated", {{"log", log.name}});
    }
}

}  // namespace stagora
