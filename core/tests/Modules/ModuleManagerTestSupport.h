/*
 * Builds the installation environment inside one test folder: application paths, a bundle with a
 * Worker resources folder, a three-thread loop, the HTTPS server and a curl client. manager()
 * reloads the bundle catalog each time, so publish() must come before any manager that should see
 * the packages. The server handler reads the feed and archives from maps under a mutex, so tests
 * can change them while requests run on other threads. Download links point straight at the
 * server's /packages/ route, keyed by sha256. The blocking helpers run manager calls on the loop
 * and hand back their results, or start an install as a task that start() and finish() split. The
 * builders at the end make small vision and lyrics packages.
 */
#pragma once

// A module manager over a private folder, a fake application bundle whose catalog lists packages
// built by the test, and a loopback HTTPS server that hands the archives out with Range support.

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "../../testing/ModulePackageBuilder.h"
#include "LoopbackHttpsServer.h"
#include "Models/ApplicationPaths.h"
#include "Modules/OptionalModuleError.h"
#include "Modules/OptionalModuleManager.h"
#include "Platform/ApplicationBundle.h"
#include "Platform/CoreLoop.h"
#include "Platform/HttpClient.h"
#include "TestFolder.h"

namespace stagora::testing {

// Progress values as they arrive, from any thread.
struct ProgressLog {
    // Guards values, because callbacks may run on the loop's threads while the test reads.
    std::mutex mutex;
    std::vector<ModuleDownloadProgress> values;

    // The callback captures this, so the log must outlive every install it is handed to.
    OptionalModuleManager::Progress callback() {
        return [this](const ModuleDownloadProgress& value) {
            std::lock_guard lock(mutex);
            values.push_back(value);
        };
    }
    // Returns a copy, so the caller can look at it without holding the lock.
    std::vector<ModuleDownloadProgress> snapshot() {
        std::lock_guard lock(mutex);
        return values;
    }
};

// The link is base plus the package's sha256, which the handler's /packages/ route resolves. It
// expires an hour from now, truncated to whole milliseconds, and carries the package's own
// download size.
inline asio::awaitable<ModuleDownloadLink> linkTo(std::string base, OptionalModulePackage package) {
    co_return ModuleDownloadLink{base + package.sha256,
                                 std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now() + std::chrono::hours(1)),
                                 package.downloadBytes};
}

// Lets runUntilComplete wait on a task that was already spawned elsewhere.
template <class T>
asio::awaitable<T> joined(Task<T> task) {
    co_return co_await task.join();
}

class ModuleManagerHarness {
public:
    // Members are built in declaration order, so folder precedes server and paths, loop precedes
    // http, and bundleRoot precedes bundle and optionalRoot.
    TestFolder folder;
    CoreLoop loop{3};
    LoopbackHttpsServer server{folder.path()};
    std::shared_ptr<HttpClient> http = makeCurlHttpClient(loop.blockingPool());
    ApplicationPaths paths{folder / "support", folder / "caches", folder / "reaper", folder / "home"};
    std::filesystem::path bundleRoot = folder / "Stagora.app";
    ApplicationBundle bundle{bundleRoot, bundleRoot / "Contents" / "Resources"};
    // The root where receipts and .install- staging folders live, as receipt() and
    // stagingLeftovers() read it.
    std::filesystem::path optionalRoot = paths.components() / "Optional";

    ModuleManagerHarness() {
        // Created because manager() hands this folder to the live installer.
        std::filesystem::create_directories(bundleRoot / "Contents" / "Resources" / "Worker");
        server.setHandler([this](const HttpsRequest& request) {
            std::lock_guard lock(mutex_);
            // The feed is served only after serveFeed has set it; until then this path falls
            // through to 404.
            if (request.target == "/feed/modules.json" && feed_) return HttpsAnswer{200, {}, *feed_};
            const std::string prefix = "/packages/";
            // rfind(prefix, 0) tests that the target starts with the prefix; the remainder is the
            // sha256 key.
            if (request.target.rfind(prefix, 0) == 0) {
                auto found = archives_.find(request.target.substr(prefix.size()));
                // rangeAnswer honours any Range header in the request.
                if (found != archives_.end()) return LoopbackHttpsServer::rangeAnswer(found->second, request);
            }
            // Unknown targets get an empty 404.
            return HttpsAnswer{404, {}, ""};
        });
    }

    // Lists the packages in the bundle's catalog and serves their archives.
    void publish(const std::vector<BuiltModulePackage>& packages) {
        // The catalog is written to disk and read by manager(), so call this before making a
        // manager.
        writeBundleCatalog(bundleRoot, packages);
        for (const auto& built : packages) serve(built.package.sha256, built.archive);
    }
    void serve(const std::string& sha256, const std::string& archive) {
        std::lock_guard lock(mutex_);
        // Serving the same sha256 again replaces the archive.
        archives_[sha256] = archive;
    }

    // The signed module feed the published-catalog store fetches.
    void serveFeed(std::string body) {
        std::lock_guard lock(mutex_);
        feed_ = std::move(body);
    }
    // Handed to every manager made afterwards.
    std::shared_ptr<PublishedModuleCatalogStoring> published;

    ModuleLinks::Provider links() const {
        const std::string base = server.url("/packages/");
        // Captures the base by value, so the provider stays usable after being copied into the
        // installer.
        return [base](OptionalModulePackage package) { return linkTo(base, std::move(package)); };
    }

    OptionalModuleInstallerIO::Timings timings() const {
        // Much shorter waits than the defaults of 600 s and 2 s, so failing checks end quickly.
        OptionalModuleInstallerIO::Timings quick;
        quick.subprocessTimeout = std::chrono::seconds(20);
        quick.subprocess.killGrace = std::chrono::milliseconds(300);
        return quick;
    }

    // The live installer operations, with `adjust` replacing some of them.
    std::shared_ptr<OptionalModuleManager> manager(const std::function<void(OptionalModuleInstallerIO&)>& adjust = {}) {
        // Loading here means each manager sees what was last published, and catalogInvalid passes
        // a malformed catalog through to it.
        OptionalModuleCatalog::Loaded loaded = OptionalModuleCatalog::load(bundle);
        OptionalModuleManager::Configuration configuration{paths, std::move(loaded.catalog), loaded.catalogInvalid, published};
        DownloadConfiguration download;
        // Downloads trust only the loopback server's certificate authority.
        download.caFile = server.caFile();
        // The partials root comes from the manager's own rule, so the installer and discardPartial
        // agree on where partial downloads live.
        configuration.io = OptionalModuleInstallerIO::live(loop.blockingPool(), bundleRoot / "Contents" / "Resources" / "Worker",
                                                           OptionalModuleManager::partialsRoot(paths), links(), download,
                                                           timings(), {});
        // adjust runs after the live operations are built, so it can replace single operations and
        // keep the rest.
        if (adjust) adjust(configuration.io);
        configuration.pool = &loop.blockingPool();
        return std::make_shared<OptionalModuleManager>(std::move(configuration));
    }

    ModuleInstallationStatus install(const std::shared_ptr<OptionalModuleManager>& manager, OptionalModuleID id,
                                     OptionalModuleManager::Progress progress = {}) {
        // Blocks the test thread until the install finishes; its error reaches the caller.
        return loop.runUntilComplete(manager->install(id, std::move(progress)));
    }
    std::vector<ModuleInstallationStatus> inspect(const std::shared_ptr<OptionalModuleManager>& manager) {
        return loop.runUntilComplete(manager->inspect());
    }
    ModuleInstallationStatus uninstall(const std::shared_ptr<OptionalModuleManager>& manager, OptionalModuleID id,
                                       OptionalModuleManager::Remove remove = OptionalModuleManager::moveToTrash) {
        return loop.runUntilComplete(manager->uninstall(id, std::move(remove)));
    }
    void discardPartial(const std::shared_ptr<OptionalModuleManager>& manager, OptionalModuleID id) {
        loop.runUntilComplete(manager->discardPartial(id));
    }

    // Starts an install as a task of its own, for tests that cancel it or act while it runs.
    Task<ModuleInstallationStatus> start(const std::shared_ptr<OptionalModuleManager>& manager, OptionalModuleID id,
                                         OptionalModuleManager::Progress progress = {}) {
        // The spawn happens on the loop, and onLoop waits for it, so the references the lambda
        // captures only need to outlive that posted call.
        return onLoop([&] { return spawnTask(loop.executor(), manager->install(id, progress)); });
    }
    ModuleInstallationStatus finish(const Task<ModuleInstallationStatus>& task) {
        // Waits for a task from start(), returning its status or rethrowing its error.
        return loop.runUntilComplete(joined(task));
    }

    // Runs a plain call on the manager's loop and answers its result.
    template <class F>
    auto onLoop(F work) -> decltype(work()) {
        // The packaged task carries the result, or an exception, back to the test thread through
        // the future.
        std::packaged_task<decltype(work())()> packaged(std::move(work));
        auto future = packaged.get_future();
        // Capturing packaged by reference works because future.get() blocks until the posted call
        // has run.
        asio::post(loop.executor(), [&packaged] { packaged(); });
        return future.get();
    }

    ModuleInstallationStatus status(const std::shared_ptr<OptionalModuleManager>& manager, OptionalModuleID id) {
        // currentStatuses is read on the loop rather than on the test thread.
        auto all = onLoop([&] { return manager->currentStatuses(); });
        for (const auto& status : all) {
            if (status.id == id) return status;
        }
        // An id absent from the statuses is a test error, not a module state.
        throw std::logic_error("no status");
    }
    std::optional<std::filesystem::path> root(const std::shared_ptr<OptionalModuleManager>& manager, OptionalModuleID id) {
        return onLoop([&] { return manager->installedRoot(id); });
    }

    std::filesystem::path receipt(OptionalModuleID id) const {
        // A receipt is named after the id's raw value plus .json.
        return optionalRoot / "Receipts" / (std::string(rawValue(id)) + ".json");
    }
    std::vector<std::string> stagingLeftovers() const {
        std::vector<std::string> found;
        std::error_code error;
        // The error_code overloads make a missing Optional folder give an empty list instead of
        // throwing.
        for (std::filesystem::directory_iterator it(optionalRoot, error), end; !error && it != end; it.increment(error)) {
            const auto name = it->path().filename().string();
            // Names starting with .install- are staging folders; any seen here are leftovers.
            if (name.rfind(".install-", 0) == 0) found.push_back(name);
        }
        return found;
    }
    std::size_t packageRequests() const {
        std::size_t count = 0;
        for (const auto& request : server.requests()) {
            // Counts only archive requests, so feed fetches are left out.
            if (request.target.rfind("/packages/", 0) == 0) ++count;
        }
        return count;
    }

private:
    // Guards archives_ and feed_, which the handler reads on the server's threads.
    std::mutex mutex_;
    std::map<std::string, std::string> archives_;
    std::optional<std::string> feed_;
};

// A small vision package.
inline BuiltModulePackage visionPackage(const std::string& version = "1.0.0", const std::string& salt = {}) {
    // The salt and the version go into the weights, so different versions or salts give different
    // archives and hashes; bin/run is marked executable.
    return ModulePackageBuilder(OptionalModuleID::vision, version)
        .file("model/weights.bin", std::string(3000, 'w') + salt + version)
        .file("model/labels.txt", "person\nface\n")
        .file("bin/run", "#!/bin/sh\nexit 0\n", true)
        .build();
}

// The lyrics core with the offline-check stand-in as its interpreter; `.quiet` keeps the stand-in's
// record out of the module tree, `behaviour` ("exit N", "sleep N") tells its check what to do.
inline BuiltModulePackage lyricsSyncPackage(const std::string& version = "1.0.0", const std::string& behaviour = {}) {
    ModulePackageBuilder builder(OptionalModuleID::lyricsSync, version);
    builder.fileFrom("python/bin/python3", STAGORA_OFFLINE_CHECK_STANDIN, true)
        .file("python/bin/python3.quiet", "")
        .file("lyrics_worker/__init__.py", "");
    // The behaviour file is written only when a behaviour is given.
    if (!behaviour.empty()) builder.file("python/bin/python3.behaviour", behaviour);
    return builder.build();
}

inline BuiltModulePackage lyricsLanguagePackage(OptionalModuleID id, const std::string& version = "1.0.0") {
    // The model sits under the language's code, the path the preflight passes to the core's check
    // with --language.
    const std::string code(*language(id));
    return ModulePackageBuilder(id, version).file("models/alignment/" + code + "/model.bin", std::string(500, 'm') + code).build();
}

}  // namespace stagora::testing
