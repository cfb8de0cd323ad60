/*
 * Interface through which the components socket server is started with a socket path, nonce and
 * snapshot provider, stopped, and asked for its current socket path.
 */
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Runtime/ComponentRuntimeIPCRequestHandler.h"

namespace stagora {

// The supervisor's view of the components socket server.
class ComponentRuntimeIPCServing {
public:
    virtual ~ComponentRuntimeIPCServing() = default;
    virtual std::optional<std::filesystem::path> socketURL() const = 0;
    virtual void start(const std::filesystem::path& socketURL, const std::string& nonce,
                       ComponentSnapshotProvider snapshotProvider) = 0;
    virtual void stop() = 0;
};

}  // namespace stagora
