/*
 * Adapts the core-loop optional-module manager to main tasks the store can await. Each operation
 * hands a manager awaitable to awaitCore on the given loop and returns its result on the main
 * thread. A main task starts at once, so the work is spawned on the core loop as soon as the
 * operation is called. forManager binds a loop and a shared manager into every slot, and fillFrom
 * merges two sets of slots.
 */
#include "Stores/OptionalModuleOperations.h"

#include "Modules/OptionalModuleManager.h"

namespace stagora {

namespace {

using Manager = std::shared_ptr<OptionalModuleManager>;

// The manager is touched on its loop only: its plain members run inside these small coroutines.
asio::awaitable<std::int64_t> partialBytesOnLoop(Manager manager, OptionalModuleID id) {
    co_return manager->partialBytes(id);
}

asio::awaitable<std::optional<std::filesystem::path>> installedRootOnLoop(Manager manager, OptionalModuleID id) {
    co_return manager->installedRoot(id);
}

// Wrapping the call means the call to uninstall itself is made on the core loop once awaitCore
// spawns this coroutine, not on the main thread.
asio::awaitable<void> uninstallOnLoop(Manager manager, OptionalModuleID id) {
    co_await manager->uninstall(id);
}

MainTask<ModuleInstallationStatus> install(CoreLoop* loop, Manager manager, OptionalModuleID id,
                                           OptionalModuleOperations::Progress progress) {
    // The relay copies each report, which the manager passes by reference, into the store's
    // callback.
    OptionalModuleManager::Progress relay = [progress](const ModuleDownloadProgress& report) { progress(report); };
    asio::awaitable<ModuleInstallationStatus> work = manager->install(id, relay);
    // This is the only operation left cancellable. Cancelling this task emits a terminal
    // cancellation on the core loop, and when the manager's work ends without a value, the await
    // throws CancellationError instead of returning a status.
    ModuleInstallationStatus status = co_await awaitCore(*loop, std::move(work));
    co_return status;
}

MainTask<std::vector<ModuleInstallationStatus>> inspect(CoreLoop* loop, Manager manager) {
    asio::awaitable<std::vector<ModuleInstallationStatus>> work = manager->inspect();
    // With false, a cancelled caller still waits for the manager's work to finish and receives its
    // statuses; every operation below does the same.
    std::vector<ModuleInstallationStatus> statuses = co_await awaitCore(*loop, std::move(work), false);
    co_return statuses;
}

MainTask<std::vector<ModuleInstallationStatus>> statuses(CoreLoop* loop, Manager manager) {
    asio::awaitable<std::vector<ModuleInstallationStatus>> work = manager->statuses();
    std::vector<ModuleInstallationStatus> result = co_await awaitCore(*loop, std::move(work), false);
    co_return result;
}

MainTask<std::int64_t> partialBytes(CoreLoop* loop, Manager manager, OptionalModuleID id) {
    asio::awaitable<std::int64_t> work = partialBytesOnLoop(manager, id);
    std::int64_t bytes = co_await awaitCore(*loop, std::move(work), false);
    co_return bytes;
}

MainTask<void> discardPartial(CoreLoop* loop, Manager manager, OptionalModuleID id) {
    asio::awaitable<void> work = manager->discardPartial(id);
    co_await awaitCore(*loop, std::move(work), false);
}

MainTask<std::optional<std::filesystem::path>> installedRoot(CoreLoop* loop, Manager manager, OptionalModuleID id) {
    asio::awaitable<std::optional<std::filesystem::path>> work = installedRootOnLoop(manager, id);
    std::optional<std::filesystem::path> root = co_await awaitCore(*loop, std::move(work), false);
    co_return root;
}

MainTask<bool> refreshPublishedCatalog(CoreLoop* loop, Manager manager) {
    asio::awaitable<bool> work = manager->refreshPublishedCatalog();
    const bool accepted = co_await awaitCore(*loop, std::move(work), false);
    co_return accepted;
}

MainTask<void> uninstall(CoreLoop* loop, Manager manager, OptionalModuleID id) {
    asio::awaitable<void> work = uninstallOnLoop(manager, id);
    co_await awaitCore(*loop, std::move(work), false);
}

}  // namespace

OptionalModuleOperations OptionalModuleOperations::forManager(CoreLoop& loop, std::shared_ptr<OptionalModuleManager> manager) {
    // Only the loop's address is kept, so the loop must outlive the returned operations. Each
    // lambda holds its own copy of the shared manager, which keeps the manager alive while any
    // operation does.
    CoreLoop* on = &loop;
    OptionalModuleOperations operations;
    operations.install = [on, manager](OptionalModuleID id, Progress progress) {
        // The stagora:: qualification is needed because inside this member function an unqualified
        // install names the data member, not the free function above.
        return stagora::install(on, manager, id, std::move(progress));
    };
    operations.inspect = [on, manager] { return stagora::inspect(on, manager); };
    operations.statuses = [on, manager] { return stagora::statuses(on, manager); };
    operations.partialBytes = [on, manager](OptionalModuleID id) { return stagora::partialBytes(on, manager, id); };
    operations.discardPartial = [on, manager](OptionalModuleID id) { return stagora::discardPartial(on, manager, id); };
    operations.installedRoot = [on, manager](OptionalModuleID id) { return stagora::installedRoot(on, manager, id); };
    operations.refreshPublishedCatalog = [on, manager] { return stagora::refreshPublishedCatalog(on, manager); };
    operations.uninstall = [on, manager](OptionalModuleID id) { return stagora::uninstall(on, manager, id); };
    return operations;
}

// Only empty slots are filled. For example, a set with only install bound keeps its own install
// and takes the seven other operations from other.
void OptionalModuleOperations::fillFrom(const OptionalModuleOperations& other) {
    if (!install) install = other.install;
    if (!inspect) inspect = other.inspect;
    if (!statuses) statuses = other.statuses;
    if (!partialBytes) partialBytes = other.partialBytes;
    if (!discardPartial) discardPartial = other.discardPartial;
    if (!installedRoot) installedRoot = other.installedRoot;
    if (!refreshPublishedCatalog) refreshPublishedCatalog = other.refreshPublishedCatalog;
    if (!uninstall) uninstall = other.uninstall;
}

}  // namespace stagora
