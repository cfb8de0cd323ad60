#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Models/OptionalModuleID.h"

namespace stagora {

// One file of an unpacked module, as a catalog lists it.
struct OptionalModuleFile {
    std::string path;
    std::string sha256;
    std::int64_t byteSize = 0;
    // Files the installed module needs executable; absent means not.
    std::optional<bool> executable;

    // "path", "sha256" and "byteSize" required with their exact JSON types, "executable"
    // a boolean when present (null counts as absent); other members ignored.
    static std::optional<OptionalModuleFile> fromJSON(const nlohmann::json& object);
    nlohmann::ordered_json toJSON() const;

    friend bool operator==(const OptionalModuleFile&, const OptionalModuleFile&) = default;
};

// One installable package of a module. Reading checks only presence and JSON types (and
// that "id" names one of the six modules); the value rules are the catalog's validate().
struct OptionalModulePackage {
    OptionalModuleID id;
    std::string version;
    std::string platform;
    std::string architecture;
    std::string minimumMacOS;
    std::string sha256;
    std::int64_t downloadBytes = 0;
    std::int64_t installedBytes = 0;
    std::vector<OptionalModuleFile> files;

    static std::optional<OptionalModulePackage> fromJSON(const nlohmann::json& object);
    nlohmann::ordered_json toJSON() const;

    friend bool operator==(const OptionalModulePackage&, const OptionalModulePackage&) = default;
};

}  // namespace stagora
