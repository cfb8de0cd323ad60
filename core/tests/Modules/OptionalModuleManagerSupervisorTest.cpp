/*
 * Builds a lyrics-sync package from the bundle's full-pack folder, serves it from a loopback HTTPS
 * server, and installs it through a live manager that a runtime supervisor was given. The
 * supervisor runs with no worker until the install is done and refreshOptionalModules is called.
 * It then launches the worker from the installed root. The recorded launch environment shows that
 * the worker's model root and the front of PATH point into that root. A later inspection shows the
 * installed tree still verifies after the worker has run.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../../testing/ModulePackageBuilder.h"
#include "LoopbackHttpsServer.h"
#include "Modules/ModuleManagerTestSupport.h"
#include "Modules/OptionalModuleManager.h"
#include "ProcessTestSupport.h"
#include "Runtime/RuntimeSupervisorHarness.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The bundle's full-pack folder (native interpreter launcher and the worker stand-in) as a
// lyrics-sync package.
BuiltModulePackage lyricsCoreFrom(const fs::path& tree) {
    ModulePackageBuilder builder(OptionalModuleID::lyricsSync, "1.0.0");
    std::vector<fs::path> files;
    // Only entries that are regular files, following links, become package files. Directories are
    // implied by the relative paths.
    for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) files.push_back(it->path());
    }
    // Directory iteration order is unspecified, so sorting gives the builder the same file order
    // on every run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        // The owner-execute bit is carried over, so the launcher and the scripts stay runnable
        // once unpacked.
        const bool executable = (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
        builder.fileFrom(fs::relative(file, tree).string(), file, executable);
    }
    return builder.build();
}

TEST(OptionalModuleManagerSupervisorFixedPortTest, AnInstalledLyricsCoreIsWhereTheSupervisorStartsTheWorker) {
    RuntimeSupervisorHarness h({"Runtime", "Worker", "FullPack"});
    fs::create_directories(h.home / "server");
    LoopbackHttpsServer server(h.home / "server");
    const auto core = lyricsCoreFrom(h.resources / "FullPack");
    // The server answers with range responses of the archive, so the download can be fetched in
    // parts.
    server.setHandler([&core](const HttpsRequest& request) { return LoopbackHttpsServer::rangeAnswer(core.archive, request); });
    writeBundleCatalog(h.home / "Stagora.app", {core});
    fs::create_directories(h.resources / "OptionalModules");
    // The catalog is written into the app bundle and then copied to the resources folder that the
    // ApplicationBundle below is also given.
    fs::copy_file(h.home / "Stagora.app/Contents/Resources/OptionalModules/catalog.json", h.resources / "OptionalModules/catalog.json");
    const ApplicationBundle bundle(h.home / "Stagora.app", h.resources);

    const std::string base = server.url("/packages/");
    // Every package is fetched from a URL under /packages/ on the loopback server.
    ModuleLinks::Provider links = [base](OptionalModulePackage package) { return linkTo(base, std::move(package)); };
    // The live manager trusts only the loopback server's CA file for its downloads.
    auto manager = OptionalModuleManager::live(h.paths, bundle, links, h.loop.blockingPool(), h.http, server.caFile());

    auto dependencies = h.dependencies(shortSupervisorTimings());
    LyricsWorkerTimings workerTimings;
    workerTimings.readinessTimeout = patience;
    workerTimings.readinessPollInterval = 20ms;
    workerTimings.healthTimeout = patience;
    workerTimings.healthPollInterval = 50ms;
    dependencies.workerTimings = workerTimings;
    dependencies.optionalModules = manager;
    h.supervisor = RuntimeSupervisor::make(h.loop.executor(), std::move(dependencies));
    // The supervisor has to be running before the install, so that the test sees it pick the
    // module up without a restart.
    ASSERT_EQ(h.start().kind(), RuntimeState::Kind::running);
    // With no lyrics core installed yet, the running supervisor has started no worker.
    EXPECT_FALSE(h.onLoop([s = h.supervisor] { return s->workerProcess() != nullptr; }));

    // Installs with an empty second argument and a deadline of twice the usual patience, and must
    // finish ready.
    EXPECT_EQ(h.loop.runUntilComplete(manager->install(OptionalModuleID::lyricsSync, {}), 2 * patience).state,
              ModuleInstallationState::ready);
    const auto root = h.onLoop([manager] { return manager->installedRoot(OptionalModuleID::lyricsSync); });
    ASSERT_TRUE(root);
    // The supervisor starts the worker only after it has been told to re-read the optional
    // modules.
    h.loop.runUntilComplete(h.supervisor->refreshOptionalModules(), 2 * patience);
    ASSERT_TRUE(eventually([&] { return h.onLoop([s = h.supervisor] { return s->workerReady() && s->workerProcess() != nullptr; }); }));
    const auto launches = h.workerRecords("launch");
    ASSERT_EQ(launches.size(), 1u);
    const auto env = launches[0]["env"].get<std::map<std::string, std::string>>();
    // The model root handed to the worker is the "models" folder under the installed root.
    EXPECT_EQ(env.at("LYRICS_WORKER_MODEL_ROOT"), (*root / "models").string());
    // Running the worker leaves the installed tree as it was installed.
    const auto after = h.loop.runUntilComplete(manager->inspect(), 2 * patience);
    EXPECT_EQ(after[static_cast<std::size_t>(OptionalModuleID::lyricsSync)].state, ModuleInstallationState::ready);
    // rfind with a start position of 0 can match only at 0, so this checks that PATH begins with
    // the module's bin and python/bin folders, in that order.
    EXPECT_EQ(env.at("PATH").rfind((*root / "bin").string() + ":" + (*root / "python" / "bin").string() + ":", 0), 0u) << env.at("PATH");
}

}  // namespace
