#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Models/ModuleInstallationStatus.h"

namespace stagora {

// The document the runtime server receives over the components socket: module
// states, the installed vision module and how to reach the Lyrics worker.
struct ComponentRuntimeSnapshot {
    struct Worker {
        std::int64_t port = 0;
        std::string token;
        friend bool operator==(const Worker&, const Worker&) = default;
    };

    std::int64_t schemaVersion = 1;
    std::string runtimeSessionId;
    std::vector<ModuleInstallationStatus> components;
    std::optional<std::string> visionRoot;
    std::optional<Worker> worker;

    // Compact JSON in member order, optional members left out when absent, every "/"
    // inside a string escaped as "\/" (what the runtime has always been sent).
    std::string encoded() const;

    // Reads the document back: the three required members (and port/token of a worker)
    // with their JSON types; visionRoot and worker may be missing or null; other members
    // are ignored.
    static std::optional<ComponentRuntimeSnapshot> decode(std::string_view json);

    // What the provider answers once the supervisor is gone.
    static ComponentRuntimeSnapshot empty() { return {}; }

    friend bool operator==(const ComponentRuntimeSnapshot&, const ComponentRuntimeSnapshot&) = default;
};

}  // namespace stagora
