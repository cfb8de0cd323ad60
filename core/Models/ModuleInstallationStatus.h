#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Models/OptionalModuleID.h"

namespace stagora {

// The state of one optional module as the module manager knows it; also what the
// runtime receives (without the message) through the components socket.
struct ModuleInstallationStatus {
    OptionalModuleID id;
    ModuleInstallationState state;
    std::optional<std::string> version;
    std::optional<std::int64_t> downloadBytes;
    std::optional<std::int64_t> installedBytes;
    std::optional<std::string> message;

    // id and state always; version, downloadBytes, installedBytes and message, in this
    // order, only when present. Absent members are left out, never null.
    nlohmann::ordered_json toJSON() const;

    friend bool operator==(const ModuleInstallationStatus&, const ModuleInstallationStatus&) = default;
};

}  // namespace stagora
