/*
 * Drives the store's application update flow end to end. A fake installed app bundle's Info.plist
 * names a signed feed on a loopback HTTPS server, a live AppUpdater trusts that server's authority
 * with short retry delays, and the runtime is scripted. The fixture serves feed and archive under
 * one mutex, records each archive request's Range header and attempt count, and collects every
 * distinct AppUpdateState the store publishes through changed(), along with confirmed shutdowns.
 * Tests walk the states through check, resumable download, pause, discard, hand-over to the
 * install script and the new version's first launch. They also check which files each step leaves
 * in the Updates folder.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "AppStoreTestSupport.h"
#include "HeldThreads.h"
#include "LoopbackHttpsServer.h"
#include "Platform/InfoPlist.h"
#include "Runtime/RuntimeRestartNotice.h"
#include "SignedFeeds/AppUpdateError.h"
#include "Support/AppLanguage.h"
#include "Updates/UpdateFixtures.h"

namespace stagora {
// Failure messages name the update state instead of dumping its bytes.
void PrintTo(const AppUpdateState& state, std::ostream* out) { *out << describe(state); }
}  // namespace stagora

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;

namespace {

using Kind = AppUpdateState::Kind;

// Expected failure text comes from AppUpdateError itself, in English as set in SetUp, so
// assertions follow its wording.
std::string errorText(AppUpdateError::Case value) { return AppUpdateError(value).message(); }

// A store over an installed fake Stagora.app in a temporary install folder whose Info.plist
// points at a signed feed on a loopback HTTPS server; the release archive is served from there
// with ranges, and the install script runs with /bin/sh.
struct AppStoreUpdateIntegrationTest : ::testing::Test {
    // Captured before SetUp forces English and restored in TearDown.
    AppLanguage savedLanguage = AppLanguage::current();
    TestFolder home;
    ApplicationPaths paths{home / "data", home / "cache", home / "config" / "REAPER", home / "home"};
    std::shared_ptr<PreferenceStore> preferences =
        std::make_shared<PreferenceStore>(home / "config" / "Stagora" / "preferences.ini");
    std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>();
    // Signs the feed envelopes; its public key is written into the installed bundle's Info.plist.
    std::unique_ptr<FeedSigner> signer;
    std::unique_ptr<LoopbackHttpsServer> server;
    fs::path installFolder = home / "opt";
    fs::path app = installFolder / "Stagora.app";
    // Where the tests look for the updater's files: partial archive, staged copies, markers and
    // the install script.
    fs::path updatesRoot = home / "data" / "Updates";
    std::string host;
    std::string archive;
    AppUpdateRelease release;

    // What the server answers; changed by tests under the lock.
    std::mutex lock;
    std::string feed;
    // Any status other than 200 is served with an empty body.
    int feedStatus = 200;
    // Counts only archive requests. The current count is passed to archiveAnswer as the attempt
    // number, starting at 1.
    int archiveRequests = 0;
    // One entry per archive request; an empty string means the request had no Range header.
    std::vector<std::string> ranges;
    // When unset, the archive is served whole with range support.
    std::function<HttpsAnswer(const HttpsRequest&, int)> archiveAnswer;

    int catalogRefreshes = 0;
    // Whether the store makes the catalog refresh of its own instead of a counting hook.
    bool ownCatalogRefresh = false;
    int shutdowns = 0;
    // One entry per change of the update state; consecutive equal states are recorded once.
    std::vector<AppUpdateState> published;

    // Order matters. The server needs the tls folder, and the host must be known before the
    // archive is built because the bundled release info embeds it. The release is then recomputed
    // from the finished archive, so the feed describes the bytes actually served. Installing 1.0.0
    // makes 1.2.3 newer.
    void SetUp() override {
        AppLanguage::setCurrent(AppLanguage::en);
        fs::create_directories(home / "tls");
        signer = std::make_unique<FeedSigner>(home.path());
        server = std::make_unique<LoopbackHttpsServer>(home / "tls", [this](const HttpsRequest& request) {
            std::lock_guard guard(lock);
            // Feed requests neither count as archive attempts nor record a range.
            if (request.target == "/feed.json") return HttpsAnswer{feedStatus, {}, feedStatus == 200 ? feed : ""};
            const int attempt = ++archiveRequests;
            ranges.push_back(request.header("Range").value_or(""));
            if (archiveAnswer) return archiveAnswer(request, attempt);
            return LoopbackHttpsServer::rangeAnswer(archive, request);
        });
        host = "https://127.0.0.1:" + std::to_string(server->port());
        archive = buildZip(bundleEntries(releaseInfo(releaseFor("", "1.2.3", host))));
        release = releaseFor(archive, "1.2.3", host);
        serveRelease(release);
        installApp("1.0.0");
    }
    void TearDown() override { AppLanguage::setCurrent(savedLanguage); }

    void serveRelease(const AppUpdateRelease& offered, bool tamper = false) {
        nlohmann::json payload = releaseJSON(offered.version, host, offered.archive.byteSize, offered.archive.sha256);
        std::string envelope = signer->envelope(payload.dump());
        // The envelope carries the payload with one extra space, but the signature still covers
        // the original payload, so verification must fail.
        if (tamper) envelope = FeedSigner::envelopeWith(FeedSigner::base64(payload.dump() + " "),
                                                        FeedSigner::base64(signer->sign(payload.dump())));
        std::lock_guard guard(lock);
        feed = envelope;
        feedStatus = 200;
    }
    // With updateKeys false only the identifier and version are written, leaving the bundle
    // without any update configuration.
    void installApp(const std::string& version, bool updateKeys = true) {
        fs::create_directories(app / "Contents" / "MacOS");
        std::map<std::string, std::string> info{{"CFBundleIdentifier", "com.stagora.app"},
                                                {"CFBundleShortVersionString", version}};
        if (updateKeys) {
            info["StagoraUpdateFeedURL"] = server->url("/feed.json");
            info["StagoraUpdateChannel"] = "stable";
            info["StagoraUpdateKeyID"] = "test-key";
            info["StagoraUpdatePublicKey"] = FeedSigner::base64(
                std::string(signer->publicKey.begin(), signer->publicKey.end()));
        }
        TestFolder::write(app / "Contents" / "Info.plist", infoPlistText(info));
    }

    std::shared_ptr<AppStore> makeStore(std::vector<fs::path> folders = {}, bool testUpdater = true) {
        AppStore::Environment environment;
        environment.bundle = ApplicationBundle(app);
        environment.preferences = preferences;
        environment.paths = paths;
        environment.runtime = runtime;
        environment.reaperRunning = [] { return false; };
        // Exactly one hook is set: either the store's catalog refresh is replaced, or the store
        // keeps its own refresh with only the published catalog's fetch replaced.
        if (ownCatalogRefresh) {
            // The store's own refresh, down to the published catalog's fetch.
            environment.optionalModules.refreshPublishedCatalog = [this]() -> MainTask<bool> {
                ++catalogRefreshes;
                co_return false;
            };
        } else {
            environment.refreshModuleCatalog = [this]() -> MainTask<void> {
                ++catalogRefreshes;
                co_return;
            };
        }
        // The first scheduled check comes almost at once, and the hour-long interval keeps a
        // second one out of any test.
        environment.appUpdateCheckDelay = 0.05;
        environment.appUpdateCheckInterval = 3600;
        environment.appUpdateReachability = [] { return true; };
        // By default the install folder is the only application folder, so the installed app
        // passes the location preflight.
        environment.applicationFolders = folders.empty() ? std::vector<fs::path>{installFolder} : std::move(folders);
        // /bin/true stands in for the opener, so the hand-over never launches anything.
        environment.installationTiming.opener = "/bin/true";
        environment.installationTiming.quit = std::chrono::seconds(1);
        environment.installationTiming.confirm = std::chrono::seconds(1);
        environment.installationTiming.others = std::chrono::seconds(1);
        // With testUpdater false the environment keeps its own updater factory.
        if (testUpdater) {
            // The live updater, trusting the loopback server's authority, with short pauses.
            environment.makeAppUpdater = [this](const ApplicationBundle& bundle, const ApplicationPaths& storePaths,
                                                asio::thread_pool& pool,
                                                std::shared_ptr<HttpClient> client) -> std::shared_ptr<AppUpdater> {
                auto configuration = AppUpdateConfiguration::load(bundle);
                // A bundle without update keys yields no updater, as in production.
                if (!configuration) return nullptr;
                AppUpdater::Environment::Options options;
                options.caFile = server->caFile();
                options.retryDelays = {std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
                auto updaterEnvironment = AppUpdater::Environment::live(pool, std::move(client), options);
                // The running version is read from the bundle, so installApp decides what counts
                // as newer.
                const std::string version = *InfoPlist::load(bundle.infoPlist())->string("CFBundleShortVersionString");
                return std::make_shared<AppUpdater>(*configuration, storePaths.applicationSupport() / "Updates",
                                                    version, "com.stagora.app", updaterEnvironment);
            };
        }
        auto store = AppStore::make(std::move(environment));
        // The handler holds only a weak pointer, so connecting it does not keep the store alive.
        // AStoreReleasedMidPreparationLeavesQuietly depends on that.
        std::weak_ptr<AppStore> weak = store;
        store->changed().connect([this, weak] {
            auto current = weak.lock();
            if (current && (published.empty() || !(published.back() == current->appUpdate()))) {
                published.push_back(current->appUpdate());
            }
        });
        store->confirmedShutdown().connect([this] { ++shutdowns; });
        return store;
    }

    // The file an unfinished 1.2.3 download occupies.
    fs::path partialFile() const { return updatesRoot / (AppUpdateRelease::archiveName("1.2.3") + ".partial"); }
    // False when the folder does not exist; an empty prefix or suffix matches any name.
    bool anyNamed(const std::string& prefix, const std::string& suffix = "") const {
        if (!fs::exists(updatesRoot)) return false;
        for (const auto& name : TestFolder::names(updatesRoot)) {
            if (name.starts_with(prefix) && name.ends_with(suffix)) return true;
        }
        return false;
    }
    int archiveRequestCount() {
        std::lock_guard guard(lock);
        return archiveRequests;
    }
    // True only if the task finished within runMainUntil's default wait. The parameter keeps the
    // task alive while the loop turns.
    bool run(MainTask<void> task) { return runMainUntil([&] { return task.done(); }); }
    // Sets the scripted runtime and the store's published state together, so later queries agree
    // with what the store shows.
    void runRunning(std::shared_ptr<AppStore>& store) {
        runtime->current = RuntimeState::running(4242);
        store->setRuntimeState(RuntimeState::running(4242));
    }
    // Serves the archive slowly enough that a test can act in the middle of the download.
    void stallArchive(std::chrono::milliseconds pause) {
        std::lock_guard guard(lock);
        archiveAnswer = [this, pause](const HttpsRequest& request, int) {
            HttpsAnswer answer = LoopbackHttpsServer::rangeAnswer(archive, request);
            // Each answer pauses after half its body, leaving the test time to act while part of
            // the archive is on disk.
            answer.stallAfter = answer.body.size() / 2;
            answer.stallFor = pause;
            return answer;
        };
    }
    // Turns the main loop until the preparation reported its first bytes.
    static bool downloadStarted(AppStore& store) {
        return runMainUntil([&] {
            const auto& progress = store.appUpdate().progress();
            // Becomes true once the published preparing state reports a byte count above zero.
            return progress && progress->receivedBytes > 0;
        });
    }
    void serveWholeArchive() {
        std::lock_guard guard(lock);
        // Back to serving the whole archive with ranges, without a stall.
        archiveAnswer = nullptr;
    }
};

TEST_F(AppStoreUpdateIntegrationTest, ScheduleDefaultsAreAMinuteThenADay) {
    AppStore::Environment defaults;
    // The fixture shortens both; here the defaults a plain Environment carries are checked.
    EXPECT_EQ(defaults.appUpdateCheckDelay, 60);
    EXPECT_EQ(defaults.appUpdateCheckInterval, 86'400);
}

TEST_F(AppStoreUpdateIntegrationTest, WithoutUpdateKeysNothingHappens) {
    installApp("1.2.3", false);
    fs::create_directories(updatesRoot);
    TestFolder::write(updatesRoot / "resume-runtime", "1");
    // The production factory: no keys, no updater.
    auto store = makeStore({}, false);
    ASSERT_FALSE(store->appUpdater());
    const auto before = store->appUpdate();
    store->confirmAppUpdateLaunch();
    EXPECT_TRUE(run(store->finishAppUpdateLaunch()));
    EXPECT_TRUE(run(store->checkForAppUpdate(true)));
    store->updateApp(release);
    EXPECT_TRUE(run(store->discardAppUpdate()));
    // setAppUpdate still sets the state directly; every other update call leaves it alone.
    store->setAppUpdate(AppUpdateState::ready(release, home / "staged" / "Stagora.app"));
    EXPECT_TRUE(run(store->installAppUpdate()));
    // Turns the loop long enough for any stray asynchronous step to show up in the checks below.
    turnMain(std::chrono::milliseconds(200));
    EXPECT_EQ(before, AppUpdateState::idle());
    EXPECT_EQ(store->appUpdate().kind(), Kind::ready);
    EXPECT_FALSE(store->appUpdateTask());
    EXPECT_FALSE(store->notice());
    EXPECT_FALSE(store->isAppUpdateScheduled());
    EXPECT_EQ(catalogRefreshes, 0);
    EXPECT_EQ(shutdowns, 0);
    // The resume marker from an earlier update is left untouched; without an updater, launch
    // finishing does not consume it.
    EXPECT_TRUE(fs::exists(updatesRoot / "resume-runtime"));
    EXPECT_FALSE(fs::exists(updatesRoot / "launched-1.2.3"));
    EXPECT_TRUE(runtime->calls.empty());
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(AppStoreUpdateIntegrationTest, ChecksPublishWhatTheFeedSays) {
    auto store = makeStore();
    ASSERT_TRUE(store->appUpdater());
    fs::create_directories(updatesRoot);
    // A 1000-byte partial archive is placed beforehand, so the offer reports 1000 bytes already
    // downloaded.
    TestFolder::write(partialFile(), std::string(1000, 'x'));

    // A newer release, with what is already on disk.
    EXPECT_TRUE(run(store->checkForAppUpdate(true)));
    EXPECT_EQ(store->appUpdate(), AppUpdateState::available(release, 1000)) << describe(store->appUpdate());
    // Even an interactive check first publishes `checking`.
    EXPECT_EQ(published.front(), AppUpdateState::checking());

    // A background failure leaves exactly the state before the check.
    {
        std::lock_guard guard(lock);
        feedStatus = 503;
    }
    // A background check (false) that fails publishes nothing new and leaves the previous offer.
    EXPECT_TRUE(run(store->checkForAppUpdate(false)));
    EXPECT_EQ(store->appUpdate(), AppUpdateState::available(release, 1000)) << describe(store->appUpdate());
    // An interactive one says why, with no release.
    EXPECT_TRUE(run(store->checkForAppUpdate(true)));
    // An interactive failure replaces the offer and carries no release.
    EXPECT_EQ(store->appUpdate(),
              AppUpdateState::failed(errorText(AppUpdateError::Case::feedUnavailable), std::nullopt));

    // A signature that does not cover the payload.
    serveRelease(release, true);
    EXPECT_TRUE(run(store->checkForAppUpdate(true)));
    EXPECT_EQ(store->appUpdate(),
              AppUpdateState::failed(errorText(AppUpdateError::Case::invalidSignature), std::nullopt));

    // The running version itself: up to date, checked now.
    AppUpdateRelease same = release;
    same.version = "1.0.0";
    serveRelease(same);
    // Bracketing the check with two clock reads proves checkedAt is the time of this check.
    const auto before = std::chrono::system_clock::now();
    EXPECT_TRUE(run(store->checkForAppUpdate(true)));
    ASSERT_EQ(store->appUpdate().kind(), Kind::upToDate) << describe(store->appUpdate());
    EXPECT_GE(store->appUpdate().checkedAt(), before);
    EXPECT_LE(store->appUpdate().checkedAt(), std::chrono::system_clock::now());

    // Every check started a catalog refresh.
    EXPECT_TRUE(runMainUntil([&] { return catalogRefreshes == 5; })) << catalogRefreshes;

    // A check while preparing changes nothing and asks no feed, but still refreshes the catalog.
    const auto feedRequests = server->requests().size();
    // Forced into preparing, a check leaves the state, sends no feed request, but still refreshes
    // the catalog.
    store->setAppUpdate(AppUpdateState::preparing(release, std::nullopt));
    EXPECT_TRUE(run(store->checkForAppUpdate(true)));
    EXPECT_TRUE(runMainUntil([&] { return catalogRefreshes == 6; }));
    EXPECT_EQ(store->appUpdate(), AppUpdateState::preparing(release, std::nullopt));
    EXPECT_EQ(server->requests().size(), feedRequests);
}

TEST_F(AppStoreUpdateIntegrationTest, WithoutAHookACheckRefreshesTheStoresOwnModuleCatalog) {
    // No refreshModuleCatalog hook is set, so the count can only come from the store's own refresh
    // reaching the published catalog fetch.
    ownCatalogRefresh = true;
    auto store = makeStore();
    ASSERT_TRUE(store->appUpdater());
    EXPECT_TRUE(run(store->checkForAppUpdate(true)));
    EXPECT_TRUE(runMainUntil([&] { return catalogRefreshes == 1; })) << catalogRefreshes;
}

TEST_F(AppStoreUpdateIntegrationTest, AFailedPreflightStartsNoDownload) {
    // The only application folder does not hold the app, so preflight fails at once with
    // notInApplications and keeps the release.
    auto store = makeStore({home / "elsewhere"});
    store->updateApp(release);
    EXPECT_EQ(store->appUpdate(), AppUpdateState::failed(errorText(AppUpdateError::Case::notInApplications), release));
    EXPECT_FALSE(store->appUpdateTask());
    // Turning the loop afterwards shows that no download started late.
    turnMain(std::chrono::milliseconds(100));
    EXPECT_EQ(archiveRequestCount(), 0);
}

TEST_F(AppStoreUpdateIntegrationTest, ACutDownloadResumesAndTheUpdateIsHandedOver) {
    {
        std::lock_guard guard(lock);
        // The first answer breaks off half-way; the download continues it with a range.
        archiveAnswer = [this](const HttpsRequest& request, int attempt) {
            HttpsAnswer answer = LoopbackHttpsServer::rangeAnswer(archive, request);
            // Only the first attempt is cut, after half the whole archive, since that request has
            // no Range header.
            if (attempt == 1) answer.cutAfter = answer.body.size() / 2;
            return answer;
        };
    }
    auto store = makeStore();
    store->updateApp(release);
    EXPECT_EQ(store->appUpdate(), AppUpdateState::preparing(release, std::nullopt));
    ASSERT_TRUE(store->appUpdateTask());
    // A second request while one runs does nothing, whatever it offers.
    AppUpdateRelease other = release;
    other.version = "9.9.9";
    // While a preparation runs, even a release with a different version is ignored.
    store->updateApp(other);
    EXPECT_EQ(store->appUpdate().release()->version, "1.2.3");

    // Waiting for either outcome keeps a failure from hanging the test until timeout.
    ASSERT_TRUE(runMainUntil([&] { return shutdowns > 0 || store->appUpdate().kind() == Kind::failed; }))
        << describe(store->appUpdate());
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(store->appUpdate(), AppUpdateState::installing(release)) << describe(store->appUpdate());
    EXPECT_FALSE(store->appUpdateTask());
    {
        std::lock_guard guard(lock);
        ASSERT_GE(ranges.size(), 2u);
        EXPECT_EQ(ranges.front(), "");
        // The second request resumes from the cut point. With a 1000-byte archive, for instance,
        // the header would read "bytes=500-".
        EXPECT_EQ(ranges.back(), "bytes=" + std::to_string(archive.size() / 2) + "-");
    }

    // The path went through progress reports, the staged bundle and the hand-over, in order.
    std::vector<Kind> kinds;
    bool sawProgress = false;
    for (const auto& state : published) {
        // Consecutive states of the same kind collapse, so only the order of kinds is compared.
        if (kinds.empty() || kinds.back() != state.kind()) kinds.push_back(state.kind());
        if (state.kind() == Kind::preparing && state.progress()) sawProgress = true;
    }
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::preparing, Kind::ready, Kind::installing}));
    EXPECT_TRUE(sawProgress);
    const auto ready = std::find_if(published.begin(), published.end(),
                                    [](const AppUpdateState& state) { return state.kind() == Kind::ready; });
    ASSERT_NE(ready, published.end());
    // The ready state names a staged copy that really holds a bundle.
    EXPECT_TRUE(fs::exists(ready->stagedApp() / "Contents" / "Info.plist"));

    // The runtime was stopped by the termination step, once; with it stopped before, no resume
    // marker and no restart notice; the script was written and started.
    EXPECT_EQ(std::count_if(runtime->calls.begin(), runtime->calls.end(),
                            [](const std::string& call) { return call.starts_with("stop:"); }),
              1);
    EXPECT_FALSE(fs::exists(updatesRoot / "resume-runtime"));
    EXPECT_FALSE(fs::exists(paths.bridgeIntegrationRoot() / "runtime-restart-notice.json"));
    EXPECT_TRUE(fs::exists(updatesRoot / AppUpdateInstallation::scriptName));
}

TEST_F(AppStoreUpdateIntegrationTest, PauseKeepsTheDownloadAndTheNextUpdateContinuesIt) {
    // A long stall keeps the download in progress until the test cancels it.
    stallArchive(std::chrono::seconds(20));
    auto store = makeStore();
    store->updateApp(release);
    // Pause once half the archive is on disk.
    ASSERT_TRUE(downloadStarted(*store));
    // Cancelling the task pauses the preparation: the state returns to an offer with the partial
    // archive kept.
    store->appUpdateTask()->cancel();
    ASSERT_TRUE(runMainUntil([&] { return store->appUpdate().kind() == Kind::available; }))
        << describe(store->appUpdate());
    // The partial file's size must match the offer's byte count and lie strictly between empty and
    // complete.
    const std::int64_t onDisk = static_cast<std::int64_t>(fs::file_size(partialFile()));
    EXPECT_GT(onDisk, 0);
    EXPECT_LT(onDisk, release.archive.byteSize);
    EXPECT_EQ(store->appUpdate(), AppUpdateState::available(release, onDisk));
    EXPECT_FALSE(store->appUpdateTask());
    // A report still on its way is dropped: the offer stays.
    turnMain(std::chrono::milliseconds(200));
    EXPECT_EQ(store->appUpdate(), AppUpdateState::available(release, onDisk));

    serveWholeArchive();
    store->updateApp(release);
    ASSERT_TRUE(runMainUntil([&] { return shutdowns > 0 || store->appUpdate().kind() == Kind::failed; }))
        << describe(store->appUpdate());
    EXPECT_EQ(store->appUpdate(), AppUpdateState::installing(release));
    std::lock_guard guard(lock);
    // The next update resumes from exactly the bytes kept at the pause.
    EXPECT_EQ(ranges.back(), "bytes=" + std::to_string(onDisk) + "-");
}

TEST_F(AppStoreUpdateIntegrationTest, DiscardEndsTheDownloadAndLeavesNoFiles) {
    stallArchive(std::chrono::seconds(20));
    auto store = makeStore();
    store->updateApp(release);
    ASSERT_TRUE(downloadStarted(*store));
    // Discarding mid-download ends the task and removes the partial file and any staged copies.
    // The offer stays with zero bytes.
    ASSERT_TRUE(run(store->discardAppUpdate()));
    EXPECT_EQ(store->appUpdate(), AppUpdateState::available(release, 0)) << describe(store->appUpdate());
    EXPECT_FALSE(store->appUpdateTask());
    EXPECT_FALSE(anyNamed("", ".zip.partial"));
    EXPECT_FALSE(anyNamed("staged-"));

    // In `failed` the files go and the state stays.
    TestFolder::write(partialFile(), "partial");
    const auto failed = AppUpdateState::failed("x", release);
    // In `failed` a discard removes the files but leaves the state as it was.
    store->setAppUpdate(failed);
    ASSERT_TRUE(run(store->discardAppUpdate()));
    EXPECT_EQ(store->appUpdate(), failed);
    EXPECT_FALSE(fs::exists(partialFile()));
}

TEST_F(AppStoreUpdateIntegrationTest, UpdateFilesAreDeletedWhileTheCoreLoopIsBusyElsewhere) {
    auto store = makeStore();
    fs::create_directories(updatesRoot / "staged-OLD.noindex" / "Stagora.app" / "Contents");
    TestFolder::write(partialFile(), "partial");
    // Holds the core loop's executor busy. The discard and launch cleanup below must finish
    // without it.
    HeldThreads loop(store->coreLoop().executor(), 1);
    ASSERT_TRUE(loop.held());
    // Whole staged bundles take a while to delete: the loop that every service shares is not
    // where they are deleted.
    MainTask<void> discarding = store->discardAppUpdate();
    // Five seconds bounds the wait, so a deletion queued behind the held loop would show up as a
    // failed assertion.
    ASSERT_TRUE(runMainUntil([&] { return discarding.done(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(fs::exists(partialFile()));
    EXPECT_FALSE(anyNamed("staged-"));

    fs::create_directories(updatesRoot / "staged-LEFTOVER.noindex" / "Stagora.app");
    // Launch cleanup of leftover staged bundles also completes while the loop stays held.
    MainTask<void> finishing = store->finishAppUpdateLaunch();
    ASSERT_TRUE(runMainUntil([&] { return finishing.done(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(anyNamed("staged-"));
}

TEST_F(AppStoreUpdateIntegrationTest, ALaunchsCleanUpLeavesTheFilesOfARunningPreparation) {
    stallArchive(std::chrono::seconds(20));
    auto store = makeStore();
    store->updateApp(release);
    ASSERT_TRUE(downloadStarted(*store));
    // The start-up sequence runs again for a new window while the download goes on.
    fs::create_directories(updatesRoot / "staged-IN-USE.noindex");
    // Launch cleanup during a preparation keeps its staged and partial files, and the state stays
    // preparing.
    ASSERT_TRUE(run(store->finishAppUpdateLaunch()));
    EXPECT_TRUE(fs::exists(updatesRoot / "staged-IN-USE.noindex"));
    EXPECT_TRUE(fs::exists(partialFile()));
    EXPECT_EQ(store->appUpdate().kind(), Kind::preparing);
    // Once the preparation is discarded, the staged folder goes too.
    ASSERT_TRUE(run(store->discardAppUpdate()));
    EXPECT_FALSE(anyNamed("staged-"));
}

TEST_F(AppStoreUpdateIntegrationTest, ADamagedArchiveFailsWithTheReleaseAndIsRemoved) {
    {
        std::lock_guard guard(lock);
        archiveAnswer = [this](const HttpsRequest& request, int) {
            std::string damaged = archive;
            // One byte of every answer is altered, so the downloaded archive cannot match the
            // release's hash.
            damaged[damaged.size() / 3] ^= 0x5a;
            return LoopbackHttpsServer::rangeAnswer(damaged, request);
        };
    }
    auto store = makeStore();
    store->updateApp(release);
    ASSERT_TRUE(runMainUntil([&] { return store->appUpdate().kind() == Kind::failed; })) << describe(store->appUpdate());
    // Failure keeps the release so it can be tried again, and the partial file is deleted.
    EXPECT_EQ(store->appUpdate(), AppUpdateState::failed(errorText(AppUpdateError::Case::corruptArchive), release));
    EXPECT_FALSE(fs::exists(partialFile()));
    EXPECT_EQ(shutdowns, 0);
}

TEST_F(AppStoreUpdateIntegrationTest, TheHandOverMarksARunningRuntimeOnly) {
    const fs::path notice = paths.bridgeIntegrationRoot() / "runtime-restart-notice.json";
    // The same hand-over runs once with the runtime running and once stopped, from a clean Updates
    // folder each time.
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        fs::remove_all(updatesRoot);
        fs::remove_all(paths.bridgeIntegrationRoot());
        fs::create_directories(updatesRoot);
        fs::create_directories(paths.bridgeIntegrationRoot());
        runtime->current = RuntimeState::stopped();
        auto store = makeStore();
        if (running) runRunning(store);
        // What the markers look like when the shutdown is confirmed, after the script started.
        bool markedAtShutdown = false;
        bool noticeAtShutdown = false;
        // Checked inside the shutdown signal, so the markers are seen as they stand when the
        // hand-over confirms the quit.
        store->confirmedShutdown().connect([&] {
            markedAtShutdown = fs::exists(updatesRoot / "resume-runtime");
            noticeAtShutdown = fs::exists(notice);
        });
        store->setAppUpdate(AppUpdateState::ready(release, home / "staged" / "Stagora.app"));
        ASSERT_TRUE(run(store->installAppUpdate()));
        EXPECT_EQ(store->appUpdate(), AppUpdateState::installing(release)) << describe(store->appUpdate());
        EXPECT_EQ(shutdowns, 1);
        // Both the resume marker and the restart notice exist only if the runtime was running at
        // hand-over.
        EXPECT_EQ(markedAtShutdown, running);
        EXPECT_EQ(noticeAtShutdown, running);
        EXPECT_TRUE(fs::exists(updatesRoot / AppUpdateInstallation::scriptName));
        // Reset because the next iteration's store connects the same counter again.
        shutdowns = 0;
    }

    // In any other state than ready nothing happens.
    auto store = makeStore();
    store->setAppUpdate(AppUpdateState::available(release, 0));
    ASSERT_TRUE(run(store->installAppUpdate()));
    EXPECT_EQ(store->appUpdate(), AppUpdateState::available(release, 0));
}

TEST_F(AppStoreUpdateIntegrationTest, AScriptThatCannotStartFailsAsNotWritable) {
    const fs::path notice = paths.bridgeIntegrationRoot() / "runtime-restart-notice.json";
    // A folder that cannot be removed where the script would be written.
    fs::create_directories(updatesRoot / AppUpdateInstallation::scriptName);
    TestFolder::write(updatesRoot / AppUpdateInstallation::scriptName / "held", "x");
    auto store = makeStore();
    runRunning(store);
    store->setAppUpdate(AppUpdateState::ready(release, home / "staged" / "Stagora.app"));
    ASSERT_TRUE(run(store->installAppUpdate()));
    // The hand-over fails as notWritable with the release, and no restart notice is written.
    EXPECT_EQ(store->appUpdate(), AppUpdateState::failed(errorText(AppUpdateError::Case::notWritable), release));
    EXPECT_FALSE(fs::exists(notice));
    // The marker stays for the next launch; nothing was stopped or quit.
    EXPECT_TRUE(fs::exists(updatesRoot / "resume-runtime"));
    EXPECT_EQ(shutdowns, 0);
    EXPECT_TRUE(std::none_of(runtime->calls.begin(), runtime->calls.end(),
                             [](const std::string& call) { return call.starts_with("stop:"); }));
}

TEST_F(AppStoreUpdateIntegrationTest, ARefusedShutdownFailsAndTryAgainLaunchesNoSecondScript) {
    const fs::path notice = paths.bridgeIntegrationRoot() / "runtime-restart-notice.json";
    const fs::path staged = home / "staged" / "Stagora.app";
    fs::create_directories(staged);
    // As the preparation leaves it.
    fs::create_directories(updatesRoot);
    auto store = makeStore();
    runRunning(store);
    // The runtime does not go down.
    runtime->stopResult = RuntimeState::running(4242);
    store->setAppUpdate(AppUpdateState::ready(release, staged));
    ASSERT_TRUE(run(store->installAppUpdate()));
    ASSERT_TRUE(store->errorMessage()) << describe(store->appUpdate());
    // The failed state carries the same text as the store's error message.
    EXPECT_EQ(store->appUpdate(), AppUpdateState::failed(*store->errorMessage(), release));
    EXPECT_FALSE(fs::exists(notice));
    EXPECT_EQ(shutdowns, 0);
    const fs::path script = updatesRoot / AppUpdateInstallation::scriptName;
    ASSERT_TRUE(fs::exists(script));
    // The test removes the script, so its absence later shows the retry wrote no second one.
    fs::remove(script);

    // Try again: the waiting script keeps its staged copy; only the termination runs again.
    runtime->stopResult.reset();
    const auto requestsBefore = server->requests().size();
    // The retry reuses the waiting script's hand-over: no feed or archive request, no new script,
    // the staged copy kept. It only stops the runtime a second time and quits.
    store->updateApp(release);
    ASSERT_TRUE(runMainUntil([&] { return shutdowns > 0 || store->appUpdate().kind() == Kind::failed; }))
        << describe(store->appUpdate());
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(store->appUpdate(), AppUpdateState::installing(release));
    EXPECT_FALSE(fs::exists(script));
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_EQ(server->requests().size(), requestsBefore);
    EXPECT_EQ(std::count_if(runtime->calls.begin(), runtime->calls.end(),
                            [](const std::string& call) { return call.starts_with("stop:"); }),
              2);
}

TEST_F(AppStoreUpdateIntegrationTest, TheFirstLaunchOfTheNewVersionFinishesTheUpdate) {
    const fs::path notice = paths.bridgeIntegrationRoot() / "runtime-restart-notice.json";
    // The installed bundle now has the version just updated to.
    installApp("1.2.3");
    for (bool runningAlready : {false, true}) {
        SCOPED_TRACE(runningAlready ? "runtime running" : "runtime stopped");
        fs::remove_all(updatesRoot);
        // Leftovers of a finished update: a staged folder, the resume marker and the restart
        // notice from 1.0.0 to 1.2.3.
        fs::create_directories(updatesRoot / "staged-LEFTOVER.noindex");
        TestFolder::write(updatesRoot / "resume-runtime", "1");
        fs::create_directories(paths.bridgeIntegrationRoot());
        RuntimeRestartNotice::write(paths.bridgeIntegrationRoot(), "1.0.0", "1.2.3", std::chrono::system_clock::now());
        ASSERT_TRUE(fs::exists(notice));
        runtime->calls.clear();
        runtime->current = RuntimeState::stopped();
        server->clearRequests();
        // The newer version offers nothing newer.
        serveRelease(release);

        auto store = makeStore();
        if (runningAlready) runRunning(store);
        // The first launch of this version publishes a notice and writes a launched marker for
        // 1.2.3.
        store->confirmAppUpdateLaunch();
        EXPECT_EQ(store->notice(), std::optional<std::string>("Stagora was updated to version 1.2.3."));
        EXPECT_TRUE(fs::exists(updatesRoot / "launched-1.2.3"));
        // Once per version.
        store->setNotice(std::nullopt);
        // With the marker present, a second confirmation publishes nothing.
        store->confirmAppUpdateLaunch();
        EXPECT_FALSE(store->notice());

        // Finishing the launch consumes the resume marker, the leftover staged folder and the
        // notice. It starts the runtime only when it is not already running, and turns the update
        // schedule on.
        ASSERT_TRUE(run(store->finishAppUpdateLaunch()));
        EXPECT_FALSE(fs::exists(updatesRoot / "resume-runtime"));
        EXPECT_FALSE(fs::exists(updatesRoot / "staged-LEFTOVER.noindex"));
        EXPECT_FALSE(fs::exists(notice));
        EXPECT_EQ(std::count(runtime->calls.begin(), runtime->calls.end(), "start"), runningAlready ? 0 : 1);
        EXPECT_EQ(store->runtimeState(), RuntimeState::running(4242));
        EXPECT_TRUE(store->isAppUpdateScheduled());
        // The first scheduled check, after the shortened delay: a quiet check of the feed.
        ASSERT_TRUE(runMainUntil([&] { return store->appUpdate().kind() == Kind::upToDate; }))
            << describe(store->appUpdate());
        EXPECT_FALSE(server->requests().empty());
        // Quitting stops the schedule until the next launch.
        ASSERT_TRUE(run([&]() -> MainTask<void> {
            MainTask<bool> preparing = store->prepareForApplicationTermination();
            co_await preparing;
        }()));
        // Termination turns the schedule off until the next launch.
        EXPECT_FALSE(store->isAppUpdateScheduled());
    }
}

TEST_F(AppStoreUpdateIntegrationTest, AStoreReleasedMidPreparationLeavesQuietly) {
    // A stall of 1.5 seconds keeps the download unfinished when the store is released.
    stallArchive(std::chrono::milliseconds(1500));
    auto store = makeStore();
    store->updateApp(release);
    ASSERT_TRUE(downloadStarted(*store));
    // Dropping the last reference ends the store mid-download. The changed() handler holds only a
    // weak pointer, so nothing keeps it alive.
    store.reset();
    turnMain(std::chrono::milliseconds(300));
    // After the stall passes, nothing hands over or confirms a shutdown for the released store.
    EXPECT_EQ(shutdowns, 0);
}

}  // namespace
