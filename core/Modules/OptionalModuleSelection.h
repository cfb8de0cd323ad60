#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "Modules/OptionalModuleCatalog.h"
#include "Modules/PublishedModuleCatalog.h"

namespace stagora {

// The package chosen for one module from the bundle catalog and the published catalog.
struct OptionalModuleSelection {
    // Every compatible candidate, bundle package first, then published ones in catalog order.
    std::vector<OptionalModulePackage> accepted;
    // The best of `accepted`: highest version; on equal versions the bundle package, then
    // the later publication, then the earlier candidate.
    std::optional<OptionalModulePackage> target;
    // The first candidate, when there are candidates and none is compatible.
    std::optional<OptionalModulePackage> incompatible;

    using Compatibility = std::function<bool(const OptionalModulePackage&)>;

    static OptionalModuleSelection make(OptionalModuleID id, const OptionalModuleCatalog& embedded,
                                        const std::optional<PublishedModuleCatalog>& published,
                                        const Compatibility& compatible);

    // The first accepted package with exactly this archive checksum and version.
    std::optional<OptionalModulePackage> installed(std::string_view sha256, std::string_view version) const;

    friend bool operator==(const OptionalModuleSelection&, const OptionalModuleSelection&) = default;
};

}  // namespace stagora
