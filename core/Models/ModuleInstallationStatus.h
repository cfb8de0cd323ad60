#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Models/OptionalModuleID.h"

namespace stagora {

// A newer package that may replace an installed one.
struct ModuleUpdateOffer {
    std::string version;
    std::int64_t downloadBytes = 0;
    std::int64_t installedBytes = 0;

    friend bool operator==(const ModuleUpdateOffer&, const ModuleUpdateOffer&) = default;
};

// The progress of one installation; `phase` is a display text made in the interface
// language of the moment (see downloadingPhase and verifyingPhase).
struct ModuleDownloadProgress {
    OptionalModuleID id;
    std::int64_t receivedBytes = 0;
    std::int64_t totalBytes = 0;
    std::string phase;

    static std::string downloadingPhase();
    static std::string verifyingPhase();

    friend bool operator==(const ModuleDownloadProgress&, const ModuleDownloadProgress&) = default;
};

// The state of one optional module as the module manager knows it; also what the
// runtime receives (without the message) through the components socket.
struct ModuleInstallationStatus {
    OptionalModuleID id;
    ModuleInstallationState state;
    std::optional<std::string> version;
    std::optional<std::int64_t> downloadBytes;
    std::optional<std::int64_t> installedBytes;
    std::optional<std::string> message;
    // Only on ready statuses; lives in memory only, never written or read.
    std::optional<ModuleUpdateOffer> update;

    // id and state always; version, downloadBytes, installedBytes and message, in this
    // order, only when present. Absent members are left out, never null.
    nlohmann::ordered_json toJSON() const;
    // Requires "id" and "state" with known raw values; the optional members must have their
    // type when present (null counts as absent); other members are ignored. Nothing when
    // the object is unreadable. The result never carries an update offer.
    static std::optional<ModuleInstallationStatus> fromJSON(const nlohmann::json& object);

    friend bool operator==(const ModuleInstallationStatus&, const ModuleInstallationStatus&) = default;
};

}  // namespace stagora
