#include "Modules/OptionalModuleManager.h"

#include <sys/stat.h>

#include "Modules/OptionalModuleArchive.h"
#include "Modules/OptionalModuleError.h"
#include "Modules/OptionalModuleFiles.h"
#include "Support/UUID.h"

namespace stagora {

namespace fs = std::filesystem;

namespace {

// What a failed installation tells the user: the error's own text where it has one.
std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.message();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

// Proves the downloaded archive before anything is unpacked: the size first (a wrong size is
// never hashed), then the SHA-256, then the archive's directory against the file list.
void checkArchive(const fs::path& archive, const fs::path& content, const OptionalModulePackage& package,
                  std::stop_token cancellation) {
    struct stat status {};
    if (::lstat(archive.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != package.downloadBytes) {
        throw OptionalModuleError::corruptPackage();
    }
    if (OptionalModuleFiles::hash(archive, cancellation) != package.sha256) throw OptionalModuleError::corruptPackage();
    OptionalModuleArchive::validate(archive, package, cancellation);
    OptionalModuleFiles::prepareDirectory(content);
}

}  // namespace

asio::awaitable<ModuleInstallationStatus> OptionalModuleManager::install(OptionalModuleID id, Progress progress) {
    auto self = shared_from_this();
    if (installing_) throw OptionalModuleError::busy();
    if (catalogInvalid_) throw OptionalModuleError::invalidCatalog();
    co_await loadPublishedCatalog();
    {
        const OptionalModuleSelection first = selection(id);
        if (first.incompatible) throw OptionalModuleError::incompatible();
        if (!first.target) throw OptionalModuleError::unavailable();
    }
    co_await inspect();
    co_await throwIfCancelled();

    // From here to the claim nothing suspends, so no other call can slip in between.
    if (installing_) throw OptionalModuleError::busy();
    const OptionalModuleSelection chosen = selection(id);
    if (!chosen.target) throw OptionalModuleError::unavailable();
    const OptionalModulePackage package = *chosen.target;

    if (roots_.contains(id)) {
        auto current = states_.find(id);
        if (current != states_.end() && current->second.state == ModuleInstallationState::ready && !current->second.update) {
            co_return current->second;
        }
    }
    OptionalModuleInstallerIO::InstalledRoots dependencies;
    for (auto required : requiredModules(id)) {
        auto root = roots_.find(required);
        if (root == roots_.end()) throw OptionalModuleError::dependencyMissing(required);
        dependencies[required] = root->second;
    }

    installing_ = id;
    std::optional<ModuleInstallationStatus> previous;
    if (auto found = states_.find(id); found != states_.end()) previous = found->second;
    const bool firstInstallation = !roots_.contains(id);

    const fs::path optionalRoot = paths_.components() / "Optional";
    const fs::path staging = optionalRoot / (".install-" + UUID::random().uuidString());
    const fs::path archive = staging / "module.zip";
    const fs::path content = staging / "content";
    bool stagingInUse = false;
    std::exception_ptr failure;
    ModuleInstallationStatus result = states_.contains(id) ? states_.at(id) : initialStatus(id);
    try {
        OptionalModuleFiles::prepareDirectory(optionalRoot);
        const std::int64_t needed = package.downloadBytes + package.installedBytes + spaceReserveBytes;
        if (io_.availableBytes(optionalRoot) < needed) throw OptionalModuleError::insufficientSpace();
        // Only this manager stages here, and it is now busy with nothing of this run on disk yet:
        // whatever is left over is from a run that died.
        co_await sweepLeftovers();
        OptionalModuleFiles::prepareDirectory(staging);
        ModuleInstallationStatus working{id, ModuleInstallationState::downloading, package.version, package.downloadBytes,
                                         package.installedBytes, {}, {}};
        if (firstInstallation) states_[id] = working;

        stagingInUse = true;
        const std::string downloading = ModuleDownloadProgress::downloadingPhase();
        OptionalModuleInstallerIO::Progress received = [progress, id, total = package.downloadBytes,
                                                        downloading](std::int64_t bytes) {
            if (progress) progress(ModuleDownloadProgress{id, bytes, total, downloading});
        };
        co_await io_.download(package, archive, received);
        co_await throwIfCancelled();

        if (firstInstallation) {
            working.state = ModuleInstallationState::verifying;
            states_[id] = working;
        }
        if (progress) {
            progress(ModuleDownloadProgress{id, package.downloadBytes, package.downloadBytes,
                                            ModuleDownloadProgress::verifyingPhase()});
        }

        auto check = [archive, content, package](std::stop_token cancellation) {
            checkArchive(archive, content, package, cancellation);
        };
        co_await background(std::move(check));
        co_await io_.extract(archive, content);
        asio::thread_pool* pool = pool_;
        // The files go to the disk while they are verified and checked: the flush before the
        // receipt then finds little left to write and waits for the rest. Nothing waits for
        // this one, and a tree that is gone by the time it runs is no failure.
        asio::post(*pool, [content] {
            try {
                OptionalModuleFiles::flushFileSystem(content);
            } catch (...) {
            }
        });
        auto verifyContent = [content, package, pool](std::stop_token cancellation) {
            OptionalModuleFiles::verify(content, package, cancellation, pool);
        };
        co_await background(verifyContent);
        co_await io_.preflight(package, content, dependencies);
        // The checks ran code of the package; the tree it leaves must still be the catalog's.
        co_await background(verifyContent);
        co_await throwIfCancelled();

        // Activation: from here on a cancellation no longer stops the installation, and the only
        // wait before the receipt names the new folder is the flush below, while `installing_`
        // keeps every other install, removal and inspection off the disk.
        const std::string directoryName = package.sha256 + "-" + UUID::random().lowercasedString();
        const fs::path destination = moduleRoot(id) / directoryName;
        OptionalModuleFiles::prepareDirectory(moduleRoot(id));
        OptionalModuleFiles::assertNoLinks(destination);
        fs::rename(content, destination);
        const fs::path receiptFile = receiptURL(id);
        OptionalModuleFiles::prepareDirectory(receiptFile.parent_path());
        // The receipt promises the files: the tree's contents, its folders, its new name and the
        // folders made for it reach the disk first, or a power cut could leave a receipt over
        // empty files. One flush of the file system costs a fraction of flushing each file.
        auto flushFailure = std::make_shared<std::exception_ptr>();
        auto flush = [destination, flushFailure](std::stop_token) {
            try {
                OptionalModuleFiles::flushFileSystem(destination);
            } catch (...) {
                *flushFailure = std::current_exception();
            }
        };
        try {
            co_await background(std::move(flush));
        } catch (const CancellationError&) {
            // The flush has run to its end all the same.
        }
        if (*flushFailure) std::rethrow_exception(*flushFailure);
        OptionalModuleFiles::assertNoLinks(receiptFile);
        const Receipt receipt{1, std::string(rawValue(id)), package.sha256, package.version, directoryName};
        OptionalModuleFiles::writePrivate(receipt.encoded(), receiptFile);

        roots_[id] = destination;
        installedPackages_[id] = package;
        states_[id] = readyStatus(package);
        result = states_[id];

        // Clean-up cannot fail the installation, and the caller's cancellation no longer counts.
        const OptionalModuleManager* manager = this;
        auto sweep = [self, manager, id, directoryName, staging](std::stop_token) {
            manager->removeSupersededVersions(id, directoryName);
            removeTree(staging);
        };
        try {
            co_await background(std::move(sweep));
        } catch (...) {
        }
        installing_.reset();
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }

    if (stagingInUse) {
        auto removal = [staging](std::stop_token) { removeTree(staging); };
        try {
            co_await background(std::move(removal));
        } catch (...) {
        }
    }
    if (isCancellation(failure)) {
        states_[id] = previous ? *previous : initialStatus(id);
        installing_.reset();
        throw CancellationError();
    }
    if (!roots_.contains(id)) {
        states_[id] = failedStatus(id, package, describe(failure));
    } else if (previous) {
        states_[id] = *previous;
    } else {
        states_.erase(id);
    }
    installing_.reset();
    std::rethrow_exception(failure);
}

}  // namespace stagora
