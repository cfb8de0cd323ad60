/*
 * Tests the rows that AppStore::installedModules builds: their order, status text, removal state
 * and install offer, plus the localized file-size and runtime-state labels those texts use. The
 * fixture switches the language to English and builds a store from StoreFixture. Each test then
 * creates folders under the fixture paths and feeds setReaperSetupReport, setComponentResults and
 * setOptionalModuleStatuses before calling installedModules. Its bool argument says whether REAPER
 * is running, and the tests show that true turns removal of installed REAPER-side rows into
 * blocked. The language is static state that every expected text depends on, so it is saved and
 * restored around each test.
 */
#include <gtest/gtest.h>

#include "AppStoreTestSupport.h"
#include "Models/InstalledModule.h"
#include "Support/AppLanguage.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;

namespace {

using ID = InstalledModule::ID;
using Removal = InstalledModule::Removal;

// Shared setup for the row tests; savedLanguage is captured when the object is built, before SetUp
// overrides it.
struct InstalledModulesTest : ::testing::Test {
    AppLanguage savedLanguage = AppLanguage::current();
    StoreFixture fixture;
    std::shared_ptr<AppStore> store;

    void SetUp() override {
        AppLanguage::setCurrent(AppLanguage::en);
        store = fixture.makeStore();
    }
    // Drops the store first, then restores the language captured at construction so a test that
    // switched to Russian does not leak into the next one.
    void TearDown() override {
        store.reset();
        AppLanguage::setCurrent(savedLanguage);
    }

    // A module counts as present on disk when this folder exists, e.g. install(vision) alone makes
    // the vision row removable in the REAPER test.
    fs::path moduleFolder(OptionalModuleID id) { return fixture.paths.components() / "Optional" / std::string(rawValue(id)); }
    // Creates only an empty folder with its parents; create_directories does not fail when the
    // folder already exists, so repeated installs are harmless.
    void install(OptionalModuleID id) { fs::create_directories(moduleFolder(id)); }
    // Linear search by id; a missing row records a non-fatal failure and returns a default row so
    // the test goes on and fails on the field checks.
    InstalledModule row(const std::vector<InstalledModule>& rows, ID id) {
        for (const auto& candidate : rows) {
            if (candidate.id == id) return candidate;
        }
        ADD_FAILURE() << "no such row";
        return {};
    }
    // The version defaults to none; when given, it shows up in the plug-in status, as "1.4.0" does
    // in "installed · 1.4.0".
    static ComponentInstallationResult component(BundledComponent which, ComponentInstallationState state,
                                                 std::optional<std::string> version = std::nullopt) {
        ComponentInstallationResult result;
        result.component = which;
        result.state = std::move(state);
        result.version = std::move(version);
        return result;
    }
    // Fills only the id and the state, leaving all five optional fields empty.
    static ModuleInstallationStatus status(OptionalModuleID id, ModuleInstallationState state) {
        return ModuleInstallationStatus{id, state, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    }
};

// English text that removal.text() is expected to carry on a blocked row.
const std::string reaperBlockText = "Quit REAPER to remove it.";

}  // namespace

// With nothing on disk only the two plug-ins offer Install; every row is notInstalled; the
// integration row is expected first.
TEST_F(InstalledModulesTest, AnEmptyInstallationListsSevenRowsInOrderWithNothingToRemove) {
    auto rows = store->installedModules(false);
    std::vector<ID> expected{ID::reaperIntegration(), ID::cuesPlugin(), ID::looperPlugin(),
                             ID::optional(OptionalModuleID::lyricsSync), ID::optional(OptionalModuleID::lyricsSyncRu),
                             ID::optional(OptionalModuleID::lyricsSyncEn), ID::optional(OptionalModuleID::vision)};
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        EXPECT_EQ(rows[index].id, expected[index]) << index;
        EXPECT_EQ(rows[index].removal, Removal::notInstalled()) << index;
        EXPECT_FALSE(rows[index].isInstalled) << index;
        // The plug-ins offer Install while nothing says their package cannot be had.
        const bool plugIn = rows[index].id == ID::cuesPlugin() || rows[index].id == ID::looperPlugin();
        EXPECT_EQ(rows[index].canInstall, plugIn) << index;
    }
    // The integration row lists three locations under the REAPER resource folder: the script
    // folder and two ini files.
    const auto& integration = rows[0];
    EXPECT_EQ(integration.status, "not installed");
    EXPECT_EQ(integration.locations,
              (std::vector<fs::path>{fixture.paths.reaperResource() / "Scripts/Stagora",
                                     fixture.paths.reaperResource() / "reaper-kb.ini",
                                     fixture.paths.reaperResource() / "reaper-menu.ini"}));
    EXPECT_EQ(rows[1].locations, (std::vector<fs::path>{fixture.paths.vst3() / "Stagora Cues.vst3"}));
    EXPECT_EQ(rows[1].title, "Stagora Cues VST3");
    EXPECT_EQ(rows[3].title, "Automatic lyrics sync");
    EXPECT_EQ(rows[3].summary, summary(OptionalModuleID::lyricsSync));
    EXPECT_EQ(rows[3].locations, (std::vector<fs::path>{moduleFolder(OptionalModuleID::lyricsSync)}));
    EXPECT_EQ(rows[6].systemImage, "hand.raised");

    // The legacy pack joins as the eighth row only while its folder exists.
    fs::create_directories(fixture.paths.components() / "Full" / "current");
    // The legacy row stays available even with running true, so only REAPER-side rows are blocked.
    rows = store->installedModules(true);
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows.back().id, ID::legacyFullPack());
    EXPECT_EQ(rows.back().status, "not in use");
    EXPECT_TRUE(rows.back().isInstalled);
    EXPECT_EQ(rows.back().removal.kind(), Removal::Kind::available);
}

// Only installed rows tied to REAPER are blocked while it runs; the looper, which is only
// available, stays notInstalled either way.
TEST_F(InstalledModulesTest, RunningReaperBlocksOnlyInstalledReaperAndPluginRows) {
    ReaperSetupReport report;
    report.action = ReaperSetupState::ready();
    report.commandID = "_RS1234";
    store->setReaperSetupReport(report);
    store->setComponentResults({component(BundledComponent::luaConnector, ComponentInstallationState::installed()),
                                component(BundledComponent::cuesPlugin, ComponentInstallationState::alreadyInstalled(), "1.4.0"),
                                component(BundledComponent::looperPlugin, ComponentInstallationState::available())});
    install(OptionalModuleID::vision);
    // Only the Full folder is created, without current, and row() must still find the legacy pack
    // below or it records a failure.
    fs::create_directories(fixture.paths.components() / "Full");

    // The same store state is checked with REAPER stopped and running, so only the running flag
    // differs between passes.
    for (bool running : {false, true}) {
        SCOPED_TRACE(running);
        auto rows = store->installedModules(running);
        auto integration = row(rows, ID::reaperIntegration());
        EXPECT_EQ(integration.status, "Action and script installed");
        EXPECT_EQ(integration.removal.kind(), running ? Removal::Kind::blocked : Removal::Kind::available);
        if (running) {
            EXPECT_EQ(integration.removal.text(), reaperBlockText);
        }
        auto cues = row(rows, ID::cuesPlugin());
        EXPECT_EQ(cues.status, "installed · 1.4.0");
        EXPECT_EQ(cues.removal.kind(), running ? Removal::Kind::blocked : Removal::Kind::available);
        EXPECT_EQ(row(rows, ID::looperPlugin()).removal, Removal::notInstalled());
        EXPECT_EQ(row(rows, ID::optional(OptionalModuleID::vision)).removal.kind(), Removal::Kind::available);
        EXPECT_EQ(row(rows, ID::legacyFullPack()).removal.kind(), Removal::Kind::available);
    }
    // The block text is built when installedModules is called, so switching the language changes
    // it without resetting the store.
    AppLanguage::setCurrent(AppLanguage::ru);
    EXPECT_EQ(row(store->installedModules(true), ID::cuesPlugin()).removal.text(), "Закройте REAPER, чтобы удалить.");
}

// The cases show that isInstalled follows the script or a command ID. The action state alone
// counts for nothing: a missing action with "_RS1" still counts as installed.
TEST_F(InstalledModulesTest, IntegrationStatusFollowsTheScriptAndTheAction) {
    struct Case {
        const char* name;
        bool script;
        std::optional<ReaperSetupState> action;
        std::optional<std::string> command;
        const char* status;
        bool installed;
    };
    const std::vector<Case> cases{
        {"nothing", false, std::nullopt, std::nullopt, "not installed", false},
        {"report without command", false, ReaperSetupState::missing(), std::nullopt, "not installed", false},
        {"script only", true, ReaperSetupState::missing(), std::nullopt, "script installed, Action not registered", true},
        {"command without script", false, ReaperSetupState::missing(), "_RS1", "Action without script", true},
        {"ready", true, ReaperSetupState::ready(), "_RS1", "Action and script installed", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        store->setComponentResults(
            test.script ? std::vector{component(BundledComponent::luaConnector, ComponentInstallationState::installed())}
                        : std::vector{component(BundledComponent::luaConnector, ComponentInstallationState::available())});
        // Left empty when a case has no action, so the earlier case's report is cleared rather
        // than kept.
        std::optional<ReaperSetupReport> report;
        if (test.action) {
            report.emplace();
            report->action = *test.action;
            report->commandID = test.command;
        }
        store->setReaperSetupReport(report);
        // front() relies on the integration row always coming first, as the empty-installation
        // test asserts.
        auto integration = store->installedModules(false).front();
        EXPECT_EQ(integration.status, test.status);
        EXPECT_EQ(integration.isInstalled, test.installed);
        EXPECT_EQ(integration.removal.kind(), test.installed ? Removal::Kind::available : Removal::Kind::notInstalled);
    }
}

TEST_F(InstalledModulesTest, ModuleAndPluginStatusTextsCarrySizes) {
    // Arguments fill the download size and installed size slots; the update and remaining optional
    // fields stay empty.
    auto sized = [](OptionalModuleID id, ModuleInstallationState state, std::optional<std::int64_t> download,
                    std::optional<std::int64_t> installed) {
        return ModuleInstallationStatus{id, state, std::nullopt, download, installed, std::nullopt, std::nullopt};
    };
    install(OptionalModuleID::lyricsSync);
    install(OptionalModuleID::vision);
    store->setOptionalModuleStatuses({
        sized(OptionalModuleID::lyricsSync, ModuleInstallationState::ready, std::nullopt, 1'500'000'000),
        sized(OptionalModuleID::lyricsSyncRu, ModuleInstallationState::missing, std::nullopt, std::nullopt),
        sized(OptionalModuleID::vision, ModuleInstallationState::failed, std::nullopt, 42'000'000),
        sized(OptionalModuleID::cuesVst3, ModuleInstallationState::available, 12'345'678, std::nullopt),
        sized(OptionalModuleID::looperVst3, ModuleInstallationState::ready, 9'000, std::nullopt),
    });
    // Sizes read as the desktop formats them, with a no-break space before the unit.
    auto rows = store->installedModules(false);
    // 1'500'000'000 bytes shows as 1.5 GB, using decimal units.
    EXPECT_EQ(row(rows, ID::optional(OptionalModuleID::lyricsSync)).status, "installed · 1.5\u00a0GB");
    // A missing state reads as not published yet, while lyricsSyncEn, with no status and no
    // folder, reads plainly as not installed.
    EXPECT_EQ(row(rows, ID::optional(OptionalModuleID::lyricsSyncRu)).status, "package not published yet");
    EXPECT_EQ(row(rows, ID::optional(OptionalModuleID::lyricsSyncEn)).status, "not installed");
    // A folder that the manager does not know as ready needs verification, its size kept.
    EXPECT_EQ(row(rows, ID::optional(OptionalModuleID::vision)).status, "needs verification · 42.0\u00a0MB");
    EXPECT_EQ(row(rows, ID::cuesPlugin()).status, "not installed · download 12.3\u00a0MB");
    // The looper's ready state and 9'000-byte download do not reach its text, since no installed
    // plug-in backs it.
    EXPECT_EQ(row(rows, ID::looperPlugin()).status, "not installed");

    // An update offer changes only the wording before the dot; the installed size is kept.
    auto withUpdate = sized(OptionalModuleID::lyricsSync, ModuleInstallationState::ready, std::nullopt, 1'500'000'000);
    withUpdate.update = ModuleUpdateOffer{"2.0", 10, 20};
    store->setOptionalModuleStatuses({withUpdate});
    EXPECT_EQ(row(store->installedModules(false), ID::optional(OptionalModuleID::lyricsSync)).status,
              "installed, update available · 1.5\u00a0GB");

    // With no statuses the vision folder still exists, so it still needs verification but loses
    // its size.
    store->setOptionalModuleStatuses({});
    EXPECT_EQ(row(store->installedModules(false), ID::optional(OptionalModuleID::vision)).status, "needs verification");
    AppLanguage::setCurrent(AppLanguage::ru);
    store->setOptionalModuleStatuses(
        {sized(OptionalModuleID::cuesVst3, ModuleInstallationState::available, 12'345'678, std::nullopt)});
    // Russian uses a comma as the decimal separator: 12'345'678 bytes gives 12,3.
    EXPECT_EQ(row(store->installedModules(false), ID::cuesPlugin()).status, "не установлен · загрузка 12,3\u00a0МБ");
}

// Sizes follow the window's language, not the system's locale.
TEST(FileSizeTextTest, SizesReadInTheWindowsLanguage) {
    // A plain TEST has no fixture, so it saves and restores the language itself.
    AppLanguage saved = AppLanguage::current();
    struct Case {
        std::int64_t bytes;
        const char* ru;
        const char* en;
    };
    // Negative sizes read as zero, a single byte takes the singular form, and units step by 1000.
    // 999'960 bytes would be 999.96 kB, which would print as 1000.0 kB; the table expects 1.0 MB
    // instead.
    const std::vector<Case> cases{
        {-5, "0\u00a0байт", "0\u00a0bytes"},
        {0, "0\u00a0байт", "0\u00a0bytes"},
        {1, "1\u00a0байт", "1\u00a0byte"},
        {3, "3\u00a0байта", "3\u00a0bytes"},
        {12, "12\u00a0байт", "12\u00a0bytes"},
        {999, "999\u00a0байт", "999\u00a0bytes"},
        {1'000, "1,0\u00a0кБ", "1.0\u00a0kB"},
        {999'960, "1,0\u00a0МБ", "1.0\u00a0MB"},
        {48'000'000, "48,0\u00a0МБ", "48.0\u00a0MB"},
        {1'500'000'000, "1,5\u00a0ГБ", "1.5\u00a0GB"},
        {2'000'000'000'000, "2,0\u00a0ТБ", "2.0\u00a0TB"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.bytes);
        AppLanguage::setCurrent(AppLanguage::ru);
        EXPECT_EQ(formattedFileSize(test.bytes), test.ru);
        AppLanguage::setCurrent(AppLanguage::en);
        EXPECT_EQ(formattedFileSize(test.bytes), test.en);
    }
    AppLanguage::setCurrent(saved);
}

// Only the Russian model is installed, yet the core's text names both language models; a model's
// own text is just the base sentence.
TEST_F(InstalledModulesTest, RemovingTheLyricsCoreNamesBothLanguageModels) {
    install(OptionalModuleID::lyricsSync);
    install(OptionalModuleID::lyricsSyncRu);
    auto rows = store->installedModules(false);
    const std::string core = row(rows, ID::optional(OptionalModuleID::lyricsSync)).removal.text();
    const std::string base =
        "The module and all its versions will be moved to the Trash. Its running process will be stopped; other "
        "features keep working.";
    EXPECT_EQ(core, base + " This also removes: Russian for automatic lyrics sync, English for automatic lyrics sync.");
    EXPECT_EQ(row(rows, ID::optional(OptionalModuleID::lyricsSyncRu)).removal.text(), base);
}

// The cases show that Install is offered only when the module's state is available or failed, the
// core is known and ready, and the module folder does not exist.
TEST_F(InstalledModulesTest, InstallIsOfferedForPublishedModulesWhoseRequirementsAreReady) {
    using S = ModuleInstallationState;
    struct Case {
        const char* name;
        std::optional<S> module;
        std::optional<S> core;
        bool installed;
        bool canInstall;
    };
    const std::vector<Case> cases{
        {"available, core ready", S::available, S::ready, false, true},
        {"failed, core ready", S::failed, S::ready, false, true},
        {"available, core not ready", S::available, S::available, false, false},
        {"available, core unknown", S::available, std::nullopt, false, false},
        {"downloading", S::downloading, S::ready, false, false},
        {"missing", S::missing, S::ready, false, false},
        {"no status", std::nullopt, S::ready, false, false},
        {"already installed", S::available, S::ready, true, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Clears the folder each pass so an earlier case's install cannot leak into the next.
        fs::remove_all(moduleFolder(OptionalModuleID::lyricsSyncEn));
        if (test.installed) install(OptionalModuleID::lyricsSyncEn);
        std::vector<ModuleInstallationStatus> statuses;
        // With no core entry the core counts as unknown, which the cases show blocks Install.
        if (test.core) statuses.push_back(status(OptionalModuleID::lyricsSync, *test.core));
        if (test.module) statuses.push_back(status(OptionalModuleID::lyricsSyncEn, *test.module));
        store->setOptionalModuleStatuses(statuses);
        EXPECT_EQ(row(store->installedModules(false), ID::optional(OptionalModuleID::lyricsSyncEn)).canInstall,
                  test.canInstall);
    }
}

// A running state adds its PID, while a failed state shows only a generic label and leaves its
// message out.
TEST(RuntimeStateLabelTest, LabelsInBothLanguagesLeaveTheFailureOut) {
    AppLanguage saved = AppLanguage::current();
    struct Case {
        RuntimeState state;
        const char* ru;
        const char* en;
    };
    const std::vector<Case> cases{
        {RuntimeState::stopped(), "остановлен", "stopped"},
        {RuntimeState::starting(), "запускается", "starting"},
        {RuntimeState::running(812), "работает · PID 812", "running · PID 812"},
        {RuntimeState::stopping(), "останавливается", "stopping"},
        {RuntimeState::failed("port taken"), "ошибка", "error"},
    };
    for (const auto& test : cases) {
        AppLanguage::setCurrent(AppLanguage::ru);
        EXPECT_EQ(displayLabel(test.state), test.ru);
        AppLanguage::setCurrent(AppLanguage::en);
        EXPECT_EQ(displayLabel(test.state), test.en);
    }
    AppLanguage::setCurrent(saved);
}
