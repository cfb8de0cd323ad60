#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Reaper/BundledComponent.h"
#include "Reaper/ComponentInstallationState.h"

namespace stagora {

// One component's row: where it lives, its state, its version and one explanatory line.
struct ComponentInstallationResult {
    BundledComponent component = BundledComponent::luaConnector;
    std::optional<std::filesystem::path> destination;
    ComponentInstallationState state = ComponentInstallationState::unavailable();
    std::optional<std::string> version;
    std::optional<std::string> message;

    friend bool operator==(const ComponentInstallationResult&, const ComponentInstallationResult&) = default;
};

}  // namespace stagora
