#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "Models/ApplicationPaths.h"
#include "Models/ModuleInstallationStatus.h"
#include "Modules/OptionalModuleCatalog.h"
#include "Modules/OptionalModuleSelection.h"
#include "Modules/PublishedModuleCatalogStoring.h"

namespace stagora {

// The optional-module manager: an actor whose state is touched only on the core loop.
// This part holds what decides which package may be installed (the two catalogs, selection,
// the statuses that need no disk), where modules and partial downloads live, and the two
// clean-up sweeps.
class OptionalModuleManager : public std::enable_shared_from_this<OptionalModuleManager> {
public:
    using SystemVersion = std::array<std::int64_t, 3>;

    struct Configuration {
        ApplicationPaths paths;
        OptionalModuleCatalog catalog;  // empty when damaged
        bool catalogInvalid = false;
        // Absent when the bundle has no update configuration: then no published catalog ever.
        std::shared_ptr<PublishedModuleCatalogStoring> published;
        std::string architecture = std::string(OptionalModuleCatalog::buildArchitecture());
        // The C library's version decides whether a package's native code runs here.
        SystemVersion osVersion = runningSystemVersion();
    };

    explicit OptionalModuleManager(Configuration configuration);

    // The running glibc's version (2.36 reads as 2.36.0).
    static SystemVersion runningSystemVersion();
    // A version text split at ".", pieces that are not decimal numbers dropped, padded with zeros.
    static SystemVersion systemVersion(std::string_view text);

    const OptionalModuleCatalog& catalog() const { return catalog_; }
    bool catalogInvalid() const { return catalogInvalid_; }
    const std::optional<PublishedModuleCatalog>& publishedCatalog() const { return publishedCatalog_; }

    bool compatible(const OptionalModulePackage& package) const;
    OptionalModuleSelection selection(OptionalModuleID id) const;
    ModuleInstallationStatus initialStatus(OptionalModuleID id) const;
    ModuleInstallationStatus readyStatus(const OptionalModulePackage& package) const;

    // Loads the store's kept copy once per manager; a catalog set meanwhile by a refresh stays.
    asio::awaitable<void> loadPublishedCatalog();
    // Whether the store's refresh answered a catalog, which is then in use.
    asio::awaitable<bool> refreshPublishedCatalog();

    std::filesystem::path moduleRoot(OptionalModuleID id) const;
    static std::filesystem::path partialsRoot(const ApplicationPaths& paths);
    std::filesystem::path partialURL(const OptionalModulePackage& package) const;

    // Deletes the module's other version folders; names that are not version folders stay,
    // and a folder reached through a link is spared. Never throws.
    void removeSupersededVersions(OptionalModuleID id, const std::string& keeping) const;
    // Deletes every entry of the partials root that no module's current target will resume.
    // A link on the way to the root stops it. Never throws.
    void removeStalePartials() const;

    // Deletes an entry and, for a folder, everything in it; links are removed, never followed.
    static void removeTree(const std::filesystem::path& path) noexcept;
    // ^[a-f0-9]{64}(-[0-9a-f-]{36})?$
    static bool isVersionFolderName(std::string_view name);

private:
    ApplicationPaths paths_;
    OptionalModuleCatalog catalog_;
    bool catalogInvalid_;
    std::shared_ptr<PublishedModuleCatalogStoring> published_;
    std::optional<PublishedModuleCatalog> publishedCatalog_;
    bool publishedCatalogLoaded_ = false;
    std::string architecture_;
    SystemVersion osVersion_;
};

}  // namespace stagora
