#pragma once

#include <filesystem>
#include <map>
#include <vector>

#include <asio/awaitable.hpp>

#include "Models/ModuleInstallationStatus.h"
#include "Models/OptionalModuleID.h"

namespace stagora {

// What the runtime supervisor needs of the optional-module manager. The manager is an
// actor of its own; each call is awaited and may hop onto the manager's executor.
class OptionalModuleManaging {
public:
    virtual ~OptionalModuleManaging() = default;

    // Re-inspects the installed modules on disk and brings the remembered statuses and the
    // roots up to date before it returns. Never throws.
    virtual asio::awaitable<std::vector<ModuleInstallationStatus>> inspect() = 0;
    // The six statuses in module order, from memory, without touching the disk.
    virtual asio::awaitable<std::vector<ModuleInstallationStatus>> statuses() = 0;
    // The folder of every module found installed at the last inspection, installation or removal.
    virtual asio::awaitable<std::map<OptionalModuleID, std::filesystem::path>> roots() = 0;
};

}  // namespace stagora
