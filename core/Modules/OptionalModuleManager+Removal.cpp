#include "Modules/OptionalModuleManager.h"

#include <sys/stat.h>

#include "Modules/OptionalModuleError.h"
#include "Modules/OptionalModuleFiles.h"
#include "Platform/Trash.h"

namespace stagora {

namespace fs = std::filesystem;

std::int64_t OptionalModuleManager::partialBytes(OptionalModuleID id) const {
    const OptionalModuleSelection chosen = selection(id);
    if (!chosen.target) return 0;
    struct stat status {};
    if (::lstat(partialURL(*chosen.target).c_str(), &status) != 0) return 0;
    return static_cast<std::int64_t>(status.st_size);
}

asio::awaitable<void> OptionalModuleManager::discardPartial(OptionalModuleID id) {
    auto self = shared_from_this();
    if (installing_) throw OptionalModuleError::busy();
    const OptionalModuleSelection chosen = selection(id);
    if (!chosen.target) co_return;
    const fs::path partial = partialURL(*chosen.target);
    // Busy like an install while the file goes: an install that resumed it now would read a file
    // under deletion, and a removal or another discard must not run beside it either.
    installing_ = id;
    std::exception_ptr failure;
    try {
        auto removal = [partial](const std::atomic<bool>&) {
            if (!entryExists(partial)) return;
            OptionalModuleFiles::assertNoLinks(partial);
            fs::remove(partial);
        };
        co_await background(std::move(removal));
    } catch (...) {
        failure = std::current_exception();
    }
    installing_.reset();
    if (failure) std::rethrow_exception(failure);
}

void OptionalModuleManager::moveToTrash(const fs::path& path) { Trash::move(path); }

asio::awaitable<ModuleInstallationStatus> OptionalModuleManager::uninstall(OptionalModuleID id, Remove remove) {
    auto self = shared_from_this();
    if (installing_) throw OptionalModuleError::busy();
    if (inspectionTask_.valid() && !inspectionTask_.done()) {
        const Task<std::vector<ModuleInstallationStatus>> running = inspectionTask_;
        try {
            co_await running.join();
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
        }
        if (installing_) throw OptionalModuleError::busy();
    }
    installing_ = id;

    std::vector<OptionalModuleID> removed;
    for (auto other : allOptionalModuleIDs) {
        const auto needs = requiredModules(other);
        if (std::find(needs.begin(), needs.end(), id) != needs.end()) removed.push_back(other);
    }
    removed.push_back(id);
    // The runtime stops seeing them as installed before any file is touched.
    std::vector<std::pair<fs::path, fs::path>> places;
    for (auto module : removed) {
        forget(module);
        states_[module] = initialStatus(module);
        places.emplace_back(receiptURL(module), moduleRoot(module));
    }

    std::exception_ptr failure;
    try {
        // Every place is checked before anything is touched, and each module's folder goes before
        // its receipt: a Trash that refuses (a file system without one, say) then leaves the module
        // installed as it was, rather than its files on disk without the receipt that names them.
        auto walk = [places, remove](std::stop_token cancellation) {
            for (const auto& [receipt, folder] : places) {
                if (entryExists(receipt)) OptionalModuleFiles::assertNoLinks(receipt);
                if (entryExists(folder)) OptionalModuleFiles::assertNoLinks(folder);
            }
            for (const auto& [receipt, folder] : places) {
                if (cancellation.stop_requested()) throw CancellationError();
                if (entryExists(folder)) {
                    OptionalModuleFiles::assertNoLinks(folder);
                    remove(folder);
                }
                if (entryExists(receipt)) {
                    OptionalModuleFiles::assertNoLinks(receipt);
                    fs::remove(receipt);
                }
            }
        };
        co_await background(std::move(walk));
    } catch (...) {
        failure = std::current_exception();
    }
    installing_.reset();
    if (failure) std::rethrow_exception(failure);
    co_return states_.contains(id) ? states_.at(id) : initialStatus(id);
}

}  // namespace stagora
