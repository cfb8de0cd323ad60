/*
 * Tests the store's installation flow against fixture folders: bootstrap and refresh publishing
 * component results and the REAPER set-up report, choosing a resource folder, a set-up onto a
 * chosen toolbar, how set-up failures reach the error message, and a language change. Each test
 * builds a StoreFixture, writes REAPER files, makes a store, starts a main-loop task and waits on
 * it with finish before checking the store.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "AppStoreTestSupport.h"
#include "ReaperFolderSupport.h"
#include "Reaper/ReaperSetupFileError.h"
#include "Support/AppLanguage.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;

namespace {

// Runs the main loop until the task is done, then reads its result; ASSERT_TRUE here returns only
// from this helper when the wait fails.
template <class T>
void finish(const MainTask<T>& task) {
    ASSERT_TRUE(runMainUntil([&] { return task.done(); }));
    task.result();
}

// Sets a language for one test and puts the previous one back on exit.
struct LanguageScope {
    AppLanguage saved = AppLanguage::current();
    explicit LanguageScope(AppLanguage language) { AppLanguage::setCurrent(language); }
    ~LanguageScope() { AppLanguage::setCurrent(saved); }
};

// Throws when the store published no result for the component, so the test fails instead of
// reading nothing.
const ComponentInstallationResult& resultFor(const AppStore& store, BundledComponent component) {
    for (const auto& result : store.componentResults()) {
        if (result.component == component) return result;
    }
    throw std::runtime_error("no result for the component");
}

}  // namespace

TEST(AppStoreInstallationTest, BootstrapAndRefreshPublishTheComponentsAndTheSetupOfTheChosenFolder) {
    StoreFixture fixture;
    writeReaperFiles(fixture.paths.reaperResource());
    auto store = fixture.makeStore();
    EXPECT_TRUE(store->componentResults().empty());
    EXPECT_FALSE(store->reaperSetupReport());

    auto bootstrapping = store->bootstrap();
    finish(bootstrapping);
    // The bootstrap's own first look lists the four components at once; the refresh beside it
    // adds the REAPER report.
    ASSERT_EQ(store->componentResults().size(), 4u);
    // The report comes from the refresh running beside the bootstrap, so it is awaited separately
    // from the bootstrap task.
    ASSERT_TRUE(runMainUntil([&] { return store->reaperSetupReport().has_value(); }));
    EXPECT_EQ(store->reaperSetupReport()->resourceDirectory, fixture.paths.reaperResource());
    EXPECT_EQ(store->reaperSetupReport()->action, ReaperSetupState::missing());
    EXPECT_EQ(resultFor(*store, BundledComponent::luaConnector).state, ComponentInstallationState::available());
    // Without a downloaded module the plug-ins have no source.
    EXPECT_EQ(resultFor(*store, BundledComponent::cuesPlugin).state.kind(),
              ComponentInstallationState::Case::unavailable);
    EXPECT_FALSE(store->isBusy());
    EXPECT_FALSE(store->errorMessage());

    // A script installed behind the store's back shows after the next refresh.
    put(fixture.paths.stagoraScripts() / "Stagora.lua",
                      TestFolder::read(store->bundledComponents().luaConnector()));
    // The refresh re-reads the scripts folder, so the copied script now counts as already
    // installed.
    auto refreshing = store->refreshInstallation();
    finish(refreshing);
    EXPECT_EQ(resultFor(*store, BundledComponent::luaConnector).state,
              ComponentInstallationState::alreadyInstalled());
    EXPECT_FALSE(store->isBusy());
}

TEST(AppStoreInstallationTest, ASelectedFolderIsSavedStandardisedAndDescribedUnlessTheStoreIsBusy) {
    StoreFixture fixture;
    const fs::path chosen = fixture.home / "Portable REAPER";
    writeReaperFiles(chosen);
    put(chosen / "Scripts/Stagora/Stagora.lua", "-- an older bridge\n");
    auto store = fixture.makeStore();

    // A path with "..", "." and a trailing slash is expected to come back standardised as the
    // chosen folder.
    auto selecting = store->selectReaperResource(fixture.home / "elsewhere/../Portable REAPER/./");
    finish(selecting);
    EXPECT_EQ(store->reaperResourceURL(), chosen);
    EXPECT_EQ(PreferenceStore(fixture.preferences->file()).string(AppStore::reaperResourceDirectoryKey),
              chosen.string());
    ASSERT_TRUE(store->reaperSetupReport());
    EXPECT_EQ(store->reaperSetupReport()->resourceDirectory, chosen);
    const auto& bridge = resultFor(*store, BundledComponent::luaConnector);
    ASSERT_TRUE(bridge.destination);
    EXPECT_EQ(*bridge.destination, chosen / "Scripts/Stagora/Stagora.lua");
    // The saved folder is the next store's folder too.
    EXPECT_EQ(fixture.makeStore()->reaperResourceURL(), chosen);

    // While another action runs, a choice changes and saves nothing.
    Latch hold;
    // The latch keeps startRuntime busy until hold.open(), giving a window in which other actions
    // must be refused.
    fixture.runtime->holdStart = &hold;
    auto starting = store->startRuntime();
    ASSERT_TRUE(store->isBusy());
    // Refused while busy: the task is done at once and neither the folder nor the preference
    // changes.
    auto ignored = store->selectReaperResource(fixture.home / "Other");
    EXPECT_TRUE(ignored.done());
    EXPECT_EQ(store->reaperResourceURL(), chosen);
    EXPECT_EQ(PreferenceStore(fixture.preferences->file()).string(AppStore::reaperResourceDirectoryKey),
              chosen.string());
    auto setUp = store->installComponents();
    EXPECT_TRUE(setUp.done());
    // A refused set-up writes nothing into the folder.
    EXPECT_FALSE(fs::exists(chosen / "reaper-menu.ini"));
    // Lets the start finish so no task outlives the fixture.
    hold.open();
    finish(starting);
}

TEST(AppStoreInstallationTest, SetUpInstallsTheBridgeAndPutsTheButtonOnTheChosenToolbar) {
    StoreFixture fixture;
    writeReaperFiles(fixture.paths.reaperResource());
    auto store = fixture.makeStore();
    // A set-up that succeeds must clear this older error, checked below.
    store->setErrorMessage("an older error");
    store->setReaperToolbarChoice(ReaperToolbar::floating(3));

    bool sawBusy = false;
    // Records whether any change notification during the set-up saw the store busy.
    store->changed().connect([&] { sawBusy = sawBusy || store->isBusy(); });
    auto installing = store->installComponents();
    finish(installing);
    EXPECT_TRUE(sawBusy);
    EXPECT_FALSE(store->isBusy());
    EXPECT_FALSE(store->errorMessage());
    EXPECT_EQ(store->notice(), localized("Проверьте статусы Action, кнопки, Web Interface и обнаружения VST3. Для "
                                         "ручных шагов используйте инструкции ниже.",
                                         "Check the status of the Action, the toolbar button, the Web Interface and "
                                         "VST3 detection. For manual steps, use the instructions below."));
    EXPECT_EQ(resultFor(*store, BundledComponent::luaConnector).state, ComponentInstallationState::installed());
    EXPECT_EQ(TestFolder::read(fixture.paths.stagoraScripts() / "Stagora.lua"),
              TestFolder::read(store->bundledComponents().luaConnector()));
    ASSERT_TRUE(store->reaperSetupReport());
    EXPECT_EQ(store->reaperSetupReport()->action, ReaperSetupState::ready());
    // The button is on floating toolbar 3 only, as chosen before the set-up.
    EXPECT_EQ(store->reaperSetupReport()->toolbarLocations, std::vector<ReaperToolbar>{ReaperToolbar::floating(3)});
}

TEST(AppStoreInstallationTest, SetUpFailuresReachTheAlertAComponentsBeforeTheActions) {
    const std::string unsafe = ReaperSetupFileError::unsafePath().message();
    {
        SCOPED_TRACE("the bridge cannot be installed, so the Action fails too");
        StoreFixture fixture;
        writeReaperFiles(fixture.paths.reaperResource());
        // The script's folder leads out of the resource folder: nothing may be written through it.
        fs::create_directories(fixture.paths.reaperResource() / "Scripts");
        fs::create_directories(fixture.home / "elsewhere");
        // The scripts folder is a link to a folder outside the resource folder, so installing the
        // bridge must fail.
        fs::create_symlink(fixture.home / "elsewhere", fixture.paths.stagoraScripts());
        auto store = fixture.makeStore();
        auto installing = store->installComponents();
        finish(installing);
        const auto& bridge = resultFor(*store, BundledComponent::luaConnector);
        ASSERT_EQ(bridge.state.kind(), ComponentInstallationState::Case::failed);
        ASSERT_EQ(store->reaperSetupReport()->action.kind(), ReaperSetupState::Case::failed);
        EXPECT_EQ(store->errorMessage(), bridge.state.text());
        EXPECT_TRUE(store->notice());
        // Nothing reached the link's target.
        EXPECT_TRUE(TestFolder::names(fixture.home / "elsewhere").empty());
    }
    {
        SCOPED_TRACE("only the Action fails");
        StoreFixture fixture;
        writeReaperFiles(fixture.paths.reaperResource());
        // A key file one byte over the configuration limit makes only the Action step fail while
        // the bridge still installs.
        put(fixture.paths.reaperResource() / "reaper-kb.ini",
                          std::string(ReaperSetupService::configurationLimit + 1, ';'));
        auto store = fixture.makeStore();
        auto installing = store->installComponents();
        finish(installing);
        ASSERT_EQ(store->reaperSetupReport()->action.kind(), ReaperSetupState::Case::failed);
        // With only the Action failing, the alert carries the Action's text.
        EXPECT_EQ(store->errorMessage(), store->reaperSetupReport()->action.text());
        EXPECT_TRUE(store->notice());
        EXPECT_FALSE(store->isBusy());
    }
    {
        SCOPED_TRACE("REAPER runs: the older bridge stays, deferred, no alert");
        StoreFixture fixture;
        // With REAPER running, replacing the bridge is deferred rather than failed, so no alert is
        // raised.
        fixture.reaperRunning = true;
        writeReaperFiles(fixture.paths.reaperResource());
        put(fixture.paths.stagoraScripts() / "Stagora.lua", "-- an older bridge\n");
        auto store = fixture.makeStore();
        auto installing = store->installComponents();
        finish(installing);
        EXPECT_EQ(resultFor(*store, BundledComponent::luaConnector).state.kind(),
                  ComponentInstallationState::Case::deferred);
        EXPECT_FALSE(store->errorMessage());
        EXPECT_TRUE(store->notice());
        // The older bridge keeps its bytes.
        EXPECT_EQ(TestFolder::read(fixture.paths.stagoraScripts() / "Stagora.lua"), "-- an older bridge\n");
        EXPECT_NE(store->reaperSetupReport()->action.kind(), ReaperSetupState::Case::failed);
    }
}

TEST(AppStoreInstallationTest, ALanguageChangeRebuildsTheInstallationTexts) {
    LanguageScope language(AppLanguage(AppLanguage::en));
    StoreFixture fixture;
    writeReaperFiles(fixture.paths.reaperResource());
    auto store = fixture.makeStore();
    // Switching the language makes the store rebuild its installation texts; the report then
    // reappears and all four component results are present.
    auto choosing = store->interfacePreferences().chooseLanguage(AppLanguage(AppLanguage::ru));
    finish(choosing);
    ASSERT_TRUE(runMainUntil([&] { return store->reaperSetupReport().has_value(); }));
    EXPECT_EQ(store->componentResults().size(), 4u);
}
