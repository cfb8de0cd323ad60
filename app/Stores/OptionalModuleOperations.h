#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "Models/ModuleInstallationStatus.h"
#include "Models/OptionalModuleID.h"
#include "Platform/CoreLoop.h"
#include "Stores/MainTask.h"

namespace stagora {

class OptionalModuleManager;

// What the store asks of the optional-module manager, as main tasks. Production binds each to
// the manager on the core loop; tests can give their own. An operation left empty counts as a
// manager that knows nothing: no statuses, no partial downloads, no installed folder, no
// published catalog; installing or removing then fails with a clear text.
struct OptionalModuleOperations {
    // Called with each progress report, possibly from another thread.
    using Progress = std::function<void(ModuleDownloadProgress)>;

    // Downloads, verifies and installs one module. Cancelling the task pauses the download.
    std::function<MainTask<ModuleInstallationStatus>(OptionalModuleID, Progress)> install;
    // Re-reads the installed modules from disk.
    std::function<MainTask<std::vector<ModuleInstallationStatus>>()> inspect;
    // The six statuses from memory.
    std::function<MainTask<std::vector<ModuleInstallationStatus>>()> statuses;
    // The size of one module's partial download; 0 when there is none.
    std::function<MainTask<std::int64_t>(OptionalModuleID)> partialBytes;
    // Deletes one module's partial download.
    std::function<MainTask<void>(OptionalModuleID)> discardPartial;
    // The folder of the installed module, if there is one.
    std::function<MainTask<std::optional<std::filesystem::path>>(OptionalModuleID)> installedRoot;
    // Whether a newer verified published catalog was accepted and is now in use.
    std::function<MainTask<bool>()> refreshPublishedCatalog;
    // Moves the module (and the modules that need it) to the Trash.
    std::function<MainTask<void>(OptionalModuleID)> uninstall;

    // Every operation on `manager`, which lives on `loop`'s thread; the loop must outlive them.
    // Cancelling an install cancels the manager's work, which keeps its partial download.
    static OptionalModuleOperations forManager(CoreLoop& loop, std::shared_ptr<OptionalModuleManager> manager);
    // The operations of `other` wherever this one has none.
    void fillFrom(const OptionalModuleOperations& other);
};

}  // namespace stagora
