/*
 * Exercises AppStore's optional-module flows end to end against the real OptionalModuleManager,
 * which downloads packages over HTTPS from a loopback server with a test certificate authority.
 * ManagedStore builds the store: it publishes the test's packages into a harness bundle, installs
 * a module-manager factory wired to that server, records progress from the store's changed signal,
 * and runs the first installation refresh. A test must set links, askProcessTable or useSupervisor
 * before calling open, because open copies them into the environment. The tests then drive
 * installs, pauses, discards, removals, plug-in copies, link-service failures and catalog
 * refreshes, and check notices, errors, statuses and the requests the server saw.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include "Modules/ModuleFixtures.h"
#include "Modules/ModuleManagerTestSupport.h"
#include "Modules/PublishedModuleCatalogStore.h"
#include "Modules/URLSessionCommercialAPIClient.h"
#include "FakeReaper.h"
#include "HeldThreads.h"
#include "ModulesStoreSupport.h"
#include "TrashTestCopy.h"
#include "Views/OptionalModulesView.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What the supervisor's refresh does to the manager: the modules are inspected again.
MainTask<void> reinspect(std::shared_ptr<AppStore> store) {
    // The manager is the one the store built through the factory in ManagedStore::open, so this
    // inspects the same instance that just installed or updated a module.
    auto manager = store->optionalModuleManager();
    asio::awaitable<std::vector<ModuleInstallationStatus>> inspecting = manager->inspect();
    // inspect() is an asio awaitable, so awaitCore runs it on the store's core loop and resumes
    // this main-thread task when it finishes; the returned status list is not used here.
    co_await awaitCore(store->coreLoop(), std::move(inspecting), false);
}

// A store whose module manager is the real one over a bundle that lists the test's packages,
// downloading them from a loopback HTTPS server with a test authority.
struct ManagedStore {
    // The tests compare notices with English text, so the language is pinned for the fixture's
    // whole life.
    LanguageScope english{AppLanguage::en};
    ModuleManagerHarness harness;
    StoreFixture fixture;
    // Gets one "supervisor" entry each time the recorded refresh runs; it stays empty when
    // useSupervisor is set.
    std::vector<std::string> calls;
    std::shared_ptr<AppStore> store;
    // Each distinct progress value the store exposed, in order, with consecutive repeats dropped.
    std::vector<ModuleDownloadProgress> seenProgress;
    sigc::connection changedConnection;
    // The manager's download links; straight to the package server unless a test sets a service.
    std::function<ModuleLinks::Provider(std::shared_ptr<HttpClient>)> links;
    // Whether REAPER is looked for among the running processes rather than told by the test.
    bool askProcessTable = false;
    // The real runtime supervisor over the bundle, sharing the manager, in place of the scripted
    // runtime and the recorded refresh.
    bool useSupervisor = false;

    // Members are destroyed in reverse order, so seenProgress goes before store; disconnecting
    // first keeps a changed signal emitted during teardown from reaching the lambda that writes to
    // it.
    ~ManagedStore() { changedConnection.disconnect(); }

    // The packages are published here so the bundle already lists them when open loads the
    // catalog.
    explicit ManagedStore(const std::vector<BuiltModulePackage>& packages) { harness.publish(packages); }

    void open() {
        AppStore::Environment environment;
        environment.bundle = harness.bundle;
        environment.preferences = fixture.preferences;
        environment.paths = fixture.paths;
        // Leaving runtime unset when useSupervisor is true lets AppStore run the real supervisor
        // over the bundle.
        if (!useSupervisor) environment.runtime = fixture.runtime;
        // Empty: the process table is asked, as in the application.
        if (!askProcessTable) environment.reaperRunning = [this] { return fixture.reaperRunning; };
        // The factory is stored in the environment and called later, so it captures a pointer to
        // the harness and a copy of links as they were when open ran; both live as long as this
        // ManagedStore.
        ModuleManagerHarness* h = &harness;
        auto chosenLinks = links;
        environment.moduleManager = [h, chosenLinks](const ApplicationPaths& paths, CoreLoop& loop,
                                                     std::shared_ptr<HttpClient> http) {
            // The catalog is read again from the bundle each time the factory runs, and its
            // invalid flag is passed on to the manager.
            OptionalModuleCatalog::Loaded loaded = OptionalModuleCatalog::load(h->bundle);
            OptionalModuleManager::Configuration configuration{paths, std::move(loaded.catalog), loaded.catalogInvalid,
                                                               h->published};
            DownloadConfiguration download;
            // Downloads must trust the loopback server's test authority, or every TLS handshake
            // fails.
            download.caFile = h->server.caFile();
            // Live IO on the core loop's blocking pool, with the worker inside the bundle and
            // partial downloads under the manager's partials root; links come from the test's
            // provider, built on the store's HttpClient, when one is set, and otherwise from the
            // harness, which points straight at the package server.
            configuration.io = OptionalModuleInstallerIO::live(
                loop.blockingPool(), h->bundleRoot / "Contents" / "Resources" / "Worker",
                OptionalModuleManager::partialsRoot(paths), chosenLinks ? chosenLinks(http) : h->links(), download,
                h->timings(), {});
            configuration.pool = &loop.blockingPool();
            return std::make_shared<OptionalModuleManager>(std::move(configuration));
        };
        if (!useSupervisor) {
            // This captures this and reads store only when the refresh runs, which is after store
            // is assigned below.
            environment.refreshOptionalModules = [this] {
                calls.push_back("supervisor");
                return reinspect(store);
            };
        }
        store = AppStore::make(std::move(environment));
        // changed fires for any store change, so only progress values that differ from the last
        // one recorded are kept; seenProgress.front() is then the first report of the
        // installation.
        changedConnection = store->changed().connect([this] {
            if (auto progress = store->moduleDownloadProgress()) {
                if (seenProgress.empty() || seenProgress.back() != *progress) seenProgress.push_back(*progress);
            }
        });
        // Statuses exist only after this first refresh, so status() and the install calls depend
        // on it; a failed ASSERT here leaves open early and the test fails.
        MainTask<void> refreshing = store->refreshInstallation();
        ASSERT_TRUE(runMainUntil([&] { return refreshing.done(); }));
    }
    // Linear search over the store's current statuses; an id with no status throws logic_error,
    // which fails the test rather than returning a dangling reference.
    const ModuleInstallationStatus& status(OptionalModuleID id) const {
        for (const auto& status : store->optionalModuleStatuses()) {
            if (status.id == id) return status;
        }
        throw std::logic_error("no status");
    }
    // Waits up to 60 s for the installation to end (no installing module and no task left), then
    // turns the main loop 100 ms more so the work queued after it, such as the refresh and its
    // changed notifications, lands before the test checks; returns whether it ended in time.
    bool settle() {
        bool ended = runMainUntil([&] { return !store->installingModule() && !store->moduleInstallationTask(); }, 60s);
        turnMain(100ms);
        return ended;
    }
};

// The folder name of this machine's plug-in code inside a VST3 bundle.
std::string machineFolder() {
    // The machine field of uname, e.g. "x86_64", which the Cues test joins with "-linux" to name
    // the plug-in's code folder.
    struct utsname name {};
    ::uname(&name);
    return name.machine;
}

// A vision package carrying 400,000 bytes computed from each byte's index, used by the tests that
// pause a download halfway and resume it.
BuiltModulePackage largeVision() {
    std::string bytes(400'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return ModulePackageBuilder(OptionalModuleID::vision, "1.0.0").file("model/weights.bin", bytes).build();
}

}  // namespace

TEST(AppStoreModulesIntegrationTest, AnInstallDownloadsVerifiesAndReportsThroughTheRealManager) {
    ManagedStore f({visionPackage()});
    f.open();
    // Before the install the real manager finds nothing on disk and offers the module.
    EXPECT_EQ(f.status(OptionalModuleID::vision).state, ModuleInstallationState::available);
    f.store->installOptionalModule(OptionalModuleID::vision);
    ASSERT_TRUE(f.settle());
    EXPECT_FALSE(f.store->errorMessage()) << *f.store->errorMessage();
    EXPECT_EQ(f.store->notice(), "The module is installed and verified to work offline.");
    EXPECT_EQ(f.status(OptionalModuleID::vision).state, ModuleInstallationState::ready);
    // Exactly one recorded refresh: the store asks for one after a successful install.
    EXPECT_EQ(f.calls, std::vector<std::string>{"supervisor"});
    ASSERT_FALSE(f.seenProgress.empty());
    EXPECT_EQ(f.seenProgress.front().id, OptionalModuleID::vision);
    // Progress is cleared and no partial download is left once the installation ends.
    EXPECT_FALSE(f.store->moduleDownloadProgress());
    EXPECT_TRUE(f.store->optionalModulePartialBytes().empty());
}

namespace {

// Opens the store and pauses the package's first download once half of it has arrived; a
// request that continues with a range is served whole. Returns the bytes kept.
std::size_t pauseHalfway(ManagedStore& f, const BuiltModulePackage& package, OptionalModuleID id) {
    // e.g. an archive of 1,000 bytes gives half = 500: the first request is cut after byte 500 and
    // waits 30 s, long enough to be cancelled.
    const std::size_t half = package.archive.size() / 2;
    const std::string archive = package.archive;
    // rangeAnswer honours a Range header; only the first, rangeless request stalls, so a resumed
    // download is served in full.
    f.harness.server.setHandler([archive, half](const HttpsRequest& request) {
        HttpsAnswer answer = LoopbackHttpsServer::rangeAnswer(archive, request);
        if (!request.header("Range")) {
            answer.stallAfter = half;
            answer.stallFor = 30s;
        }
        return answer;
    });
    f.open();
    f.store->installOptionalModule(id);
    // The progress report reaching half proves the manager has written that many bytes before the
    // pause.
    const bool halfway = runMainUntil([&] {
        const auto& progress = f.store->moduleDownloadProgress();
        return progress && progress->receivedBytes >= static_cast<std::int64_t>(half);
    });
    EXPECT_TRUE(halfway) << "the download never reached half of the package";
    // Cancelling the installation task is how a pause is requested; the guard covers a task that
    // already ended.
    if (f.store->moduleInstallationTask()) f.store->moduleInstallationTask()->cancel();
    EXPECT_TRUE(f.settle());
    // Returns 0 when half was never reached, so a caller's byte-count check fails as well instead
    // of passing by chance.
    return halfway ? half : 0;
}

}  // namespace

TEST(AppStoreModulesIntegrationTest, APausedDownloadKeepsItsPartAndTheNextInstallResumesWithARange) {
    const auto vision = largeVision();
    ManagedStore f({vision});
    const std::size_t half = pauseHalfway(f, vision, OptionalModuleID::vision);
    EXPECT_EQ(f.store->notice(),
              "Download paused. You can continue it from where it stopped; the previous working version is kept.");
    EXPECT_FALSE(f.store->errorMessage());
    // The stall leaves exactly half of the archive in the partial, and the store reports it under
    // the module.
    EXPECT_EQ(f.store->optionalModulePartialBytes(),
              (std::map<OptionalModuleID, std::int64_t>{{OptionalModuleID::vision, static_cast<std::int64_t>(half)}}));

    // Cleared so the check below counts only the resumed request.
    f.harness.server.clearRequests();
    f.store->installOptionalModule(OptionalModuleID::vision);
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.store->notice(), "The module is installed and verified to work offline.");
    const auto requests = f.harness.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // e.g. half = 500 gives "bytes=500-": the download goes on from the first byte it lacks.
    EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(half) + "-");
    // Completing the download consumes the partial.
    EXPECT_TRUE(f.store->optionalModulePartialBytes().empty());
}

TEST(AppStoreModulesIntegrationTest, DiscardingAPartialDeletesItOnThePoolAndLeavesTheCoreLoopFree) {
    const auto vision = largeVision();
    ManagedStore f({vision});
    pauseHalfway(f, vision, OptionalModuleID::vision);
    // The paused download left its partial file under the manager's partials root.
    const fs::path partials = OptionalModuleManager::partialsRoot(f.fixture.paths);
    ASSERT_FALSE(TestFolder::names(partials).empty());

    MainTask<void> discarding;
    {
        // Every thread of the pool is taken: the deletion waits for one, and the core loop
        // meanwhile answers as usual.
        HeldThreads pool(f.store->coreLoop().blockingPool().get_executor(), 4);
        ASSERT_TRUE(pool.held());
        discarding = f.store->discardModuleDownload(OptionalModuleID::vision);
        // Up to 2 s: the partial must survive because no pool thread is free to delete it.
        runMainUntil([&] { return discarding.done() || TestFolder::names(partials).empty(); }, 2s);
        EXPECT_FALSE(TestFolder::names(partials).empty());
        // A trivial coroutine still completes on the core loop while the deletion waits, showing
        // the discard does not block that loop.
        EXPECT_EQ(f.store->coreLoop().runUntilComplete([]() -> asio::awaitable<int> { co_return 7; }(), 5s), 7);
    }
    // Releasing HeldThreads at the end of the block frees the pool, so the deletion can now run.
    ASSERT_TRUE(runMainUntil([&] { return discarding.done(); }));
    EXPECT_TRUE(TestFolder::names(partials).empty());
    EXPECT_EQ(f.store->notice(), "The downloaded part of the module was removed.");
    EXPECT_FALSE(f.store->errorMessage());
    EXPECT_TRUE(f.store->optionalModulePartialBytes().empty());
}

namespace {

// A GTK fixture, so OptionalModulesView and its cards can be built and queried.
struct ManagedModuleCardGuiTest : GtkTestSuite {};

}  // namespace

// Start over on a paused download deletes its partial on the pool. Until the file is gone nothing
// may act on the module (a resumed download would read the file under the deletion), the card
// shows it busy, and the store says the part was removed only once it was.
TEST_F(ManagedModuleCardGuiTest, WhileAPartialIsDeletedNothingResumesItAndTheCardShowsIt) {
    const auto vision = largeVision();
    ManagedStore f({vision});
    pauseHalfway(f, vision, OptionalModuleID::vision);
    const fs::path partials = OptionalModuleManager::partialsRoot(f.fixture.paths);
    ASSERT_FALSE(TestFolder::names(partials).empty());
    const std::string removed = "The downloaded part of the module was removed.";
    auto list = std::make_unique<OptionalModulesView>(f.store);
    // The card at index 3 is used, and the next line checks that it belongs to vision.
    OptionalModuleCard& card = *list->cards()[3];
    ASSERT_EQ(card.id(), OptionalModuleID::vision);
    // A kept partial makes the card offer Continue.
    ASSERT_TRUE(card.continueButton().get_visible());
    ASSERT_TRUE(card.continueButton().get_sensitive());

    MainTask<void> discarding;
    {
        HeldThreads pool(f.store->coreLoop().blockingPool().get_executor(), 4);
        ASSERT_TRUE(pool.held());
        discarding = f.store->discardModuleDownload(OptionalModuleID::vision);
        // One turn lets the discard begin and mark the module while the deletion itself still
        // waits for a pool thread.
        turnMain();
        ASSERT_FALSE(discarding.done());
        EXPECT_FALSE(TestFolder::names(partials).empty());
        EXPECT_EQ(f.store->discardingModule(), OptionalModuleID::vision);
        // The removed notice must not appear before the file is gone.
        EXPECT_NE(f.store->notice(), removed);
        EXPECT_FALSE(card.continueButton().get_sensitive());
        EXPECT_FALSE(card.startOverButton().get_sensitive());
        // Continue (or the home row's Install) and a second Start over are refused.
        f.store->installOptionalModule(OptionalModuleID::vision);
        EXPECT_FALSE(f.store->installingModule());
        MainTask<void> again = f.store->discardModuleDownload(OptionalModuleID::vision);
        // A second discard of the same module ends at once instead of queueing another deletion.
        EXPECT_TRUE(again.done());
        turnMain();
        // Still nothing installing after a turn: the install request was dropped, not deferred.
        EXPECT_FALSE(f.store->installingModule());
        EXPECT_FALSE(f.store->errorMessage());
    }
    ASSERT_TRUE(runMainUntil([&] { return discarding.done(); }));
    EXPECT_TRUE(TestFolder::names(partials).empty());
    EXPECT_EQ(f.store->notice(), removed);
    EXPECT_FALSE(f.store->errorMessage());
    EXPECT_FALSE(f.store->discardingModule());
    EXPECT_TRUE(f.store->optionalModulePartialBytes().empty());

    // The card offers the whole download again, which starts from the first byte and installs.
    EXPECT_FALSE(card.resumeRow().get_visible());
    EXPECT_TRUE(card.downloadButton().get_visible());
    EXPECT_TRUE(card.downloadButton().get_sensitive());
    const std::string archive = vision.archive;
    // A handler that never stalls, so the fresh download can complete.
    f.harness.server.setHandler([archive](const HttpsRequest& request) { return LoopbackHttpsServer::rangeAnswer(archive, request); });
    f.harness.server.clearRequests();
    f.store->installOptionalModule(OptionalModuleID::vision);
    ASSERT_TRUE(f.settle());
    EXPECT_FALSE(f.store->errorMessage()) << *f.store->errorMessage();
    EXPECT_EQ(f.store->notice(), "The module is installed and verified to work offline.");
    const auto requests = f.harness.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // No Range header: with the partial gone the download starts from the first byte.
    EXPECT_FALSE(requests[0].header("Range"));
}

TEST(AppStoreModulesIntegrationTest, ACorruptPackageGivesTheManagersTextAndNoRuntimeRefresh) {
    auto vision = visionPackage();
    ManagedStore f({vision});
    // The real package's checksum now serves an archive built with different content, so the
    // manager's verification must fail.
    f.harness.serve(vision.package.sha256, visionPackage("1.0.0", "tampered").archive);
    f.open();
    f.store->installOptionalModule(OptionalModuleID::vision);
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.store->errorMessage(), "The package checksum or contents don’t match the catalog.");
    // No refresh is asked for after a failed install.
    EXPECT_TRUE(f.calls.empty());
    EXPECT_NE(f.status(OptionalModuleID::vision).state, ModuleInstallationState::ready);
}

TEST(AppStoreModulesIntegrationTest, ARemovalTheTrashRefusesSaysWhyAndDeletesNothing) {
    // The body runs only when trashTestHome yields a home; otherwise the macro at the end of the
    // test runs it another way.
    if (auto home = trashTestHome()) {
        const auto place = noTrashFolder();
        ASSERT_TRUE(place);
        ManagedStore f({visionPackage()});
        // The data folder on a file system that no Trash serves, as /tmp is on many machines.
        f.fixture.paths = ApplicationPaths{*place / "data", f.fixture.home / "cache", f.fixture.home / "config" / "REAPER",
                                           f.fixture.home / "home"};
        f.open();
        f.store->installOptionalModule(OptionalModuleID::vision);
        ASSERT_TRUE(f.settle());
        ASSERT_EQ(f.status(OptionalModuleID::vision).state, ModuleInstallationState::ready);
        const fs::path optional = f.fixture.paths.components() / "Optional";
        const fs::path moduleFolder = optional / "vision";
        // The expected error per language quotes the module folder, e.g.
        // “<data>/…/Optional/vision”, so it is built from the same path the store uses.
        const std::vector<std::pair<AppLanguage, std::string>> languages{
            {AppLanguage::en, "“" + moduleFolder.string() +
                                  "” can’t be moved to the Trash: the disk it is on has no Trash. Nothing was deleted; "
                                  "remove it yourself if you no longer need it."},
            {AppLanguage::ru, "«" + moduleFolder.string() +
                                  "» нельзя переместить в Корзину: на этом диске нет Корзины. Ничего не удалено; если "
                                  "это больше не нужно, удалите вручную."},
        };
        // Each language removes the same module again: since the first removal changed nothing,
        // the second starts from the same state.
        for (const auto& [language, text] : languages) {
            AppLanguage::setCurrent(language);
            // Notice and calls are reset so each pass checks only its own removal.
            f.store->setNotice(std::nullopt);
            f.calls.clear();
            MainTask<void> removing = f.store->removeModule(InstalledModule::ID::optional(OptionalModuleID::vision));
            ASSERT_TRUE(runMainUntil([&] { return removing.done(); }));
            EXPECT_EQ(f.store->errorMessage(), text);
            EXPECT_EQ(f.store->notice(), std::nullopt);
            // The runtime keeps the module: it is asked to refresh only after a removal.
            EXPECT_TRUE(f.calls.empty());
            // The receipt remains, so the module is still installed.
            EXPECT_TRUE(fs::exists(optional / "Receipts" / "vision.json"));
            EXPECT_EQ(f.status(OptionalModuleID::vision).state, ModuleInstallationState::ready);
        }
        // The module's files were not deleted either.
        EXPECT_FALSE(TestFolder::names(moduleFolder).empty());
        // The trash setup is finished and the test returns so the fallback macro below does not
        // run as well.
        trashTestFinished(*home);
        return;
    }
    STAGORA_RUN_CURRENT_TEST_WITHOUT_A_TRASH();
}

TEST(AppStoreModulesIntegrationTest, TheCuesModuleDownloadsAndItsPlugInLandsInTheVst3Folder) {
    const std::string plist =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>1.0.0"
        "</string></dict></plist>";
    // A minimal VST3 bundle: an Info.plist with version 1.0.0 and the shared object under the
    // folder for this machine, e.g. "x86_64-linux".
    const auto cues = ModulePackageBuilder(OptionalModuleID::cuesVst3, "1.0.0")
                          .file("Stagora Cues.vst3/Contents/Info.plist", plist)
                          .fileFrom("Stagora Cues.vst3/Contents/" + machineFolder() + "-linux/Stagora Cues.so",
                                    STAGORA_OFFLINE_CHECK_STANDIN)
                          .build();
    ManagedStore f({cues});
    // The running state comes from the process table, so the FakeReaper below is what the store
    // sees.
    f.askProcessTable = true;
    FakeReaper reaper(f.fixture.home.path());
    f.open();
    f.store->installCuesPlugin();
    // The module is not ready yet, so the plug-in request first installs the module.
    EXPECT_EQ(f.store->installingModule(), OptionalModuleID::cuesVst3);
    ASSERT_TRUE(f.settle());
    EXPECT_FALSE(f.store->errorMessage()) << *f.store->errorMessage();
    EXPECT_EQ(f.store->notice(), "The Stagora Cues plug-in is installed in the VST3 folder. Re-scan plug-ins in REAPER.");
    // The Info.plist in the VST3 folder is the packaged one, byte for byte.
    EXPECT_EQ(TestFolder::read(f.fixture.paths.vst3() / "Stagora Cues.vst3" / "Contents" / "Info.plist"), plist);

    // The module is ready now: a second press copies only, and REAPER running defers the copy
    // over a different installed one.
    TestFolder::write(f.fixture.paths.vst3() / "Stagora Cues.vst3" / "Contents" / "Info.plist", "older");
    reaper.start();
    f.harness.server.clearRequests();
    f.store->installCuesPlugin();
    // Busy without installing a module: only the copy runs.
    EXPECT_TRUE(f.store->isBusy());
    EXPECT_FALSE(f.store->installingModule());
    ASSERT_TRUE(runMainUntil([&] { return !f.store->isBusy(); }, 30s));
    EXPECT_EQ(f.store->notice(), "The plug-in is downloaded. Quit REAPER and click “Set up REAPER” to replace the "
                                 "installed version.");
    // No package download for the second press, since the module is already ready.
    EXPECT_EQ(f.harness.packageRequests(), 0u);

}

TEST(AppStoreModulesIntegrationTest, LinksComeFromTheLinkServiceAndItsFailuresNeverShowALink) {
    const auto vision = visionPackage();
    ManagedStore f({vision});
    // Shared with the handler, which runs on the server's thread, so the flag is atomic.
    auto serviceDown = std::make_shared<std::atomic<bool>>(true);
    const std::string packages = f.harness.server.url("/packages/");
    f.harness.server.setHandler([&vision, serviceDown, packages](const HttpsRequest& request) {
        // The link service: while down it answers 503 with a message that contains the package
        // URL, to check that no link leaks into the store's error.
        if (request.method == "POST" && request.target == "/api/v1/modules/link") {
            if (*serviceDown) {
                return HttpsAnswer{503, {{"Content-Type", "application/json"}},
                                   R"({"success":false,"error":{"code":"unavailable","message":"see )" + packages +
                                       R"("}})"};
            }
            // While up, it checks the requested module and answers with a link to the package path
            // named by the requested checksum.
            const auto body = nlohmann::json::parse(request.body);
            EXPECT_EQ(body.at("moduleId"), "vision");
            const std::string link = packages + body.at("sha256").get<std::string>() + "?token=secret";
            return HttpsAnswer{200, {{"Content-Type", "application/json"}},
                               R"({"success":true,"data":{"url":")" + link +
                                   R"(","expiresAt":"2099-01-01T00:00:00Z","byteSize":)" +
                                   std::to_string(vision.package.downloadBytes) + "}}"};
        }
        const std::string prefix = "/packages/" + vision.package.sha256;
        // Package downloads are matched by prefix so the query string on the link still finds the
        // archive.
        if (request.target.rfind(prefix, 0) == 0) return LoopbackHttpsServer::rangeAnswer(vision.archive, request);
        return HttpsAnswer{404, {}, ""};
    });
    const auto caFile = f.harness.server.caFile();
    const std::string base = f.harness.server.url("/api");
    // The manager takes links from the link service under /api, through the client built on the
    // store's HttpClient and trusting the test authority.
    f.links = [caFile, base](std::shared_ptr<HttpClient> http) {
        return ModuleLinks::live(std::make_shared<URLSessionCommercialAPIClient>(base, http, caFile));
    };
    f.open();

    f.store->installOptionalModule(OptionalModuleID::vision);
    ASSERT_TRUE(f.settle());
    ASSERT_TRUE(f.store->errorMessage());
    // The error must contain no "http", so the URL in the service's message never reaches the
    // user.
    EXPECT_EQ(f.store->errorMessage()->find("http"), std::string::npos) << *f.store->errorMessage();
    // The failed install asks for no refresh.
    EXPECT_TRUE(f.calls.empty());

    *serviceDown = false;
    f.store->installOptionalModule(OptionalModuleID::vision);
    ASSERT_TRUE(f.settle());
    EXPECT_FALSE(f.store->errorMessage()) << *f.store->errorMessage();
    EXPECT_EQ(f.status(OptionalModuleID::vision).state, ModuleInstallationState::ready);
}

TEST(AppStoreModulesIntegrationTest, OnlyANewerSignedCatalogRefreshesTheRuntimeTheStatusesAndTheSizes) {
    // With the real supervisor the update shows only because it inspects the manager it shares
    // with the store.
    for (bool useSupervisor : {false, true}) {
        // Both modes run the same steps; only the recorded refresh writes to calls, so calls is
        // checked only in that mode.
        SCOPED_TRACE(useSupervisor ? "real supervisor" : "recorded refresh");
        const auto first = visionPackage("1.0.0");
        const auto second = visionPackage("2.0.0", "newer weights");
        ManagedStore f({first});
        FeedSigner signer(f.harness.folder.path());
        auto& h = f.harness;
        // The feed and its latest-pointer are served by the loopback server and signed by the test
        // signer; the catalog is stored under the store's paths and fetched with the harness
        // client on the harness pool.
        PublishedModuleCatalogStore::Settings settings{h.server.url("/feed/modules.json"),
                                                       signer.configuration(h.server.url("/feed/latest.json")),
                                                       "com.stagora.app",
                                                       "1.5.0",
                                                       PublishedModuleCatalogStore::directory(f.fixture.paths),
                                                       PublishedModuleCatalogStore::liveFetch(h.http, h.server.caFile()),
                                                       {},
                                                       &h.loop.blockingPool()};
        // Set before open, so the factory passes this published catalog into the manager's
        // configuration.
        h.published = std::make_shared<PublishedModuleCatalogStore>(std::move(settings));
        f.useSupervisor = useSupervisor;
        f.open();
        f.store->installOptionalModule(OptionalModuleID::vision);
        ASSERT_TRUE(f.settle());
        ASSERT_EQ(f.status(OptionalModuleID::vision).state, ModuleInstallationState::ready);
        // Cleared so the refresh checks below see only what the catalog refreshes do.
        f.calls.clear();
        f.store->setNotice(std::nullopt);
        auto refresh = [&] {
            MainTask<void> refreshing = f.store->refreshModuleCatalog();
            ASSERT_TRUE(runMainUntil([&] { return refreshing.done(); }, 30s));
        };

        // Nothing published yet.
        const auto before = f.store->optionalModuleStatuses();
        refresh();
        EXPECT_TRUE(f.calls.empty());
        // Nothing served means nothing accepted: no refresh and the same statuses.
        EXPECT_EQ(f.store->optionalModuleStatuses(), before);

        // The feed entry is built from the 2.0.0 package's own JSON, so its checksum and size
        // match what the server serves.
        const auto entry = FeedSigner::entry(nlohmann::json::parse(second.package.toJSON().dump()));
        h.serveFeed(signer.envelope(FeedSigner::catalogPayload(1, nlohmann::json::array({entry}))));
        // A made-up partial size that an accepted catalog must replace with the manager's current
        // sizes, which are empty.
        f.store->setOptionalModulePartialBytes({{OptionalModuleID::lyricsSync, 9}});
        refresh();
        if (!useSupervisor) {
            EXPECT_EQ(f.calls, std::vector<std::string>{"supervisor"});
        }
        const auto& offered = f.status(OptionalModuleID::vision);
        // The installed 1.0.0 stays ready and the newer version is offered as its update.
        ASSERT_TRUE(offered.update);
        EXPECT_EQ(offered.update->version, "2.0.0");
        EXPECT_TRUE(f.store->optionalModulePartialBytes().empty());
        EXPECT_FALSE(f.store->notice());
        EXPECT_FALSE(f.store->errorMessage());

        // The same catalog again changes nothing.
        refresh();
        if (!useSupervisor) {
            EXPECT_EQ(f.calls, std::vector<std::string>{"supervisor"});
        }
    }
}
