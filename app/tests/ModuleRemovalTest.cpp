/*
 * Tests module removal through AppStore::removeModule, with the language set to English so that
 * notices compare as exact text. Each integration test has two branches. When trashTestHome yields
 * a home, the test removes modules through a HomeStore over that home. Otherwise it lays out files
 * in a fresh TestFolder, hands that folder to runCurrentTestWithHome and expects 0, then checks
 * that the files were moved to home/xdg-data/Trash. The two plain tests script the optional-module
 * manager: a removal must uninstall before it refreshes, and a request is dropped while another
 * task runs.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "AppStoreTestSupport.h"
#include "TrashTestCopy.h"
#include "Support/AppLanguage.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;

namespace {

using ID = InstalledModule::ID;

// The store over a given home, laid out like StoreFixture's.
struct HomeStore {
    // Declared before paths, so the constructor sets home before paths' default initializer reads
    // it.
    fs::path home;
    ApplicationPaths paths{home / "data", home / "cache", home / "config" / "REAPER", home / "home"};
    // Passed into the environment and kept here so a test can hold its start with holdStart.
    std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>();
    // The REAPER check answers from this flag: the process table is shared with the other test
    // programs, which start programs named reaper of their own.
    std::shared_ptr<std::atomic<bool>> reaperRunning = std::make_shared<std::atomic<bool>>(false);
    // Built in the constructor body, after every field above has been initialized.
    std::shared_ptr<AppStore> store;

    // The caller's environment keeps anything it already set, such as optionalModules or
    // refreshOptionalModules. This constructor overwrites only the REAPER check, preferences,
    // paths and runtime. The preferences file sits under home/config/Stagora, beside the REAPER
    // folder that paths points at.
    explicit HomeStore(fs::path folder, AppStore::Environment environment = {}) : home(std::move(folder)) {
        // The lambda captures the shared flag by value, so it stays valid even if the store
        // outlives this fixture.
        environment.reaperRunning = [running = reaperRunning] { return running->load(); };
        environment.preferences = std::make_shared<PreferenceStore>(home / "config" / "Stagora" / "preferences.ini");
        environment.paths = paths;
        environment.runtime = runtime;
        store = AppStore::make(std::move(environment));
    }
    // Runs the removal task on the main loop until it is done. Every removal, successful or
    // refused, is expected to leave the store no longer busy.
    void remove(ID id) {
        MainTask<void> removing = store->removeModule(id);
        ASSERT_TRUE(runMainUntil([&] { return removing.done(); }));
        EXPECT_FALSE(store->isBusy());
    }
};

// Creates any missing parent folders, so a test can place a file deep inside a bundle with one
// call.
void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    TestFolder::write(file, text);
}

// Saves the language at construction and restores it in TearDown, so the English-only expectations
// leave no trace on later tests.
struct ModuleRemovalIntegrationTest : ::testing::Test {
    AppLanguage savedLanguage = AppLanguage::current();
    void SetUp() override { AppLanguage::setCurrent(AppLanguage::en); }
    void TearDown() override { AppLanguage::setCurrent(savedLanguage); }
};

}  // namespace

TEST_F(ModuleRemovalIntegrationTest, PluginsAndTheLegacyPackGoToTheTrashWithTheirNotices) {
    // The removal branch. It moves both plug-in bundles and the legacy pack, checking the notice
    // after each one and that no error was set.
    if (auto home = trashTestHome()) {
        HomeStore fixture(*home);
        fixture.remove(ID::cuesPlugin());
        EXPECT_EQ(fixture.store->notice(), "Stagora Cues.vst3 was moved to the Trash. Re-scan plug-ins in REAPER.");
        EXPECT_EQ(fixture.store->errorMessage(), std::nullopt);
        fixture.remove(ID::looperPlugin());
        EXPECT_EQ(fixture.store->notice(), "Stagora Looper.vst3 was moved to the Trash. Re-scan plug-ins in REAPER.");
        fixture.remove(ID::legacyFullPack());
        EXPECT_EQ(fixture.store->notice(), "The legacy Full pack was moved to the Trash.");
        EXPECT_EQ(fixture.store->errorMessage(), std::nullopt);
        // The list follows: no legacy row any more, the plug-ins read as not installed.
        EXPECT_EQ(fixture.store->installedModules(false).size(), 7u);
        trashTestFinished(*home);
        return;
    }
    // The layout branch. Its HomeStore is used only for the paths, to place files before the
    // removal branch runs over the same home.
    TestFolder home;
    HomeStore layout(home.path());
    put(layout.paths.vst3() / "Stagora Cues.vst3/Contents/x86_64-linux/Stagora Cues.so", "cues");
    put(layout.paths.vst3() / "Stagora Looper.vst3/Contents/x86_64-linux/Stagora Looper.so", "looper");
    // The Cyrillic file name checks that a non-ASCII name survives the move to the Trash intact.
    put(layout.paths.components() / "Full/current/старый пакет.txt", "legacy");
    ASSERT_EQ(runCurrentTestWithHome(home.path()), 0);
    // The trash sits in home/xdg-data/Trash, with the moved entries under files and their records
    // under info.
    const fs::path trash = home / "xdg-data/Trash";
    EXPECT_FALSE(fs::exists(layout.paths.vst3() / "Stagora Cues.vst3"));
    EXPECT_EQ(TestFolder::read(trash / "files/Stagora Cues.vst3/Contents/x86_64-linux/Stagora Cues.so"), "cues");
    EXPECT_EQ(TestFolder::read(trash / "files/Stagora Looper.vst3/Contents/x86_64-linux/Stagora Looper.so"), "looper");
    EXPECT_EQ(TestFolder::read(trash / "files/Full/current/старый пакет.txt"), "legacy");
    // Each top-level entry moved away needs a matching .trashinfo file with the standard header
    // and a Path= key. Only the top-level name is checked, not the file inside it.
    for (const char* name : {"Stagora Cues.vst3", "Stagora Looper.vst3", "Full"}) {
        const std::string info = TestFolder::read(trash / "info" / (std::string(name) + ".trashinfo"));
        EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << name;
        EXPECT_NE(info.find("Path="), std::string::npos) << name;
    }
    EXPECT_FALSE(fs::exists(layout.paths.components() / "Full"));
}

TEST_F(ModuleRemovalIntegrationTest, TheIntegrationRemovalNamesItsBackup) {
    // The removal branch checks the notice, then the REAPER report that the following refresh
    // publishes.
    if (auto home = trashTestHome()) {
        HomeStore fixture(*home);
        fixture.remove(ID::reaperIntegration());
        ASSERT_EQ(fixture.store->errorMessage(), std::nullopt);
        const std::string lead = "The Stagora Action, toolbar button and script were removed from REAPER.";
        const auto& notice = fixture.store->notice();
        ASSERT_TRUE(notice);
        // The notice is compared only up to the end of the backup folder path. Whatever follows
        // that path is allowed to vary.
        const std::string tail = " REAPER settings backup: " + fixture.paths.backups().string();
        EXPECT_EQ(notice->substr(0, lead.size() + tail.size()), lead + tail);
        // The refresh that follows republishes the REAPER report.
        ASSERT_TRUE(fixture.store->reaperSetupReport());
        EXPECT_EQ(fixture.store->reaperSetupReport()->commandID, std::nullopt);
        trashTestFinished(*home);
        return;
    }
    TestFolder home;
    HomeStore layout(home.path());
    put(layout.paths.stagoraScripts() / "Stagora.lua", "-- bridge\n");
    // One plain key binding plus an SCR line for the Stagora script. After the removal only the
    // KEY line may remain, so other bindings in the file are kept.
    put(layout.paths.reaperResource() / "reaper-kb.ini",
        "KEY 1 65 40001 0\nSCR 4 0 RSab12 \"Custom: Stagora.lua\" \"Stagora/Stagora.lua\"\n");
    ASSERT_EQ(runCurrentTestWithHome(home.path()), 0);
    EXPECT_EQ(TestFolder::read(home / "xdg-data/Trash/files/Stagora/Stagora.lua"), "-- bridge\n");
    EXPECT_TRUE(fs::exists(home / "xdg-data/Trash/info/Stagora.trashinfo"));
    EXPECT_EQ(TestFolder::read(layout.paths.reaperResource() / "reaper-kb.ini"), "KEY 1 65 40001 0\n");
}

TEST_F(ModuleRemovalIntegrationTest, RefusalsLeaveEverythingInPlace) {
    // Two refusals in turn. Neither may set a notice.
    if (auto home = trashTestHome()) {
        HomeStore fixture(*home);
        // A linked legacy folder could lead the removal elsewhere.
        fixture.remove(ID::legacyFullPack());
        ASSERT_TRUE(fixture.store->errorMessage());
        EXPECT_NE(fixture.store->errorMessage()->find("Permission denied"), std::string::npos)
            << *fixture.store->errorMessage();
        EXPECT_EQ(fixture.store->notice(), std::nullopt);
        // REAPER started after the list was built: the service's own check refuses.
        fixture.reaperRunning->store(true);
        fixture.remove(ID::cuesPlugin());
        EXPECT_TRUE(fixture.store->errorMessage());
        EXPECT_EQ(fixture.store->notice(), std::nullopt);
        trashTestFinished(*home);
        return;
    }
    // The layout branch. The legacy Full folder is a symbolic link to a folder outside the
    // components tree, and that folder holds a file that must survive.
    TestFolder home;
    HomeStore layout(home.path());
    put(home / "elsewhere/keep.txt", "mine");
    fs::create_directories(layout.paths.components());
    fs::create_directory_symlink(home / "elsewhere", layout.paths.components() / "Full");
    put(layout.paths.vst3() / "Stagora Cues.vst3/Contents/x", "cues");
    ASSERT_EQ(runCurrentTestWithHome(home.path()), 0);
    EXPECT_TRUE(fs::is_symlink(layout.paths.components() / "Full"));
    EXPECT_EQ(TestFolder::read(home / "elsewhere/keep.txt"), "mine");
    EXPECT_EQ(TestFolder::read(layout.paths.vst3() / "Stagora Cues.vst3/Contents/x"), "cues");
    // A refusal must not create the Trash's files folder at all, not even an empty one.
    EXPECT_FALSE(fs::exists(home / "xdg-data/Trash/files"));
}

// calls records the order of scripted operations. rawValue turns each ID into the text after
// "uninstall:", for example vision and lyrics-sync.
TEST(ModuleRemovalTest, AModuleRemovalAsksTheRuntimeToRefreshOnlyAfterSuccess) {
    AppLanguage saved = AppLanguage::current();
    AppLanguage::setCurrent(AppLanguage::en);
    TestFolder home;
    std::vector<std::string> calls;
    bool failUninstall = false;
    AppStore::Environment environment;
    environment.optionalModules.uninstall = [&](OptionalModuleID id) -> MainTask<void> {
        calls.push_back("uninstall:" + std::string(rawValue(id)));
        // Throwing from inside the coroutine is how this test makes the uninstall fail. The store
        // turns the exception text into its error message.
        if (failUninstall) throw std::runtime_error("another module operation is running");
        co_return;
    };
    environment.refreshOptionalModules = [&]() -> MainTask<void> {
        calls.push_back("refresh");
        co_return;
    };
    HomeStore fixture(home.path(), std::move(environment));

    fixture.remove(ID::optional(OptionalModuleID::vision));
    EXPECT_EQ(calls, (std::vector<std::string>{"uninstall:vision", "refresh"}));
    EXPECT_EQ(fixture.store->notice(), "Gesture module removed. Files moved to the Trash.");

    calls.clear();
    failUninstall = true;
    fixture.remove(ID::optional(OptionalModuleID::lyricsSync));
    // No refresh follows a failed uninstall. The earlier notice is kept rather than cleared, as
    // the next check shows.
    EXPECT_EQ(calls, (std::vector<std::string>{"uninstall:lyrics-sync"}));
    EXPECT_EQ(fixture.store->errorMessage(), "another module operation is running");
    EXPECT_EQ(fixture.store->notice(), "Gesture module removed. Files moved to the Trash.");

    // Busy or installing: the request is dropped without a trace.
    calls.clear();
    // Clears the error first, so that the nullopt check at the end shows the dropped requests set
    // nothing.
    fixture.store->setErrorMessage(std::nullopt);
    // With a module installing, removeModule returns a task that is already done and does not mark
    // the store busy.
    fixture.store->setInstallingModule(OptionalModuleID::lyricsSyncRu);
    MainTask<void> dropped = fixture.store->removeModule(ID::optional(OptionalModuleID::vision));
    EXPECT_TRUE(dropped.done());
    EXPECT_FALSE(fixture.store->isBusy());
    fixture.store->setInstallingModule(std::nullopt);
    Latch hold;
    fixture.runtime->holdStart = &hold;
    // The start stays held by the latch, which keeps the store busy while the second removal is
    // asked for.
    MainTask<void> starting = fixture.store->startRuntime();
    ASSERT_TRUE(fixture.store->isBusy());
    MainTask<void> whileBusy = fixture.store->removeModule(ID::optional(OptionalModuleID::vision));
    EXPECT_TRUE(whileBusy.done());
    hold.open();
    // Once the start finishes, calls must still be empty: neither dropped request reached the
    // module manager.
    ASSERT_TRUE(runMainUntil([&] { return starting.done(); }));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(fixture.store->errorMessage(), std::nullopt);
    AppLanguage::setCurrent(saved);
}

// The environment here has no optionalModules operations, so an optional removal ends in an error
// message instead of a notice.
TEST(ModuleRemovalTest, WithoutTheModuleManagerAModuleRemovalSaysSo) {
    AppLanguage saved = AppLanguage::current();
    AppLanguage::setCurrent(AppLanguage::en);
    TestFolder home;
    HomeStore fixture(home.path());
    fixture.remove(ID::optional(OptionalModuleID::vision));
    EXPECT_EQ(fixture.store->errorMessage(), "Removing modules isn’t available yet.");
    AppLanguage::setCurrent(saved);
}
