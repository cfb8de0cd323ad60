#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Modules/OptionalModulePackage.h"
#include "Platform/ApplicationBundle.h"

namespace stagora {

// The catalog of module packages that a build of the application carries in
// Resources/OptionalModules/catalog.json. The same package rules hold for the packages
// of the signed published catalog.
struct OptionalModuleCatalog {
    // The platform and architecture every package must name. A package for another system
    // cannot run here, so validation refuses it outright.
    static constexpr std::string_view platformName = "linux";
    static std::string_view buildArchitecture();

    static constexpr std::int64_t maximumPackageBytes = 107'374'182'400;  // 100 GiB
    static constexpr std::size_t maximumFiles = 100'000;
    static constexpr std::size_t maximumModules = 6;
    static constexpr std::int64_t maximumFileBytes = 67'108'864;  // the catalog file, 64 MiB
    static constexpr std::size_t maximumPathBytes = 1024;

    std::int64_t schemaVersion = 2;
    std::vector<OptionalModulePackage> modules;

    // Throws OptionalModuleError::invalidCatalog at the first rule that fails.
    void validate() const;
    // A relative path of letters, digits and _@.+/ ()- without empty, "." or ".." pieces,
    // without a leading or trailing slash and without pieces that begin or end with a
    // space, at most 1024 bytes.
    static bool isSafePath(std::string_view path);
    // Whether one of the paths names a file that another path needs as a folder ("a" beside
    // "a/b" or "a/"): no file tree can hold both. A path that ends in "/" names a folder.
    static bool usesAFileAsAFolder(std::span<const std::string_view> paths);
    // 64 lower-case hexadecimal digits.
    static bool isLowerHexSHA256(std::string_view text);

    // "schemaVersion" (integer) and "modules" (array of packages) required; nothing when
    // the document does not read.
    static std::optional<OptionalModuleCatalog> fromJSON(const nlohmann::json& object);

    // The catalog as the manager holds it, and whether a catalog file was there but
    // could not be used.
    struct Loaded;
    // Without a resource folder or without the file: empty and valid. A file that is
    // larger than 64 MiB, unreadable, malformed or failing validate(): empty and invalid.
    static Loaded load(const ApplicationBundle& bundle);
    static Loaded load(const std::filesystem::path& catalogFile);

    friend bool operator==(const OptionalModuleCatalog&, const OptionalModuleCatalog&) = default;
};

struct OptionalModuleCatalog::Loaded {
    OptionalModuleCatalog catalog;
    bool catalogInvalid = false;
};

}  // namespace stagora
