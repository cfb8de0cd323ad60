#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "../../testing/MachineLock.h"
#include "AppStoreTestSupport.h"
#include "LoopbackHttpServer.h"
#include "Modules/ModuleFixtures.h"
#include "Modules/OptionalModuleError.h"
#include "ProcessTestSupport.h"
#include "Support/AppLanguage.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;

namespace {

// Copies the process-wide language in its member initializer, which runs before the constructor
// body switches it, and restores that copy in the destructor. A test can therefore change the
// language, even mid-test, without leaking it into later tests.
struct LanguageScope {
    AppLanguage saved = AppLanguage::current();
    explicit LanguageScope(AppLanguage language) { AppLanguage::setCurrent(language); }
    ~LanguageScope() { AppLanguage::setCurrent(saved); }
};

// ASSERT_TRUE inside a void helper returns only from the helper. After a timeout the calling test
// goes on with the failure already recorded.
template <class T>
void finish(const MainTask<T>& task) {
    ASSERT_TRUE(runMainUntil([&] { return task.done(); }));
}

}  // namespace

// Construction alone writes nothing. Neither the data folder nor the preferences file exists
// afterwards, so folder creation waits for bootstrap and preference writes wait for an explicit
// change.
TEST(AppStoreTest, AFreshStoreStartsInTheWizardOnHomeWithTheDefaultFolderAndTouchesNothing) {
    StoreFixture fixture;
    auto store = fixture.makeStore();
    EXPECT_FALSE(store->firstRunComplete());
    EXPECT_EQ(store->selection(), AppSection::home);
    EXPECT_EQ(store->reaperResourceURL(), fixture.paths.reaperResource());
    EXPECT_EQ(store->clientVersion(), "0.1.0");
    EXPECT_EQ(store->runtimeState(), RuntimeState::stopped());
    EXPECT_FALSE(store->isBusy());
    EXPECT_FALSE(std::filesystem::exists(fixture.paths.applicationSupport()));
    EXPECT_FALSE(std::filesystem::exists(fixture.preferences->file()));
}

TEST(AppStoreTest, SavedPreferencesReachTheStore) {
    StoreFixture fixture;
    fixture.preferences->setBoolean(AppStore::firstRunCompletedKey, true);
    // The saved path carries a "./" segment and a trailing slash. The store is expected to hand it
    // back as the plain normalized folder.
    fixture.preferences->setString(AppStore::reaperResourceDirectoryKey, (fixture.home / "My REAPER/./").string());
    auto store = fixture.makeStore();
    EXPECT_TRUE(store->firstRunComplete());
    EXPECT_EQ(store->reaperResourceURL(), fixture.home / "My REAPER");
}

TEST(AppStoreTest, GarbagePreferencesAreAbsentValues) {
    StoreFixture fixture;
    std::filesystem::create_directories(fixture.preferences->file().parent_path());
    // The file is written by hand with a value that is not a boolean and a path that is relative.
    // Both keys must then read as unset: first run stays incomplete and the folder falls back to
    // the default.
    TestFolder::write(fixture.preferences->file(),
                      "[Preferences]\nStagora.FirstRunCompleted.v1=perhaps\nStagora.REAPERResourceDirectory.v1=relative/x\n");
    // A fresh PreferenceStore is made over the hand-written file before the store is built from
    // the fixture.
    fixture.preferences = std::make_shared<PreferenceStore>(fixture.preferences->file());
    auto store = fixture.makeStore();
    EXPECT_FALSE(store->firstRunComplete());
    EXPECT_EQ(store->reaperResourceURL(), fixture.paths.reaperResource());
}

TEST(AppStoreTest, CompleteFirstRunIsSavedAndSelectsHome) {
    StoreFixture fixture;
    auto store = fixture.makeStore();
    // The selection is moved away from home first, so the test shows that completeFirstRun puts it
    // back.
    store->setSelection(AppSection::settings);
    store->completeFirstRun();
    EXPECT_TRUE(store->firstRunComplete());
    EXPECT_EQ(store->selection(), AppSection::home);
    // A separate PreferenceStore rereads the same file, proving the flag reached disk and not only
    // memory.
    PreferenceStore reread(fixture.preferences->file());
    EXPECT_EQ(reread.boolean(AppStore::firstRunCompletedKey), true);
}

TEST(AppStoreTest, BootstrapCreatesThePrivateFoldersOnceAndPublishesTheRuntimeState) {
    StoreFixture fixture;
    // An unusual process number makes it plain that the published state is whatever the runtime
    // reports.
    fixture.runtime->current = RuntimeState::running(99);
    auto store = fixture.makeStore();
    int changes = 0;
    store->changed().connect([&] { ++changes; });
    auto first = store->bootstrap();
    EXPECT_TRUE(store->isBusy());
    finish(first);
    EXPECT_FALSE(store->isBusy());
    EXPECT_EQ(store->runtimeState(), RuntimeState::running(99));
    for (auto folder : {fixture.paths.applicationSupport(), fixture.paths.logs(), fixture.paths.components()}) {
        struct stat status {};
        ASSERT_EQ(::stat(folder.c_str(), &status), 0) << folder;
        // Only the permission bits are compared; owner-only access is expected for every private
        // folder.
        EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_GT(changes, 0);
    // The recorded calls are cleared so the second bootstrap is judged alone. It is expected to
    // ask the runtime nothing once the folders exist.
    fixture.runtime->calls.clear();
    auto second = store->bootstrap();
    finish(second);
    EXPECT_TRUE(fixture.runtime->calls.empty());
}

TEST(AppStoreTest, AnUnwritableDataFolderFailsSilentlyAndALaterBootstrapTriesAgain) {
    StoreFixture fixture;
    // A file where the data folder's parent should be: creation fails whoever runs the test.
    std::filesystem::create_directories(fixture.home / "blocked");
    TestFolder::write(fixture.home / "blocked" / "file", "x");
    // The data folder lies under a regular file, so create_directories fails whatever the user's
    // permissions.
    ApplicationPaths blocked{fixture.home / "blocked" / "file" / "data", fixture.home / "cache",
                             fixture.home / "config" / "REAPER", fixture.home / "home"};
    AppStore::Environment environment;
    environment.preferences = fixture.preferences;
    environment.paths = blocked;
    environment.runtime = fixture.runtime;
    auto store = AppStore::make(std::move(environment));
    auto first = store->bootstrap();
    finish(first);
    EXPECT_FALSE(store->isBusy());
    // The failure is silent (no error message), and the runtime is not queried when the folders
    // could not be made.
    EXPECT_EQ(store->errorMessage(), std::nullopt);
    EXPECT_TRUE(fixture.runtime->calls.empty());
    std::filesystem::remove(fixture.home / "blocked" / "file");
    auto second = store->bootstrap();
    finish(second);
    EXPECT_TRUE(std::filesystem::is_directory(blocked.applicationSupport()));
    // With the blocking file gone, the retry creates the folders and asks the runtime for its
    // state exactly once. A failed bootstrap therefore does not count as done.
    EXPECT_EQ(fixture.runtime->calls, (std::vector<std::string>{"state"}));
}

TEST(AppStoreTest, StartRuntimePublishesTheStateAndIgnoresAPressWhileBusy) {
    StoreFixture fixture;
    Latch held;
    // The latch keeps the scripted start suspended, so the store stays busy while the second press
    // arrives.
    fixture.runtime->holdStart = &held;
    auto store = fixture.makeStore();
    auto first = store->startRuntime();
    EXPECT_TRUE(store->isBusy());
    auto second = store->startRuntime();
    // The second press returns an already finished task and never reaches the runtime, as the
    // single "start" in the calls shows.
    EXPECT_TRUE(second.done());
    held.open();
    finish(first);
    EXPECT_EQ(store->runtimeState(), RuntimeState::running(4242));
    EXPECT_FALSE(store->isBusy());
    EXPECT_EQ(fixture.runtime->calls, (std::vector<std::string>{"start"}));
}

TEST(AppStoreTest, AFailedOrOvertakenStartShowsItsTextInTheCurrentLanguage) {
    LanguageScope english(AppLanguage::en);
    StoreFixture fixture;
    fixture.runtime->failStart = true;
    auto store = fixture.makeStore();
    auto failed = store->startRuntime();
    finish(failed);
    EXPECT_EQ(store->runtimeState(), RuntimeState::failed("did not come up"));
    // The runtime's own failure text is shown with a prefix in the current language.
    EXPECT_EQ(store->errorMessage(), "the runtime did not come up");

    fixture.runtime->failStart = false;
    Latch held;
    fixture.runtime->holdStart = &held;
    auto overtaken = store->startRuntime();
    // Waiting until the runtime has recorded "start" ensures the stop arrives while the start is
    // still held, not before it began.
    ASSERT_TRUE(runMainUntil([&] { return fixture.runtime->calls.back() == "start"; }));
    auto stop = store->runtimeControlStore().stop();
    held.open();
    finish(overtaken);
    finish(stop);
    EXPECT_EQ(store->errorMessage(), "The operation was cancelled.");
    AppLanguage::setCurrent(AppLanguage::ru);
    // describe reads the language at call time, so the same cancellation now yields the Russian
    // text.
    EXPECT_EQ(AppStore::describe(std::make_exception_ptr(CancellationError())), "Операция отменена.");
}

TEST(AppStoreTest, TransferRunsOnlyWhenTheRuntimeIsStoppedOrFailedAndSaysWhatHappened) {
    LanguageScope english(AppLanguage::en);
    StoreFixture fixture;
    auto store = fixture.makeStore();
    std::filesystem::create_directories(fixture.paths.applicationSupport());
    auto empty = fixture.home / "empty";
    std::filesystem::create_directories(empty);

    // In each transitional or running state the transfer is refused outright: no report and no
    // notice.
    for (auto state : {RuntimeState::starting(), RuntimeState::running(5), RuntimeState::stopping()}) {
        store->setRuntimeState(state);
        auto refused = store->transferFolder(empty);
        finish(refused);
        EXPECT_EQ(store->transferReport(), std::nullopt);
        EXPECT_EQ(store->notice(), std::nullopt);
    }

    store->setRuntimeState(RuntimeState::failed("x"));
    // A failed runtime counts like a stopped one. An empty folder still produces a report, with a
    // notice that it holds no data.
    auto noData = store->transferFolder(empty);
    finish(noData);
    ASSERT_TRUE(store->transferReport().has_value());
    EXPECT_EQ(store->notice(), "This folder has no Stagora data. Choose a checkout or a Stagora data folder.");

    auto source = fixture.home / "other-data";
    std::filesystem::create_directories(source);
    TestFolder::write(source / "settings.json", R"({"version":1})");
    // The same document exists in both source and data folder, so the Russian notice counts one
    // document already present and keeps the existing copy.
    TestFolder::write(fixture.paths.applicationSupport() / "settings.json", R"({"version":1})");
    store->setRuntimeState(RuntimeState::stopped());
    AppLanguage::setCurrent(AppLanguage::ru);
    auto existing = store->transferFolder(source);
    finish(existing);
    EXPECT_EQ(store->notice(),
              "Перенос завершён: 1 документ уже был в папке данных. Существующие данные не перезаписаны.");
    EXPECT_FALSE(store->isBusy());
}

TEST(AppStoreTest, TerminationStopsTheRuntimeAndRefusesWhenTheStopIsNotConfirmed) {
    LanguageScope english(AppLanguage::en);
    StoreFixture fixture;
    auto store = fixture.makeStore();
    auto started = store->startRuntime();
    finish(started);
    auto quit = store->prepareForApplicationTermination();
    finish(quit);
    EXPECT_TRUE(quit.result());
    EXPECT_EQ(store->runtimeState(), RuntimeState::stopped());
    EXPECT_TRUE(store->isTerminating());

    // A runtime that is still up after the stop (a restart raced it) keeps the application open.
    struct Stubborn final : RuntimeControlling {
        RuntimeState after = RuntimeState::stopped();
        MainTask<RuntimeState> state() override { co_return after; }
        MainTask<RuntimeState> start() override { co_return after; }
        MainTask<RuntimeState> stop(std::string) override { co_return RuntimeState::stopped(); }
    };
    // A runtime still running gives a generic message. A failed state's own text becomes the
    // message unchanged.
    for (auto [after, text] : std::vector<std::pair<RuntimeState, std::string>>{
             {RuntimeState::running(12), "Couldn’t confirm that Stagora shut down completely."},
             {RuntimeState::failed("Runtime shutdown could not be confirmed for: runtime."),
              "Runtime shutdown could not be confirmed for: runtime."}}) {
        auto stubborn = std::make_shared<Stubborn>();
        stubborn->after = after;
        AppStore::Environment environment;
        environment.preferences = fixture.preferences;
        environment.paths = fixture.paths;
        environment.runtime = stubborn;
        auto other = AppStore::make(std::move(environment));
        auto refused = other->prepareForApplicationTermination();
        finish(refused);
        // A refused termination returns false, leaves the store able to continue and publishes the
        // queried state.
        EXPECT_FALSE(refused.result());
        EXPECT_EQ(other->errorMessage(), text);
        EXPECT_FALSE(other->isTerminating());
        EXPECT_EQ(other->runtimeState(), after);
    }
}

TEST(AppStoreTest, NoNewStartWhileTerminating) {
    StoreFixture fixture;
    Latch held;
    // Holding the stop keeps the termination in progress while start is pressed.
    fixture.runtime->holdStop = &held;
    auto store = fixture.makeStore();
    auto quit = store->prepareForApplicationTermination();
    auto start = store->startRuntime();
    EXPECT_TRUE(start.done());
    held.open();
    finish(quit);
    // The start during termination left no call. The termination stops with the "explicit_stop"
    // reason, then confirms with a state query.
    EXPECT_EQ(fixture.runtime->calls, (std::vector<std::string>{"stop:explicit_stop", "state"}));
}

TEST(AppStoreFixedPortTest, StartAndTerminationAgainstTheStandInRuntime) {
    // The runtime's ports are fixed: tests of several programs or checkouts take turns.
    MachineLock lock("runtime-ports");
    StoreFixture fixture;
    // Passing false leaves the environment's runtime unset, so the store runs its own supervisor
    // instead of the scripted one.
    auto store = fixture.makeStore(false);
    auto bootstrapped = store->bootstrap();
    finish(bootstrapped);
    auto started = store->startRuntime();
    ASSERT_TRUE(runMainUntil([&] { return started.done(); }, patience));
    ASSERT_EQ(store->runtimeState().kind(), RuntimeState::Kind::running) << store->errorMessage().value_or("");
    const pid_t server = store->runtimeState().processID();
    // Signal 0 only checks that the process exists; after termination the same check must fail.
    EXPECT_EQ(::kill(server, 0), 0);
    auto quit = store->prepareForApplicationTermination();
    ASSERT_TRUE(runMainUntil([&] { return quit.done(); }, patience));
    EXPECT_TRUE(quit.result());
    EXPECT_EQ(store->runtimeState(), RuntimeState::stopped());
    EXPECT_NE(::kill(server, 0), 0);
}

TEST(AppStoreLinkServiceIntegrationTest, TheBundleNamesTheDownloadLinkServiceOrModuleLinksAreUnavailable) {
    // The handler runs on the server's thread. The request count is atomic and the target is
    // guarded by a mutex for the test thread's reads.
    std::atomic<int> requests = 0;
    std::string target;
    std::mutex targetMutex;
    const OptionalModulePackage package = stagora::testing::package(OptionalModuleID::vision, "1.0.0");
    LoopbackHttpServer server([&](const LoopbackRequest& request) -> std::optional<std::string> {
        ++requests;
        {
            std::lock_guard lock(targetMutex);
            target = request.target;
        }
        // The answer's byteSize equals the package's download size, so the link matches the
        // package it was asked for.
        const std::string body = R"({"success":true,"data":{"url":"https://cdn.example.com/pkg.zip","expiresAt":)"
                                 R"("2030-01-02T10:00:00Z","byteSize":)" +
                                 std::to_string(package.downloadBytes) + "}}";
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    });
    const std::string served = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/";
    struct Case {
        const char* name;
        std::optional<std::string> entry;  // the Info.plist lines for the key; none: the key is absent
        bool reachesService;
    };
    // Only the loopback URL is expected to reach the service. A non-loopback http address and a
    // value of the wrong plist type both count as no service.
    const std::vector<Case> cases{
        {"absent", std::nullopt, false},
        {"loopback service", "<key>StagoraDownloadLinkServiceURL</key><string>" + served + "</string>", true},
        {"refused address", "<key>StagoraDownloadLinkServiceURL</key><string>http://links.example.com/</string>", false},
        {"not a text", "<key>StagoraDownloadLinkServiceURL</key><integer>8080</integer>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture fixture;
        const auto bundle = fixture.home / "Stagora.app";
        std::filesystem::create_directories(bundle / "Contents");
        TestFolder::write(bundle / "Contents/Info.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>CFBundleShortVersionString</key><string>2.3.4</string>" +
                              c.entry.value_or("") + "</dict></plist>\n");
        AppStore::Environment environment;
        environment.bundle = ApplicationBundle(bundle);
        environment.preferences = fixture.preferences;
        environment.paths = fixture.paths;
        environment.runtime = fixture.runtime;
        auto store = AppStore::make(std::move(environment));
        // The client version comes from the bundle's short version string, not the development
        // default.
        EXPECT_EQ(store->clientVersion(), "2.3.4");
        // Reset per case, so a zero count below proves that this case sent nothing.
        requests = 0;
        const auto provider = store->moduleLinks();
        if (c.reachesService) {
            ModuleDownloadLink link = store->coreLoop().runUntilComplete(provider(package));
            EXPECT_EQ(link.url, "https://cdn.example.com/pkg.zip");
            EXPECT_EQ(requests.load(), 1);
            std::lock_guard lock(targetMutex);
            // The provider appends its endpoint path to the configured base, which ends in
            // "/api/".
            EXPECT_EQ(target, "/api/v1/modules/link");
        } else {
            try {
                store->coreLoop().runUntilComplete(provider(package));
                ADD_FAILURE() << "a link without a service";
            } catch (const OptionalModuleError& error) {
                // Without a usable service the provider throws `unavailable` and makes no request
                // at all.
                EXPECT_EQ(error.value(), OptionalModuleError::Case::unavailable);
            }
            EXPECT_EQ(requests.load(), 0);
        }
    }
}
