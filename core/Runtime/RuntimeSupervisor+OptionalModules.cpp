/*
 * Connects the supervisor to optional modules. It finds where the lyrics worker and the alignment
 * language packs are installed, and re-checks installed modules after the runtime is ready so it
 * can start, restart or stop the worker to match. It also serves component snapshots over a local
 * IPC socket. A refresh runs as one task tracked by componentRefreshTask_ and componentRefreshID_:
 * scheduling does nothing while a task is tracked, and a refresh releases both fields on exit only
 * if its id still matches. The worker root comes from the module manager when there is one, else
 * from the full pack.
 */
#include <algorithm>

#include "Models/ApplicationPaths.h"
#include "Runtime/RuntimeSupervisor.h"

namespace stagora {

namespace {

// Pairs each alignment language pack module with a language code, which serves both as the key in
// installedLanguagePackRoots and as the folder name under models/alignment.
const std::pair<OptionalModuleID, const char*> languagePacks[] = {
    {OptionalModuleID::lyricsSyncRu, "ru"},
    {OptionalModuleID::lyricsSyncEn, "en"},
};

}  // namespace

// Without a module manager the full pack's resolved root is used, or none when there is no full
// pack; with a manager, only the lyricsSync root counts, and if it is not installed the result is
// empty.
asio::awaitable<std::optional<std::filesystem::path>> RuntimeSupervisor::installedLyricsWorkerRoot() {
    auto self = shared_from_this();
    if (!optionalModules_) {
        if (!fullPack_) co_return std::nullopt;
        co_return fullPack_->resolvedRoot();
    }
    auto manager = optionalModules_;
    std::map<OptionalModuleID, std::filesystem::path> roots = co_await manager->roots();
    auto found = roots.find(OptionalModuleID::lyricsSync);
    if (found == roots.end()) co_return std::nullopt;
    co_return found->second;
}

// Maps each installed language pack to its alignment folder. For example, lyricsSyncRu installed
// at root R gives "ru" → R/models/alignment/ru. Packs that are not installed are absent, and
// having no manager gives an empty map.
asio::awaitable<std::map<std::string, std::filesystem::path>> RuntimeSupervisor::installedLanguagePackRoots() {
    auto self = shared_from_this();
    std::map<std::string, std::filesystem::path> folders;
    if (!optionalModules_) co_return folders;
    auto manager = optionalModules_;
    std::map<OptionalModuleID, std::filesystem::path> roots = co_await manager->roots();
    for (const auto& [module, language] : languagePacks) {
        auto found = roots.find(module);
        if (found != roots.end()) folders[language] = found->second / "models" / "alignment" / language;
    }
    co_return folders;
}

// The core root always comes first, followed by the alignment folders in key order. The same
// install therefore always yields the same list, so it can be compared with workerModuleRoots_ to
// detect a change.
std::vector<std::filesystem::path> RuntimeSupervisor::workerModuleRoots(const std::filesystem::path& core,
                                                                        const std::map<std::string, std::filesystem::path>& alignment) {
    std::vector<std::filesystem::path> roots{core};
    // The map is ordered by language code already.
    for (const auto& [language, folder] : alignment) roots.push_back(folder);
    return roots;
}

// Makes sure a refresh is scheduled, then waits for the tracked one to end. A refresh already in
// progress is joined rather than started anew, so the caller may see the outcome of a refresh that
// began before its call.
asio::awaitable<void> RuntimeSupervisor::refreshOptionalModules() {
    auto self = shared_from_this();
    scheduleOptionalModuleRefresh();
    // The task is invalid when there is no manager, or when the spawned task already ran to
    // completion inline and released the slot.
    if (!componentRefreshTask_.valid()) co_return;
    // The join goes through a copy because finish() resets componentRefreshTask_ when the refresh
    // ends.
    auto running = componentRefreshTask_;
    try {
        co_await running.join();
    } catch (...) {
        // The refresh never fails; a cancelled one simply ends.
    }
}

// The fresh id binds the spawned task to this scheduling. finish() and the assignment below act
// only on a matching id, so a finished or cancelled task never clears or overwrites the fields of
// a newer refresh.
void RuntimeSupervisor::scheduleOptionalModuleRefresh() {
    if (!optionalModules_ || componentRefreshTask_.valid()) return;
    auto id = UUID::random();
    componentRefreshID_ = id;
    // The coroutine holds only a weak pointer, so a pending refresh does not keep the supervisor
    // alive; if the supervisor is gone when the task runs, it ends at once.
    auto task = spawnTask(executor_, [](std::weak_ptr<RuntimeSupervisor> weak, UUID id) -> asio::awaitable<void> {
        auto supervisor = weak.lock();
        if (!supervisor) co_return;
        co_await supervisor->performOptionalModuleRefresh(id);
    }(weak_from_this(), id));
    // The task starts inline on the loop and may already have finished and let go of its id.
    if (componentRefreshID_ == id) componentRefreshTask_ = task;
}

// Clearing the id as well as the task means a cancelled refresh's finish() will not touch the
// fields of a refresh scheduled after it.
void RuntimeSupervisor::cancelOptionalModuleRefresh() {
    componentRefreshTask_.cancel();
    componentRefreshTask_ = {};
    componentRefreshID_.reset();
}

// Re-inspects the modules and reconciles the lyrics worker with them. It acts only while the guard
// holds: not cancelled, the same lease session as at entry, the runtime still wanted, and the
// runtime process running. Each await is followed by a fresh guard check, and a failed check ends
// the refresh without touching the worker.
asio::awaitable<void> RuntimeSupervisor::performOptionalModuleRefresh(UUID id) {
    auto self = shared_from_this();
    const auto session = activeLeaseRuntimeSessionID_;
    auto guardHolds = [&](bool cancelled) {
        return !cancelled && activeLeaseRuntimeSessionID_ == session && desiredRunning_ && process_ && process_->isRunning();
    };
    bool cancelled = false;
    // Releases the refresh slot only if it still belongs to this id; it runs on every exit path so
    // that a later refresh can be scheduled.
    auto finish = [&] {
        if (componentRefreshID_ == id) {
            componentRefreshTask_ = {};
            componentRefreshID_.reset();
        }
    };
    try {
        if (!optionalModules_) {
            finish();
            co_return;
        }
        auto manager = optionalModules_;
        co_await manager->inspect();
        cancelled = co_await isCancelled();
        bool holds = guardHolds(cancelled);
        if (!holds) {
            finish();
            co_return;
        }
        auto root = co_await installedLyricsWorkerRoot();
        cancelled = co_await isCancelled();
        holds = guardHolds(cancelled);
        if (!holds) {
            finish();
            co_return;
        }
        // When a worker root exists, a running or restarting worker is checked for changed module
        // roots. Otherwise, a known restart context triggers a restart, and without one an initial
        // start is tried.
        if (root) {
            if (workerProcess_ || workerRestartTask_.valid()) {
                auto alignment = co_await installedLanguagePackRoots();
                auto again = co_await installedLyricsWorkerRoot();
                cancelled = co_await isCancelled();
                holds = guardHolds(cancelled);
                // The worker root is read again because the install may have changed during the
                // awaits. A pending restart without a running worker is left to finish on its own.
                if (holds && workerProcess_ && workerRestartContext_ && again) {
                    // For example, installing lyricsSyncEn adds R/models/alignment/en to the list.
                    // The list then differs from workerModuleRoots_, so the worker is stopped and
                    // a restart is scheduled with the new roots.
                    if (workerModuleRoots(*again, alignment) != workerModuleRoots_) {
                        stopWorker(false);
                        scheduleWorkerRestart();
                    }
                }
            } else if (workerRestartContext_) {
                scheduleWorkerRestart();
            } else {
                co_await startInitialLyricsWorkerIfAvailable();
                cancelled = co_await isCancelled();
                // The initial start may leave only a restart context without a running worker; in
                // that case a restart is scheduled, provided the runtime is still wanted and
                // alive.
                if (desiredRunning_ && process_ && process_->isRunning() && !cancelled && !workerProcess_ && workerRestartContext_) {
                    scheduleWorkerRestart();
                }
            }
        } else if (workerProcess_ || workerRestartTask_.valid() || workerRestartContext_) {
            stopWorker(true);
            try {
                co_await updateActiveRuntimeLeaseWorkerPort(std::nullopt);
            } catch (...) {
            }
        }
    } catch (...) {
        // Cancellation and a vanished manager end the refresh quietly.
    }
    finish();
}

// Does nothing without a module manager. The nonce is recorded only after the server has started,
// so addComponentIPCEnvironment never exports a nonce for a server that was not started.
void RuntimeSupervisor::startComponentIPC() {
    if (!optionalModules_) return;
    auto nonce = makeNonce();
    auto socket = paths_.runtimeIPC() / "components.sock";
    std::weak_ptr<RuntimeSupervisor> weak = weak_from_this();
    Executor executor = executor_;
    // The provider holds only a weak pointer and the executor. If a stop is already requested it
    // returns at once; a supervisor that is gone yields an empty snapshot; a snapshot that throws
    // is dropped and deliver is not called.
    ComponentSnapshotProvider provider = [weak, executor](std::stop_token stop,
                                                          std::function<void(ComponentRuntimeSnapshot)> deliver) {
        if (stop.stop_requested()) return;
        // The answer is built on the supervisor's loop; this thread only hands the request over.
        asio::co_spawn(executor, [](std::weak_ptr<RuntimeSupervisor> weak) -> asio::awaitable<ComponentRuntimeSnapshot> {
            auto supervisor = weak.lock();
            if (!supervisor) co_return ComponentRuntimeSnapshot::empty();
            ComponentRuntimeSnapshot snapshot = co_await supervisor->componentSnapshot();
            co_return snapshot;
        }(weak), [deliver = std::move(deliver)](std::exception_ptr failure, ComponentRuntimeSnapshot snapshot) {
            if (!failure) deliver(std::move(snapshot));
        });
    };
    componentIPCServer_->start(socket, nonce, std::move(provider));
    componentIPCNonce_ = nonce;
}

void RuntimeSupervisor::stopComponentIPC() {
    componentIPCServer_->stop();
    componentIPCNonce_.reset();
}

// Both variables are exported together or not at all: this needs a recorded nonce and a socket URL
// from the server.
void RuntimeSupervisor::addComponentIPCEnvironment(std::map<std::string, std::string>& environment) const {
    if (!componentIPCNonce_) return;
    auto socket = componentIPCServer_->socketURL();
    if (!socket) return;
    environment["STAGORA_COMPONENTS_SOCKET"] = socket->string();
    environment["STAGORA_COMPONENTS_NONCE"] = *componentIPCNonce_;
}

// Builds the IPC answer from several parts: module statuses with messages stripped, the vision
// root if installed, the worker port and token only when the worker is wanted, ready and running,
// and the lease session id, which is empty without a lease.
asio::awaitable<ComponentRuntimeSnapshot> RuntimeSupervisor::componentSnapshot() {
    auto self = shared_from_this();
    ComponentRuntimeSnapshot snapshot;
    std::vector<ModuleInstallationStatus> statuses;
    if (optionalModules_) {
        auto manager = optionalModules_;
        statuses = co_await manager->statuses();
        std::map<OptionalModuleID, std::filesystem::path> roots = co_await manager->roots();
        auto vision = roots.find(OptionalModuleID::vision);
        if (vision != roots.end()) snapshot.visionRoot = standardizedPath(vision->second).string();
    }
    // Read after the awaits, so that the worker block reflects the state at the answer.
    if (desiredRunning_ && workerReady_ && workerProcess_ && workerProcess_->isRunning() && workerRestartContext_ &&
        workerRestartContext_->port) {
        snapshot.worker = ComponentRuntimeSnapshot::Worker{*workerRestartContext_->port, workerRestartContext_->token};
    }
    for (auto status : statuses) {
        status.message.reset();
        // Ready lyrics modules are reported as verifying unless the running worker backs them. For
        // example, lyricsSyncRu is ready on disk, but if "ru" is not among
        // workerAlignmentLanguages_ it reads as verifying. Other modules keep their state.
        if (status.state == ModuleInstallationState::ready) {
            bool keepsReady = true;
            switch (status.id) {
                case OptionalModuleID::lyricsSync: keepsReady = snapshot.worker.has_value(); break;
                case OptionalModuleID::lyricsSyncRu: keepsReady = snapshot.worker && workerAlignmentLanguages_.count("ru"); break;
                case OptionalModuleID::lyricsSyncEn: keepsReady = snapshot.worker && workerAlignmentLanguages_.count("en"); break;
                default: break;
            }
            if (!keepsReady) status.state = ModuleInstallationState::verifying;
        }
        snapshot.components.push_back(std::move(status));
    }
    snapshot.runtimeSessionId = activeLeaseRuntimeSessionID_ ? activeLeaseRuntimeSessionID_->lowercasedString() : std::string();
    snapshot.schemaVersion = 1;
    co_return snapshot;
}

}  // namespace stagora
