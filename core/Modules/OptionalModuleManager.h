#pragma once

#include <array>
#include <functional>
#include <map>
#include <vector>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "Models/ApplicationPaths.h"
#include "Models/ModuleInstallationStatus.h"
#include "Models/ModuleInstallationStatus.h"
#include "Modules/ModuleLinks.h"
#include "Modules/OptionalModuleCatalog.h"
#include "Modules/OptionalModuleInstallerIO.h"
#include "Modules/OptionalModuleManaging.h"
#include "Modules/OptionalModuleSelection.h"
#include "Modules/PublishedModuleCatalogStoring.h"
#include "Modules/RangeTransfer.h"
#include "Platform/ApplicationBundle.h"
#include "Platform/CoreLoop.h"
#include "Platform/HttpClient.h"

namespace stagora {

// The optional-module manager: an actor whose state is touched only on the core loop (every
// member is called there). It owns the two catalogs, the status of each module, the verified
// folder of each installed module and the receipts that prove an installation; it installs,
// updates and removes modules, one operation at a time. Blocking file work runs on the pool.
class OptionalModuleManager final : public OptionalModuleManaging,
                                    public std::enable_shared_from_this<OptionalModuleManager> {
public:
    using SystemVersion = std::array<std::int64_t, 3>;
    // Receives install progress; called from pool threads and from the loop.
    using Progress = std::function<void(const ModuleDownloadProgress&)>;
    // Takes a module folder away for good (the default sends it to the Trash).
    using Remove = std::function<void(const std::filesystem::path&)>;

    // Bytes above a package's download and installed sizes that must stay free on the volume.
    static constexpr std::int64_t spaceReserveBytes = 134'217'728;
    static constexpr std::int64_t maximumReceiptBytes = 16'384;

    // The record that names an installed package and its folder, kept in
    // Components/Optional/Receipts/<id>.json, owner-only.
    struct Receipt {
        std::int64_t schemaVersion = 1;
        std::string id;
        std::string sha256;
        std::string version;
        std::optional<std::string> directoryName;

        // Compact, keys in the order above; "directoryName" left out when absent.
        std::string encoded() const;
        // The five keys typed exactly (other keys ignored; a null "directoryName" counts as
        // absent); nothing for text that does not read, duplicate keys or absurd nesting.
        static std::optional<Receipt> decode(std::string_view text);

        friend bool operator==(const Receipt&, const Receipt&) = default;
    };

    struct Configuration {
        ApplicationPaths paths;
        OptionalModuleCatalog catalog;  // empty when damaged
        bool catalogInvalid = false;
        // Absent when the bundle has no update configuration: then no published catalog ever.
        std::shared_ptr<PublishedModuleCatalogStoring> published;
        std::string architecture = std::string(OptionalModuleCatalog::buildArchitecture());
        // The C library's version decides whether a package's native code runs here.
        SystemVersion osVersion = runningSystemVersion();
        // Download, extraction, checks before activation, free space.
        OptionalModuleInstallerIO io = {};
        // Hashing, tree checks and removals run here; must outlive the manager's operations.
        asio::thread_pool* pool = nullptr;
    };

    explicit OptionalModuleManager(Configuration configuration);

    // The manager of this application: the bundle's catalog (Resources/OptionalModules/
    // catalog.json), the published-catalog store when the bundle has an update configuration,
    // the live installer operations (worker code beside the bundle's runtime folder, partial
    // downloads below Components/Optional/.downloads, packages fetched through `links`).
    // `caFile` is an extra trust anchor for the feed and the downloads (tests); `download`
    // shortens the transfers' time-outs (tests). Never fails.
    static std::shared_ptr<OptionalModuleManager> live(const ApplicationPaths& paths, const ApplicationBundle& bundle,
                                                       ModuleLinks::Provider links, asio::thread_pool& pool,
                                                       std::shared_ptr<HttpClient> client,
                                                       std::optional<std::filesystem::path> caFile = std::nullopt,
                                                       DownloadConfiguration download = {},
                                                       OptionalModuleInstallerTimings timings = {});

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

    // OptionalModuleManaging.
    // Re-reads the receipts and re-verifies every installed module, unless an install or removal
    // runs (then the statuses in memory). Overlapping calls share one inspection. Never throws
    // (but a cancelled caller stops waiting with CancellationError).
    asio::awaitable<std::vector<ModuleInstallationStatus>> inspect() override;
    asio::awaitable<std::vector<ModuleInstallationStatus>> statuses() override;
    asio::awaitable<std::map<OptionalModuleID, std::filesystem::path>> roots() override;

    // The six statuses in module order, from memory.
    std::vector<ModuleInstallationStatus> currentStatuses() const;
    // The verified folder of an installed module.
    std::optional<std::filesystem::path> installedRoot(OptionalModuleID id) const;
    // Whether an install, a removal or the deletion of a partial download runs.
    bool busy() const { return installing_.has_value(); }

    // Installs or updates the module's target package and answers its ready status (at once,
    // without a request, when it is installed and current). Throws OptionalModuleError (busy,
    // invalidCatalog, incompatible, unavailable, dependencyMissing, insufficientSpace,
    // corruptPackage, and the cases of the steps), file-system errors, and CancellationError.
    asio::awaitable<ModuleInstallationStatus> install(OptionalModuleID id, Progress progress);
    // Removes the module and, first, the modules that depend on it: each one's folder is handed to
    // `remove`, then its receipt is deleted. Answers the module's status afterwards. Throws busy,
    // unsafePath (a link at any receipt or folder; nothing is removed then) or the error of a
    // removal, which leaves that module's folder and receipt in place.
    asio::awaitable<ModuleInstallationStatus> uninstall(OptionalModuleID id, Remove remove = moveToTrash);
    // Bytes already downloaded for the module's target package; 0 when none. Never throws.
    std::int64_t partialBytes(OptionalModuleID id) const;
    // Deletes the partial download of the module's target package, off the loop: a partial of
    // a few gigabytes takes a while. The manager is busy until the file is gone. Throws busy,
    // unsafePath (a link, which is kept) or the file system's error.
    asio::awaitable<void> discardPartial(OptionalModuleID id);

    // Moves the item to the user's Trash; throws TrashError when it cannot (the item stays).
    static void moveToTrash(const std::filesystem::path& path);

    std::filesystem::path receiptURL(OptionalModuleID id) const;
    // The installed tree a receipt names for the package it matches; unsafePath for a folder
    // name that is neither the package's sha256 nor sha256 + "-" + a lower-case UUID.
    std::filesystem::path receiptRoot(const Receipt& receipt, const OptionalModulePackage& package) const;

    std::filesystem::path moduleRoot(OptionalModuleID id) const;
    static std::filesystem::path partialsRoot(const ApplicationPaths& paths);
    std::filesystem::path partialURL(const OptionalModulePackage& package) const;

    // Deletes the module's other version folders; names that are not version folders stay,
    // and a folder reached through a link is spared. Never throws.
    void removeSupersededVersions(OptionalModuleID id, const std::string& keeping) const;
    // What installs and clean-ups that ended mid-way (a killed process, a power cut) left below
    // Components/Optional: staging folders, and each module's version folders other than the one
    // its receipt names (only for a receipt that reads; a module without one keeps everything).
    // Chosen on the loop at a moment when no install or removal has anything of its own on disk
    // (an inspection skips the sweep while one runs; an install sweeps before it stages), and
    // every later install stages and activates under fresh random names, so nothing chosen here
    // can belong to one. Never throws.
    std::vector<std::filesystem::path> leftovers() const;
    // Deletes every entry of the partials root that no module's current target will resume.
    // A link on the way to the root stops it. Never throws.
    void removeStalePartials() const;

    // Deletes an entry and, for a folder, everything in it; links are removed, never followed.
    static void removeTree(const std::filesystem::path& path) noexcept;
    // ^[a-f0-9]{64}(-[0-9a-f-]{36})?$
    static bool isVersionFolderName(std::string_view name);
    // ".install-" followed by a UUID in upper case, as an install names its staging folder.
    static bool isStagingFolderName(std::string_view name);

private:
    asio::awaitable<std::vector<ModuleInstallationStatus>> performInspection();
    // Deletes the leftovers() and the stale temporary files of Receipts/, unless an install or
    // removal runs. Never throws.
    asio::awaitable<void> sweepLeftovers();
    std::vector<std::filesystem::path> supersededVersions(OptionalModuleID id, const std::string& keeping) const;
    ModuleInstallationStatus failedStatus(OptionalModuleID id, const std::optional<OptionalModulePackage>& target,
                                          std::string message) const;
    void forget(OptionalModuleID id);
    // Whether anything, a link included, is at the path.
    static bool entryExists(const std::filesystem::path& path);
    template <class F>
    asio::awaitable<detail::BlockingResult<F>> background(F work);

    ApplicationPaths paths_;
    OptionalModuleCatalog catalog_;
    bool catalogInvalid_;
    std::shared_ptr<PublishedModuleCatalogStoring> published_;
    std::optional<PublishedModuleCatalog> publishedCatalog_;
    bool publishedCatalogLoaded_ = false;
    std::string architecture_;
    SystemVersion osVersion_;
    OptionalModuleInstallerIO io_;
    asio::thread_pool* pool_;
    std::map<OptionalModuleID, std::filesystem::path> roots_;
    std::map<OptionalModuleID, OptionalModulePackage> installedPackages_;
    std::map<OptionalModuleID, ModuleInstallationStatus> states_;
    std::optional<OptionalModuleID> installing_;
    Task<std::vector<ModuleInstallationStatus>> inspectionTask_;
};

// Blocking file work of the manager, off the loop; cancelling the caller stops it.
template <class F>
asio::awaitable<detail::BlockingResult<F>> OptionalModuleManager::background(F work) {
    if (!pool_) throw std::logic_error("the module manager has no thread pool");
    co_return co_await runBlocking(*pool_, std::move(work));
}

}  // namespace stagora
