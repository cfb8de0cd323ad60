/*
 * Works out which package of each optional module fits this machine and what status to show for
 * it, and finds and deletes files that interrupted installs and downloads left behind. Every
 * status and path query goes through selection(), which combines the bundled catalog, the
 * published catalog (ignored when the bundled one is invalid) and compatible(), which checks the
 * architecture and the C library version. Installed version folders are named by a package's
 * sha256 and partial downloads by sha256 + ".part". Clean-up lists a folder completely before
 * judging any entry, and it gives up quietly when a link is on the way.
 */
#include "Modules/OptionalModuleManager.h"

#include <gnu/libc-version.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "Models/AppVersion.h"
#include "Modules/OptionalModuleError.h"
#include "Modules/OptionalModuleFiles.h"
#include "Support/DecimalInteger.h"
#include "Support/UUID.h"

namespace stagora {

namespace fs = std::filesystem;

OptionalModuleManager::OptionalModuleManager(Configuration configuration)
    : paths_(std::move(configuration.paths)),
      catalog_(std::move(configuration.catalog)),
      catalogInvalid_(configuration.catalogInvalid),
      published_(std::move(configuration.published)),
      architecture_(std::move(configuration.architecture)),
      osVersion_(configuration.osVersion),
      io_(std::move(configuration.io)),
      pool_(configuration.pool) {}

OptionalModuleManager::SystemVersion OptionalModuleManager::runningSystemVersion() {
    return systemVersion(gnu_get_libc_version());
}

OptionalModuleManager::SystemVersion OptionalModuleManager::systemVersion(std::string_view text) {
    SystemVersion version{0, 0, 0};
    std::size_t filled = 0;
    std::size_t start = 0;
    // The loop ends once start passes the end of the text, one step after the last piece, or as
    // soon as three numbers are filled.
    while (start <= text.size() && filled < 3) {
        std::size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        // Digits only (no sign), and a value that fits: a longer piece is dropped like any
        // other that is no number, before any arithmetic on it.
        const bool digits = std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
        // A piece that is not a number does not use up a slot, so "2.x.5" reads as {2, 5, 0}, and
        // "2.36" reads as {2, 36, 0}.
        if (auto value = digits ? parseDecimalInteger(piece) : std::nullopt) version[filled++] = *value;
        start = end + 1;
    }
    return version;
}

bool OptionalModuleManager::compatible(const OptionalModulePackage& package) const {
    if (package.architecture != architecture_) return false;
    // The arrays compare element by element. A running {2, 35, 0} against a minimum of "2.36",
    // read as {2, 36, 0}, is less, so the package is incompatible.
    return !(osVersion_ < systemVersion(package.minimumMacOS));
}

OptionalModuleSelection OptionalModuleManager::selection(OptionalModuleID id) const {
    // A damaged bundled catalog also disables the published one. The static empty value gives the
    // ternary an lvalue that lasts beyond the call.
    static const std::optional<PublishedModuleCatalog> none;
    return OptionalModuleSelection::make(id, catalog_, catalogInvalid_ ? none : publishedCatalog_,
                                         [this](const OptionalModulePackage& package) { return compatible(package); });
}

ModuleInstallationStatus OptionalModuleManager::initialStatus(OptionalModuleID id) const {
    ModuleInstallationStatus status{id, ModuleInstallationState::missing, {}, {}, {}, {}, {}};
    // The checks go in order of precedence: an invalid catalog gives failed, then a fitting target
    // gives available, then an incompatible package gives incompatible, and otherwise the status
    // stays missing with the unavailable message.
    if (catalogInvalid_) {
        status.state = ModuleInstallationState::failed;
        status.message = OptionalModuleError::invalidCatalog().message();
        return status;
    }
    const OptionalModuleSelection chosen = selection(id);
    const OptionalModulePackage* shown = nullptr;
    if (chosen.target) {
        status.state = ModuleInstallationState::available;
        shown = &*chosen.target;
    } else if (chosen.incompatible) {
        status.state = ModuleInstallationState::incompatible;
        shown = &*chosen.incompatible;
    } else {
        status.message = OptionalModuleError::unavailable().message();
        return status;
    }
    status.version = shown->version;
    status.downloadBytes = shown->downloadBytes;
    status.installedBytes = shown->installedBytes;
    return status;
}

ModuleInstallationStatus OptionalModuleManager::readyStatus(const OptionalModulePackage& package) const {
    ModuleInstallationStatus status{package.id,           ModuleInstallationState::ready, package.version,
                                    package.downloadBytes, package.installedBytes,         {}, {}};
    const OptionalModuleSelection chosen = selection(package.id);
    // An update is offered only when the target is a different package and its version parses and
    // is strictly newer. A target that is older, or whose version does not parse, offers nothing.
    if (chosen.target && chosen.target->sha256 != package.sha256) {
        auto offered = AppVersion::make(chosen.target->version);
        auto installed = AppVersion::make(package.version);
        if (offered && installed && *installed < *offered) {
            status.update = ModuleUpdateOffer{chosen.target->version, chosen.target->downloadBytes,
                                              chosen.target->installedBytes};
        }
    }
    return status;
}

asio::awaitable<void> OptionalModuleManager::loadPublishedCatalog() {
    if (publishedCatalogLoaded_ || !published_) co_return;
    // The flag is set before the suspension, so a call made while the store is still being read
    // returns at once instead of reading it again.
    publishedCatalogLoaded_ = true;
    auto self = shared_from_this();
    auto store = published_;
    std::optional<PublishedModuleCatalog> kept = co_await store->stored();
    // A refresh that finished during the await has already set a newer catalog, and the older
    // stored copy must not replace it.
    if (!publishedCatalog_) publishedCatalog_ = std::move(kept);
}

asio::awaitable<bool> OptionalModuleManager::refreshPublishedCatalog() {
    if (!published_) co_return false;
    auto self = shared_from_this();
    // The stored copy is loaded first. When the refresh answers nothing, that copy stays in use
    // and false is returned.
    co_await loadPublishedCatalog();
    auto store = published_;
    std::optional<PublishedModuleCatalog> fresh = co_await store->refresh();
    if (!fresh) co_return false;
    publishedCatalog_ = std::move(fresh);
    co_return true;
}

fs::path OptionalModuleManager::moduleRoot(OptionalModuleID id) const {
    return paths_.components() / "Optional" / std::string(rawValue(id));
}

fs::path OptionalModuleManager::partialsRoot(const ApplicationPaths& paths) {
    return paths.components() / "Optional" / ".downloads";
}

fs::path OptionalModuleManager::partialURL(const OptionalModulePackage& package) const {
    // The name depends only on the package hash, so a download resumes only for exactly the same
    // package.
    return partialsRoot(paths_) / (package.sha256 + ".part");
}

bool OptionalModuleManager::isVersionFolderName(std::string_view name) {
    // 64 is a bare sha256. 101 is 64, plus "-", plus a 36-character suffix.
    if (name.size() != 64 && name.size() != 101) return false;
    if (!OptionalModuleCatalog::isLowerHexSHA256(name.substr(0, 64))) return false;
    if (name.size() == 64) return true;
    if (name[64] != '-') return false;
    for (char c : name.substr(65)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
    }
    return true;
}

void OptionalModuleManager::removeTree(const fs::path& path) noexcept {
    // Failures are ignored, so a tree that is partly deleted is simply left for a later sweep.
    std::error_code ignored;
    // remove_all removes a link as an entry of its own and never descends through it.
    fs::remove_all(path, ignored);
}

bool OptionalModuleManager::isStagingFolderName(std::string_view name) {
    constexpr std::string_view prefix = ".install-";
    if (!name.starts_with(prefix)) return false;
    const std::string_view suffix = name.substr(prefix.size());
    const std::optional<UUID> uuid = UUID::parse(suffix);
    // The round trip accepts only the exact spelling that uuidString() produces, so any other case
    // or format of the same UUID is rejected.
    return uuid && uuid->uuidString() == suffix;
}

std::vector<fs::path> OptionalModuleManager::supersededVersions(OptionalModuleID id, const std::string& keeping) const {
    const fs::path root = moduleRoot(id);
    std::error_code error;
    std::vector<std::string> names;
    // All names are read before any are judged. If the listing fails at any point, the function
    // returns nothing rather than a partial list.
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::vector<fs::path> superseded;
    if (error) return superseded;
    for (const auto& name : names) {
        if (name == keeping || !isVersionFolderName(name)) continue;
        try {
            // A version folder that contains a link, or is one, is never offered for deletion.
            OptionalModuleFiles::assertNoLinks(root / name);
        } catch (...) {
            continue;
        }
        superseded.push_back(root / name);
    }
    return superseded;
}

void OptionalModuleManager::removeSupersededVersions(OptionalModuleID id, const std::string& keeping) const {
    for (const auto& folder : supersededVersions(id, keeping)) removeTree(folder);
}

std::vector<fs::path> OptionalModuleManager::leftovers() const {
    std::vector<fs::path> found;
    const fs::path optionalRoot = paths_.components() / "Optional";
    try {
        // If a link leads to the Optional root, nothing below it is reported at all.
        OptionalModuleFiles::assertNoLinks(optionalRoot);
    } catch (...) {
        return found;
    }
    std::error_code error;
    for (fs::directory_iterator it(optionalRoot, error), end; !error && it != end; it.increment(error)) {
        if (isStagingFolderName(it->path().filename().string())) found.push_back(it->path());
    }
    for (auto id : allOptionalModuleIDs) {
        // The receipt alone tells which version is in use; without one that reads, nothing of the
        // module is known to be spare.
        std::optional<Receipt> receipt;
        try {
            if (!entryExists(receiptURL(id))) continue;
            receipt = Receipt::decode(OptionalModuleFiles::privateData(receiptURL(id), maximumReceiptBytes));
        } catch (...) {
            continue;
        }
        // A receipt with another schema, or one that names a different module, counts as
        // unreadable, so that module's folders are all kept.
        if (!receipt || receipt->schemaVersion != 1 || receipt->id != rawValue(id)) continue;
        // Older receipts without directoryName name their folder by the bare sha256.
        const auto superseded = supersededVersions(id, receipt->directoryName.value_or(receipt->sha256));
        found.insert(found.end(), superseded.begin(), superseded.end());
    }
    return found;
}

void OptionalModuleManager::removeStalePartials() const {
    const fs::path root = partialsRoot(paths_);
    try {
        OptionalModuleFiles::assertNoLinks(root);
    } catch (...) {
        return;
    }
    std::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    if (error) return;
    std::set<std::string> keep;
    for (auto id : allOptionalModuleIDs) {
        const OptionalModuleSelection chosen = selection(id);
        // Only each module's current target keeps its partial. A partial for a superseded package,
        // or any other entry, including a folder, is deleted.
        if (chosen.target) keep.insert(chosen.target->sha256 + ".part");
    }
    for (const auto& name : names) {
        if (!keep.contains(name)) removeTree(root / name);
    }
}

}  // namespace stagora
