/*
 * Finds what is installed and proves it. `performInspection` walks every optional module and reads
 * its receipt, a small JSON file holding the schema, id, SHA-256, version and an optional folder
 * name. It matches the receipt to a package of the current selection, resolves the module's folder
 * and verifies that tree in the background before marking the module ready. `roots_`,
 * `installedPackages_` and `states_` are the shared state: `forget` clears the first two together,
 * and each inspection pass sets a status for each id. `inspect` lets overlapping callers share one
 * running pass, and while `installing_` is set it returns the stored statuses without touching the
 * disk.
 */
#include "Modules/OptionalModuleManager.h"

#include <sys/stat.h>

#include "Models/BundledRuntimeLayout.h"
#include "Modules/OptionalModuleError.h"
#include "Modules/OptionalModuleFiles.h"
#include "Modules/PublishedModuleCatalogStore.h"
#include "Support/AppLanguage.h"
#include "Support/JSONWriter.h"
#include "Support/StrictJSON.h"
#include "Support/UUID.h"

namespace stagora {

namespace fs = std::filesystem;

namespace {

std::string verificationFailedMessage() {
    return localized("Установленный пакет не прошёл проверку. Повторите установку.",
                     "The installed package failed verification. Install it again.");
}

std::string earlierVersionMessage() {
    return localized("Установлена прежняя версия модуля. Скачайте обновление.",
                     "An earlier version of the module is installed. Download the update.");
}

}  // namespace

// lstat does not follow a link, so a link standing in the receipt's place still counts as present;
// whether it is a private regular file is decided later by privateData.
bool OptionalModuleManager::entryExists(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string OptionalModuleManager::Receipt::encoded() const {
    // ordered_json keeps keys in insertion order, so a receipt always encodes to the same text. An
    // unset directoryName is left out, and decode then leaves it unset.
    nlohmann::ordered_json object;
    object["schemaVersion"] = schemaVersion;
    object["id"] = id;
    object["sha256"] = sha256;
    object["version"] = version;
    if (directoryName) object["directoryName"] = *directoryName;
    return JSONWriter::ordered(object);
}

std::optional<OptionalModuleManager::Receipt> OptionalModuleManager::Receipt::decode(std::string_view text) {
    // Text over maximumReceiptBytes or failing strict parsing gives nullopt, as does a non-object
    // or a document missing any of the four required members.
    auto document = StrictJSON::tryParse(text, static_cast<std::size_t>(maximumReceiptBytes));
    if (!document || !document->is_object()) return std::nullopt;
    Receipt receipt;
    const auto schema = StrictJSON::integer(*document, "schemaVersion");
    const std::string* id = StrictJSON::string(*document, "id");
    const std::string* sha256 = StrictJSON::string(*document, "sha256");
    const std::string* version = StrictJSON::string(*document, "version");
    if (!schema || !id || !sha256 || !version) return std::nullopt;
    receipt.schemaVersion = *schema;
    receipt.id = *id;
    receipt.sha256 = *sha256;
    receipt.version = *version;
    // directoryName may be missing or null, which leaves it unset so that receiptRoot falls back
    // to the SHA-256; any other non-string value rejects the whole receipt.
    if (const nlohmann::json* name = StrictJSON::member(*document, "directoryName"); name && !name->is_null()) {
        const std::string* text = StrictJSON::string(*name);
        if (!text) return std::nullopt;
        receipt.directoryName = *text;
    }
    return receipt;
}

std::shared_ptr<OptionalModuleManager> OptionalModuleManager::live(const ApplicationPaths& paths, const ApplicationBundle& bundle,
                                                                   ModuleLinks::Provider links, asio::thread_pool& pool,
                                                                   std::shared_ptr<HttpClient> client,
                                                                   std::optional<fs::path> caFile, DownloadConfiguration download,
                                                                   OptionalModuleInstallerTimings timings) {
    OptionalModuleCatalog::Loaded loaded = OptionalModuleCatalog::load(bundle);
    Configuration configuration{paths, std::move(loaded.catalog), loaded.catalogInvalid, nullptr};
    configuration.published = PublishedModuleCatalogStore::live(bundle, paths, std::move(client), caFile, &pool);
    // A CA file given for the published catalog is also used for downloads, unless the download
    // configuration already names its own.
    if (caFile && !download.caFile) download.caFile = caFile;
    configuration.io = OptionalModuleInstallerIO::live(pool, BundledRuntimeLayout::live(bundle).workerCode(),
                                                       partialsRoot(paths), std::move(links), std::move(download), timings);
    configuration.pool = &pool;
    return std::make_shared<OptionalModuleManager>(std::move(configuration));
}

fs::path OptionalModuleManager::receiptURL(OptionalModuleID id) const {
    // For an id whose rawValue is X, this gives `<components>/Optional/Receipts/X.json`.
    return paths_.components() / "Optional" / "Receipts" / (std::string(rawValue(id)) + ".json");
}

fs::path OptionalModuleManager::receiptRoot(const Receipt& receipt, const OptionalModulePackage& package) const {
    // Only two folder names pass: the bare SHA-256, which is also used when the receipt has no
    // name, or the SHA-256, a dash and a UUID. Anything else, including a name carrying a
    // separator or `..`, is unsafePath before a path is built.
    const std::string name = receipt.directoryName.value_or(package.sha256);
    if (name != package.sha256) {
        const std::string prefix = package.sha256 + "-";
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) throw OptionalModuleError::unsafePath();
        const auto uuid = UUID::parse(std::string_view(name).substr(prefix.size()));
        // Comparing the re-printed lower-case UUID with the name rejects any spelling that parses
        // but differs from that exact form.
        if (!uuid || prefix + uuid->lowercasedString() != name) throw OptionalModuleError::unsafePath();
    }
    return moduleRoot(package.id) / name;
}

// Follows allOptionalModuleIDs order; a module no inspection has reached yet gets initialStatus.
std::vector<ModuleInstallationStatus> OptionalModuleManager::currentStatuses() const {
    std::vector<ModuleInstallationStatus> result;
    for (auto id : allOptionalModuleIDs) {
        auto found = states_.find(id);
        result.push_back(found != states_.end() ? found->second : initialStatus(id));
    }
    return result;
}

std::optional<fs::path> OptionalModuleManager::installedRoot(OptionalModuleID id) const {
    auto found = roots_.find(id);
    if (found == roots_.end()) return std::nullopt;
    return found->second;
}

// Both return the manager's state as it stands, without starting an inspection or reading the
// disk.
asio::awaitable<std::vector<ModuleInstallationStatus>> OptionalModuleManager::statuses() { co_return currentStatuses(); }

asio::awaitable<std::map<OptionalModuleID, fs::path>> OptionalModuleManager::roots() { co_return roots_; }

// Leaves states_ alone; each caller sets the module's status right after.
void OptionalModuleManager::forget(OptionalModuleID id) {
    roots_.erase(id);
    installedPackages_.erase(id);
}

ModuleInstallationStatus OptionalModuleManager::failedStatus(OptionalModuleID id, const std::optional<OptionalModulePackage>& target,
                                                             std::string message) const {
    // Without a target, the version and both sizes stay empty.
    ModuleInstallationStatus status{id, ModuleInstallationState::failed, {}, {}, {}, std::move(message), {}};
    if (target) {
        status.version = target->version;
        status.downloadBytes = target->downloadBytes;
        status.installedBytes = target->installedBytes;
    }
    return status;
}

asio::awaitable<std::vector<ModuleInstallationStatus>> OptionalModuleManager::inspect() {
    auto self = shared_from_this();
    // Callers that arrive while a pass is under way join that same task, so overlapping calls
    // share one pass and its result; a new pass starts only when none exists or the last one has
    // finished.
    if (installing_) co_return currentStatuses();
    if (!inspectionTask_.valid() || inspectionTask_.done()) {
        const Executor executor = co_await asio::this_coro::executor;
        asio::awaitable<std::vector<ModuleInstallationStatus>> body = performInspection();
        inspectionTask_ = spawnTask(executor, std::move(body));
    }
    // The task is copied before joining, because a later inspect may replace inspectionTask_ once
    // this pass is done.
    const Task<std::vector<ModuleInstallationStatus>> shared = inspectionTask_;
    std::vector<ModuleInstallationStatus> result = co_await shared.join();
    co_return result;
}

asio::awaitable<void> OptionalModuleManager::sweepLeftovers() {
    auto self = shared_from_this();
    // Every receipt is written on the loop from its temporary file's creation to its rename, so
    // none of those found here can belong to a write still under way.
    OptionalModuleFiles::removeStaleTemporaries(paths_.components() / "Optional" / "Receipts");
    // The leftovers are listed on the loop, and only the deletion moves to the background. A
    // failure there is swallowed, so a sweep never fails the inspection or installation that
    // called it.
    std::vector<fs::path> found = leftovers();
    if (found.empty()) co_return;
    auto removal = [found = std::move(found)](std::stop_token) {
        for (const auto& leftover : found) removeTree(leftover);
    };
    try {
        co_await background(std::move(removal));
    } catch (...) {
    }
}

asio::awaitable<std::vector<ModuleInstallationStatus>> OptionalModuleManager::performInspection() {
    auto self = shared_from_this();
    // The published catalog is loaded first so that selection(id) below sees it; stale partial
    // downloads are cleared before any receipt is read.
    co_await loadPublishedCatalog();
    removeStalePartials();
    // An install or removal that started meanwhile knows what it has on disk; the next
    // inspection sweeps instead.
    if (!installing_) co_await sweepLeftovers();
    for (auto id : allOptionalModuleIDs) {
        const OptionalModuleSelection chosen = selection(id);
        const fs::path receiptFile = receiptURL(id);
        // A module with no target in the current selection, or with nothing at its receipt path,
        // is forgotten and reset to its initial status.
        if (!chosen.target || !entryExists(receiptFile)) {
            forget(id);
            states_[id] = initialStatus(id);
            continue;
        }
        // Each failure below leaves the module uninstalled with the same text; the cause is not
        // shown, since the user's remedy is the same.
        std::optional<OptionalModulePackage> matched;
        fs::path root;
        try {
            // privateData rejects a receipt that is not the user's private regular file or that
            // exceeds maximumReceiptBytes. That error, a failed decode, a schema other than 1, an
            // id of another module, or a bad folder name from receiptRoot all end in the catch
            // below.
            const std::string bytes = OptionalModuleFiles::privateData(receiptFile, maximumReceiptBytes);
            const std::optional<Receipt> receipt = Receipt::decode(bytes);
            if (!receipt || receipt->schemaVersion != 1 || receipt->id != rawValue(id)) throw OptionalModuleError::corruptPackage();
            matched = chosen.installed(receipt->sha256, receipt->version);
            // A receipt whose SHA-256 and version match no package of the selection reports the
            // module as available, with the target's version and sizes and the earlier-version
            // message, rather than as failed.
            if (!matched) {
                forget(id);
                states_[id] = ModuleInstallationStatus{id,
                                                       ModuleInstallationState::available,
                                                       chosen.target->version,
                                                       chosen.target->downloadBytes,
                                                       chosen.target->installedBytes,
                                                       earlierVersionMessage(),
                                                       {}};
                continue;
            }
            root = receiptRoot(*receipt, *matched);
        } catch (...) {
            forget(id);
            states_[id] = failedStatus(id, chosen.target, verificationFailedMessage());
            continue;
        }
        // The verifying status can be seen by callers of statuses() while the tree is hashed,
        // since the loop is free during the co_await below.
        states_[id] = ModuleInstallationStatus{id,
                                               ModuleInstallationState::verifying,
                                               matched->version,
                                               matched->downloadBytes,
                                               matched->installedBytes,
                                               {},
                                               {}};
        bool verified = false;
        try {
            asio::thread_pool* pool = pool_;
            // verify hashes on the manager's pool. Any exception, whether corruption, an unsafe
            // path or a cancellation, only leaves verified false, so the module is reported
            // failed.
            auto check = [root, package = *matched, pool](std::stop_token cancellation) {
                OptionalModuleFiles::verify(root, package, cancellation, pool);
            };
            co_await background(std::move(check));
            verified = true;
        } catch (...) {
        }
        if (verified) {
            // roots_ and installedPackages_ are set only for a verified tree and always together,
            // matching what forget removes.
            roots_[id] = root;
            installedPackages_[id] = *matched;
            states_[id] = readyStatus(*matched);
        } else {
            forget(id);
            states_[id] = failedStatus(id, chosen.target, verificationFailedMessage());
        }
    }
    co_return currentStatuses();
}

}  // namespace stagora
