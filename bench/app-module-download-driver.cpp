// The window application's main thread while a module download's progress flows: the store
// with the real module manager installs a package from a loopback HTTPS server into a private
// folder, with the optional-modules list on screen redrawing every report it takes over. Then
// the same window sits idle for as long. Prints the download's seconds and the main thread's
// CPU share of one core in both phases, and how many progress reports reached the window.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include "LoopbackHttpsServer.h"
#include "ModulePackageBuilder.h"
#include "Modules/OptionalModuleManager.h"
#include "Stores/AppStore.h"
#include "Views/OptionalModulesView.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;

namespace {

// CPU time used by the calling thread alone, in seconds. This keeps the main thread's work apart
// from the blocking pool's download and file work. For example, tv_sec 3 and tv_nsec 250000000
// give 3.25.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs iterations of the default GLib main context, each blocking until a source is ready, until
// `done` returns true. The condition is checked before the first iteration, so one that is already
// true returns at once without touching the loop.
void turnUntil(const std::function<bool()>& done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace

int main(int argc, char** argv) {
    // Size of the generated weights file in MiB, 256 when no argument is given; std::atoll yields
    // 0 for a non-numeric argument.
    const std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 256;
    // gtk_init_check reports a missing display instead of aborting, so the bench can exit with 1
    // and a message.
    if (!gtk_init_check()) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    // Sets up gtkmm's C++ wrappers without a Gtk::Application, which the hand-built window and
    // managed widgets below rely on.
    Gtk::init_gtkmm_internals();
    char pattern[] = "/tmp/stagora-bench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so `pattern` must be a writable array. Every file this
    // run creates lives below this folder, which is removed after a successful run.
    const fs::path folder = mkdtemp(pattern);

    // mib whole MiB of bytes; for example, 256 × 1048576 = 268435456.
    std::string weights(static_cast<std::size_t>(mib) * 1048576, '\0');
    std::mt19937_64 random(7);
    // Fills eight bytes per draw from the fixed-seed generator, so each run builds the same
    // package. A whole number of MiB is a multiple of 8, so no tail is left unfilled.
    for (std::size_t i = 0; i + 8 <= weights.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(weights.data() + i, &value, 8);
    }
    const BuiltModulePackage vision =
        ModulePackageBuilder(OptionalModuleID::vision, "1.0.0").file("model/weights.bin", std::move(weights)).build();
    const fs::path bundleRoot = folder / "Stagora.app";
    fs::create_directories(bundleRoot / "Contents" / "Resources" / "Worker");
    // Lists the package in the bundle's catalog, so OptionalModuleCatalog::load in the manager
    // factory finds the vision module.
    writeBundleCatalog(bundleRoot, {vision});

    LoopbackHttpsServer server(folder);
    // Only the package's own path is served, through rangeAnswer so range requests are honoured;
    // any other target gets 404. `vision` is captured by reference and is declared before
    // `server`, so it outlives the handler.
    server.setHandler([&vision](const HttpsRequest& request) {
        if (request.target == "/packages/" + vision.package.sha256) {
            return LoopbackHttpsServer::rangeAnswer(vision.archive, request);
        }
        return HttpsAnswer{404, {}, ""};
    });
    const std::string url = server.url("/packages/" + vision.package.sha256);
    // The loopback server's certificate authority, given to the download configuration so the
    // HTTPS client accepts the server.
    const fs::path caFile = server.caFile();
    const ApplicationBundle bundle(bundleRoot, bundleRoot / "Contents" / "Resources");

    AppStore::Environment environment;
    environment.bundle = bundle;
    environment.preferences = std::make_shared<PreferenceStore>(folder / "preferences.ini");
    environment.paths = ApplicationPaths(folder / "data", folder / "cache", folder / "REAPER", folder / "home");
    environment.reaperRunning = [] { return false; };
    // The store builds its module manager through this factory. The link provider always returns
    // the loopback URL, an expiry one hour ahead and the package's download size. The HttpClient
    // argument is ignored; the live installer IO downloads with the server's CA file.
    environment.moduleManager = [bundle, url, caFile, size = vision.package.downloadBytes](
                                    const ApplicationPaths& paths, CoreLoop& loop, std::shared_ptr<HttpClient>) {
        OptionalModuleCatalog::Loaded loaded = OptionalModuleCatalog::load(bundle);
        OptionalModuleManager::Configuration configuration{paths, std::move(loaded.catalog), loaded.catalogInvalid,
                                                           nullptr};
        DownloadConfiguration download;
        download.caFile = caFile;
        ModuleLinks::Provider links = [url, size](OptionalModulePackage) -> asio::awaitable<ModuleDownloadLink> {
            co_return ModuleDownloadLink{url, std::chrono::floor<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now() + std::chrono::hours(1)),
                                         size};
        };
        configuration.io = OptionalModuleInstallerIO::live(loop.blockingPool(),
                                                           bundle.resourcesFolder() / "Worker",
                                                           OptionalModuleManager::partialsRoot(paths), links, download);
        configuration.pool = &loop.blockingPool();
        return std::make_shared<OptionalModuleManager>(std::move(configuration));
    };
    auto store = AppStore::make(std::move(environment));
    int reports = 0;
    // Counts every change signal that arrives while the store holds download progress; changes
    // without progress are not counted.
    store->changed().connect([&] {
        if (store->moduleDownloadProgress()) ++reports;
    });
    // The installation refresh runs to completion before the window is built and the install
    // starts, with the loop turned until its main-thread task is done.
    MainTask<void> refreshing = store->refreshInstallation();
    turnUntil([&] { return refreshing.done(); });

    Gtk::Window window;
    window.set_default_size(640, 900);
    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_child(*Gtk::make_managed<OptionalModulesView>(store));
    window.set_child(*scroller);
    window.present();
    // Waits for the window to be mapped, so the measured phase includes drawing the list.
    turnUntil([&] { return window.get_mapped(); });

    const auto started = std::chrono::steady_clock::now();
    const double cpuStarted = threadSeconds();
    store->installOptionalModule(OptionalModuleID::vision);
    // The store's progress reports and the view's redraws happen inside these loop iterations,
    // until the store no longer reports an installation.
    turnUntil([&] { return !store->installingModule(); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Main-thread CPU seconds during the install phase. Divided by the wall seconds below, this
    // gives the share of one core; for example, 0.5 s busy over 10 s is 5.0%.
    const double busy = threadSeconds() - cpuStarted;
    // A failed install exits with 1 before any measurement is printed.
    if (store->errorMessage()) {
        std::fprintf(stderr, "install failed: %s\n", store->errorMessage()->c_str());
        return 1;
    }

    const auto idleStarted = std::chrono::steady_clock::now();
    const double idleCpuStarted = threadSeconds();
    // The idle phase lasts as long as the download took. Non-blocking iterations with 1 ms sleeps
    // serve whatever the window schedules without blocking past the end of the phase.
    while (std::chrono::steady_clock::now() - idleStarted < std::chrono::duration<double>(seconds)) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    const double idle = threadSeconds() - idleCpuStarted;
    std::printf("download and install of %lld MiB: %.2f s, %d progress reports reached the window\n",
                static_cast<long long>(mib), seconds, reports);
    // Both shares divide by the download's wall time, so they compare like for like; for example,
    // 0.4 s busy and 0.02 s idle over 8 s print 5.0% and 0.3%.
    std::printf("main thread: %.1f%% of one core while progress flows, %.1f%% idle for as long\n",
                100 * busy / seconds, 100 * idle / seconds);
    fs::remove_all(folder);
    return 0;
}
