/*
 * Drives ReaperSetupService against a throwaway home that holds REAPER's resource folder, the
 * application's data folder and ~/.vst3. inspect reports the states of the action, toolbar, web
 * interface and plugin discovery. configure turns the needed edits of reaper-kb.ini,
 * reaper-menu.ini and REAPER.ini into one backup followed by the writes, and removeIntegration and
 * the plugin removals undo them through a remove callback the caller gives. Every service gets a
 * callback that answers whether REAPER is running, and several tests count its calls to make
 * REAPER appear at a chosen step. Messages are compared in English, which is set before each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>

#include "ForkedChild.h"
#include "Models/ApplicationPaths.h"
#include "Reaper/ReaperIntegrationRemovalError.h"
#include "Reaper/ReaperSetupConfig.h"
#include "Reaper/ReaperSetupFiles.h"
#include "Reaper/ReaperSetupService.h"
#include "Support/AppLanguage.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;

namespace {

// The control-surface line that configure adds to REAPER.ini and that inspect accepts as a set-up
// web interface.
const std::string webSurface = "HTTP 0 8080 '' 'index.html' 0 ''";

// Builds the reaper-kb.ini line that registers Stagora.lua under the given command ID, ending in
// LF; configure keeps a file's own CRLF instead, as shown further down.
std::string action(const std::string& id) { return "SCR 4 0 " + id + " \"Custom: Stagora.lua\" \"Stagora/Stagora.lua\"\n"; }

// A home with REAPER's resource folder, the application's data folder and ~/.vst3.
struct Home {
    TestFolder folder;
    // The data, cache and REAPER config folders sit inside the test folder, which also serves as
    // home; the resource folder is whatever reaperResource derives from them.
    ApplicationPaths paths{folder / "data/Stagora", folder / "cache/Stagora", folder / "config/REAPER", folder.path()};
    fs::path resource = paths.reaperResource();

    Home() { fs::create_directories(resource); }
    // Parent folders are made first so nested names like Scripts/Stagora/Stagora.lua work, and
    // files default to mode 0600.
    void put(const std::string& name, const std::string& text, mode_t mode = 0600) const {
        fs::create_directories((resource / name).parent_path());
        TestFolder::write(resource / name, text, mode);
    }
    std::string get(const std::string& name) const { return TestFolder::read(resource / name); }
    void installScript() const { put("Scripts/Stagora/Stagora.lua", "-- bridge\n"); }
    // An empty bundle folder with a Contents subfolder is enough for the service to count the Cues
    // plugin as installed.
    void installCues() const { fs::create_directories(paths.vst3() / "Stagora Cues.vst3/Contents"); }
    std::vector<std::string> backups() const {
        // The backups folder only appears with the first backup, so its absence means there are
        // none.
        if (!fs::exists(paths.backups())) return {};
        return TestFolder::names(paths.backups());
    }
    // Defaults to REAPER not running; nullopt means no custom resource folder, so paths decides
    // where it is.
    ReaperSetupService service(std::function<bool()> running = [] { return false; }) const {
        return ReaperSetupService(paths, std::nullopt, std::move(running));
    }
};

// Failures show up as a failed state carrying the error's message, so expectations build the same
// text.
ReaperSetupState failedWith(ReaperSetupFileError error) { return ReaperSetupState::failed(error.message()); }

class ReaperSetupServiceTest : public ::testing::Test {
protected:
    void SetUp() override { AppLanguage::setCurrent(AppLanguage::en); }
    // Each test ends with the language set back to Russian.
    void TearDown() override { AppLanguage::setCurrent(AppLanguage::ru); }
};

}  // namespace

// In a fresh resource folder the action, toolbar and plugin discovery are missing, and the web
// interface needs manual setup because REAPER hasn't run here yet.
TEST_F(ReaperSetupServiceTest, InspectsAnUnusedFolder) {
    Home home;
    auto report = home.service().inspect();
    EXPECT_EQ(report.resourceDirectory, home.resource);
    EXPECT_EQ(report.action, ReaperSetupState::missing());
    EXPECT_EQ(report.toolbar, ReaperSetupState::missing());
    EXPECT_EQ(report.webInterface, ReaperSetupState::manual(ReaperSetupService::notRunInstruction()));
    EXPECT_TRUE(report.webInterface.text().starts_with("REAPER hasn’t run with this resource folder yet."));
    EXPECT_EQ(report.pluginDiscovery, ReaperSetupState::missing());
    EXPECT_EQ(report.commandID, std::nullopt);
    EXPECT_EQ(report.backupDirectory, std::nullopt);
    EXPECT_TRUE(report.toolbarLocations.empty());
}

TEST_F(ReaperSetupServiceTest, InspectsASetUpFolder) {
    Home home;
    home.installScript();
    home.installCues();
    // The SCR line carries command ID RSab12, and the KEY line before it must not stop the ID from
    // being found.
    home.put("reaper-kb.ini", "KEY 1 65 40001 0\n" + action("RSab12"));
    // The floating toolbar comes first in the file and has the custom title "Show", while the main
    // toolbar's title repeats its own name.
    home.put("reaper-menu.ini",
             "[Floating toolbar 2]\nitem_0=_RSab12 Stagora\ntitle=Show\n[Main toolbar]\nitem_0=_RSab12 Stagora\ntitle=Main toolbar\n");
    home.put("REAPER.ini", "[reaper]\ncsurf_cnt=1\ncsurf_0=" + webSurface + "\n");
    home.put("reaper-vstplugins64.ini", "[vstcache]\nStagora_Cues.vst3=00A1,1234567{ABCDEF},Stagora Cues (Stagora)\n");
    // A custom resource folder given with "." and ".." is kept standardized.
    ReaperSetupService service(home.paths, home.resource / "../REAPER/.", [] { return false; });
    // Given as resource/../REAPER/., the folder resolves to the same path as the default one.
    EXPECT_EQ(service.resourceDirectory(), home.resource);
    auto report = service.inspect();
    EXPECT_EQ(report.action, ReaperSetupState::ready());
    EXPECT_EQ(report.toolbar, ReaperSetupState::ready());
    EXPECT_EQ(report.webInterface, ReaperSetupState::ready());
    EXPECT_EQ(report.pluginDiscovery, ReaperSetupState::ready());
    EXPECT_EQ(report.commandID, "RSab12");
    // Locations come back with the main toolbar first even though the file lists floating toolbar
    // 2 first, and only the floating toolbar's title appears in toolbarTitles.
    EXPECT_EQ(report.toolbarLocations, (std::vector<ReaperToolbar>{ReaperToolbar::main(), ReaperToolbar::floating(2)}));
    EXPECT_EQ(report.toolbarTitles, (std::map<ReaperToolbar, std::string>{{ReaperToolbar::floating(2), "Show"}}));

    // An empty script is no installed Action, while the button still counts.
    home.put("Scripts/Stagora/Stagora.lua", "");
    // The same service is asked again and sees the emptied script, so inspect reads the files on
    // each call.
    report = service.inspect();
    EXPECT_EQ(report.action, ReaperSetupState::missing());
    EXPECT_EQ(report.toolbar, ReaperSetupState::ready());
}

TEST_F(ReaperSetupServiceTest, FindsREAPERiniInAnyLetterCase) {
    Home home;
    home.put("reaper.ini", "[reaper]\ncsurf_cnt=1\ncsurf_0=" + webSurface + "\n");
    // Only the lower-case name exists, so it is found and its web surface counts.
    EXPECT_EQ(home.service().reaperINI(), home.resource / "reaper.ini");
    EXPECT_EQ(home.service().inspect().webInterface, ReaperSetupState::ready());
    home.put("REAPER.ini", "[reaper]\n");
    // With both names present REAPER.ini wins, and its missing surface line turns the web
    // interface back to missing, which shows which file was read.
    EXPECT_EQ(home.service().reaperINI(), home.resource / "REAPER.ini");
    EXPECT_EQ(home.service().inspect().webInterface, ReaperSetupState::missing());
}

// The symlinked key file fails only the action, with unsafePath. Without a command ID the toolbar
// falls back to manual setup, and the other two states come from their own files.
TEST_F(ReaperSetupServiceTest, LinkedKeyboardFileFailsTheActionOnly) {
    Home home;
    home.installCues();
    TestFolder::write(home.folder / "elsewhere.ini", action("RSab12"));
    fs::create_symlink(home.folder / "elsewhere.ini", home.resource / "reaper-kb.ini");
    home.put("REAPER.ini", "[reaper]\n");
    auto report = home.service().inspect();
    EXPECT_EQ(report.action, failedWith(ReaperSetupFileError::unsafePath()));
    EXPECT_EQ(report.toolbar, ReaperSetupState::manual(ReaperSetupConfig::toolbarInstruction()));
    EXPECT_EQ(report.commandID, std::nullopt);
    EXPECT_EQ(report.webInterface, ReaperSetupState::missing());
    EXPECT_EQ(report.pluginDiscovery, ReaperSetupState::manual(ReaperSetupService::rescanInstruction()));
}

TEST_F(ReaperSetupServiceTest, PluginDiscoveryTable) {
    // Each case says whether the Cues bundle exists, what each plugin list holds, and whether
    // discovery should be ready.
    struct Case {
        std::string name;
        bool bundle;
        std::optional<std::string> list64, list32;
        bool ready;
    };
    const std::string line = "stagora_cues.vst3=00A1,1234{X},Stagora Cues (Stagora)\n";
    // Taken together, the rows show these rules. Keys match without regard to letter case, with a
    // space matching an underscore. CR, U+2028 and U+0085 all end lines. The value needs at least
    // three comma-separated fields with a non-empty second one. The third field is compared
    // case-sensitively: "stagora cues" fails while "Stagora" passes. A line that starts with '='
    // signs still matches.
    const std::vector<Case> cases = {
        {"bundle absent", false, line, line, false},
        {"64-bit list", true, line, std::nullopt, true},
        {"only the 32-bit list", true, std::nullopt, line, true},
        {"upper-case key", true, "STAGORA CUES.VST3=1,2,Stagora Cues\r\n", std::nullopt, true},
        {"line breaks of every kind", true, "a=b\u2028x=y\u0085" + line, std::nullopt, true},
        {"empty second field", true, "stagora_cues.vst3=00A1,,Stagora Cues\n", std::nullopt, false},
        {"product in other case", true, "stagora_cues.vst3=00A1,1,stagora cues\n", std::nullopt, false},
        {"two fields", true, "stagora_cues.vst3=00A1,Stagora\n", std::nullopt, false},
        {"not a cues key", true, "stagora_looper.vst3=00A1,1,Stagora Looper\n", std::nullopt, false},
        {"no value", true, "stagora_cues.vst3=\n", std::nullopt, false},
        {"leading separators", true, "==stagora_cues.vst3=00A1,1,Stagora\n", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        if (c.bundle) home.installCues();
        if (c.list64) home.put("reaper-vstplugins64.ini", *c.list64);
        if (c.list32) home.put("reaper-vstplugins.ini", *c.list32);
        // Without the bundle the lists don't matter and discovery is missing; with the bundle, a
        // list that doesn't match asks for a rescan by hand.
        auto expected = !c.bundle ? ReaperSetupState::missing()
                        : c.ready ? ReaperSetupState::ready()
                                  : ReaperSetupState::manual(ReaperSetupService::rescanInstruction());
        EXPECT_EQ(home.service().pluginDiscovery(), expected);
    }
    // An unreadable 64-bit list moves on to the other one.
    Home home;
    home.installCues();
    TestFolder::write(home.folder / "list", line);
    fs::create_symlink(home.folder / "list", home.resource / "reaper-vstplugins64.ini");
    home.put("reaper-vstplugins.ini", line);
    EXPECT_EQ(home.service().pluginDiscovery(), ReaperSetupState::ready());
}

TEST_F(ReaperSetupServiceTest, ConfigureChangesTheThreeFilesWithOneBackup) {
    Home home;
    home.installScript();
    // kb and menu use CRLF, which configure must keep on the lines it adds, while REAPER.ini uses
    // LF.
    const std::string kb = "KEY 1 65 40001 0\r\n";
    const std::string menu = "[Main toolbar]\r\nitem_0=40023 New project...\r\ntitle=Main toolbar\r\n";
    const std::string ini = "[reaper]\ncsurf_cnt=0\n";
    // kb is 0644 so the test can show that the write keeps an existing file's mode.
    home.put("reaper-kb.ini", kb, 0644);
    home.put("reaper-menu.ini", menu);
    home.put("REAPER.ini", ini);

    // With nullopt no floating toolbar is asked for, so the button goes onto the main toolbar.
    auto report = home.service().configure(std::nullopt);
    ASSERT_TRUE(report.commandID);
    // The command ID is generated, so the expectations are built from what the report returns.
    const std::string id = *report.commandID;
    EXPECT_EQ(home.get("reaper-kb.ini"), kb + "SCR 4 0 " + id + " \"Custom: Stagora.lua\" \"Stagora/Stagora.lua\"\r\n");
    EXPECT_EQ(home.get("reaper-menu.ini"),
              "[Main toolbar]\r\nitem_0=40023 New project...\r\ntitle=Main toolbar\r\nitem_1=_" + id + " Stagora\r\n");
    // csurf_cnt goes from 0 to 1, and the web surface becomes csurf_0.
    EXPECT_EQ(home.get("REAPER.ini"), "[reaper]\ncsurf_cnt=1\ncsurf_0=" + webSurface + "\n");
    EXPECT_EQ(TestFolder::mode(home.resource / "reaper-kb.ini"), 0644u);
    EXPECT_EQ(report.action, ReaperSetupState::ready());
    EXPECT_EQ(report.toolbar, ReaperSetupState::ready());
    EXPECT_EQ(report.webInterface, ReaperSetupState::ready());
    EXPECT_EQ(report.toolbarLocations, std::vector<ReaperToolbar>{ReaperToolbar::main()});

    auto backups = home.backups();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(backups[0].starts_with("REAPER-"));
    // Backup folder names are "REAPER-" (7 characters) followed by 36 more.
    EXPECT_EQ(backups[0].size(), 7u + 36u);
    ASSERT_EQ(report.backupDirectory, home.paths.backups() / backups[0]);
    EXPECT_EQ(TestFolder::mode(*report.backupDirectory), 0700u);
    // The single backup holds the three files as they were before configure, and the folder itself
    // is private (0700).
    EXPECT_EQ(TestFolder::names(*report.backupDirectory), (std::vector<std::string>{"REAPER.ini", "reaper-kb.ini", "reaper-menu.ini"}));
    EXPECT_EQ(TestFolder::read(*report.backupDirectory / "reaper-kb.ini"), kb);
    EXPECT_EQ(TestFolder::read(*report.backupDirectory / "reaper-menu.ini"), menu);
    EXPECT_EQ(TestFolder::read(*report.backupDirectory / "REAPER.ini"), ini);

    // Everything set up: nothing written, no backup, even while REAPER runs.
    const std::string before = home.get("reaper-kb.ini");
    // Nothing needs a write here, so a running REAPER defers nothing.
    auto again = home.service([] { return true; }).configure(std::nullopt);
    EXPECT_EQ(again.action, ReaperSetupState::ready());
    EXPECT_EQ(again.backupDirectory, std::nullopt);
    EXPECT_EQ(home.get("reaper-kb.ini"), before);
    EXPECT_EQ(home.backups().size(), 1u);

    // A second change (the button onto a floating toolbar) leaves one, newer backup.
    auto third = home.service().configure(ReaperToolbar::floating(5));
    ASSERT_TRUE(third.backupDirectory);
    // Only the folder named in the third report remains, so the earlier backup is gone.
    EXPECT_EQ(home.backups(), std::vector<std::string>{third.backupDirectory->filename().string()});
    // Adding floating toolbar 5 keeps the main toolbar button, so both locations are reported.
    EXPECT_EQ(third.toolbarLocations, (std::vector<ReaperToolbar>{ReaperToolbar::main(), ReaperToolbar::floating(5)}));
}

TEST_F(ReaperSetupServiceTest, ConfigureWithoutTheScriptWritesNothing) {
    // A missing Stagora.lua and an empty one both count as no script.
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty script" : "no script");
        Home home;
        if (empty) home.put("Scripts/Stagora/Stagora.lua", "");
        home.put("reaper-kb.ini", "");
        home.put("REAPER.ini", "[reaper]\n");
        auto report = home.service().configure(std::nullopt);
        // The action and toolbar fail with unsafePath, the web interface stays missing, and no
        // file, menu or backup is touched or created.
        EXPECT_EQ(report.action, failedWith(ReaperSetupFileError::unsafePath()));
        EXPECT_EQ(report.toolbar, failedWith(ReaperSetupFileError::unsafePath()));
        EXPECT_EQ(report.webInterface, ReaperSetupState::missing());
        EXPECT_EQ(home.get("reaper-kb.ini"), "");
        EXPECT_EQ(home.get("REAPER.ini"), "[reaper]\n");
        EXPECT_FALSE(fs::exists(home.resource / "reaper-menu.ini"));
        EXPECT_TRUE(home.backups().empty());
    }
}

TEST_F(ReaperSetupServiceTest, ConfigureFailuresKeepWhatHappenedVisible) {
    const std::string ini = "[reaper]\ncsurf_cnt=0\n";
    // prepare leaves all three files needing a change, so configure would write each of them.
    auto prepare = [&](Home& home) {
        home.installScript();
        home.put("reaper-kb.ini", "");
        home.put("reaper-menu.ini", "[Main toolbar]\ntitle=Main toolbar\n");
        home.put("REAPER.ini", ini);
    };
    {
        SCOPED_TRACE("REAPER running");
        Home home;
        prepare(home);
        // With REAPER already running, all three parts are deferred with the running message, and
        // neither a file write nor a backup happens.
        auto report = home.service([] { return true; }).configure(std::nullopt);
        auto deferred = ReaperSetupState::deferred(ReaperSetupFileError::reaperRunning().message());
        EXPECT_EQ(report.action, deferred);
        EXPECT_EQ(report.toolbar, deferred);
        EXPECT_EQ(report.webInterface, deferred);
        EXPECT_EQ(report.backupDirectory, std::nullopt);
        EXPECT_EQ(home.get("reaper-kb.ini"), "");
        EXPECT_TRUE(home.backups().empty());
    }
    {
        SCOPED_TRACE("menu edited between read and write");
        Home home;
        prepare(home);
        // The REAPER check opens apply: the edit lands after the plan was made.
        auto report = home.service([&] {
                              // The callback edits the menu and then says REAPER isn't running, so
                              // the write finds the menu changed since its snapshot.
                              home.put("reaper-menu.ini", "[Main toolbar]\ntitle=Mine\n");
                              return false;
                          })
                          .configure(std::nullopt);
        // The action reports changed. The backup taken before the writes stays and is named in the
        // report, the user's menu edit survives, and REAPER.ini keeps its content.
        EXPECT_EQ(report.action, failedWith(ReaperSetupFileError::changed()));
        ASSERT_TRUE(report.backupDirectory);
        EXPECT_TRUE(fs::is_directory(*report.backupDirectory));
        EXPECT_EQ(home.get("reaper-menu.ini"), "[Main toolbar]\ntitle=Mine\n");
        EXPECT_EQ(home.get("REAPER.ini"), ini);
    }
    {
        SCOPED_TRACE("REAPER starts during the writes");
        Home home;
        prepare(home);
        int calls = 0;
        // The first two checks pass and the third reports REAPER; the expectations place that
        // third check after the key file was written and before the menu write.
        auto report = home.service([&] { return ++calls >= 3; }).configure(std::nullopt);
        EXPECT_EQ(report.action.kind(), ReaperSetupState::Case::deferred);
        ASSERT_TRUE(report.backupDirectory);
        EXPECT_NE(home.get("reaper-kb.ini"), "");  // the first write went through
        EXPECT_EQ(home.get("reaper-menu.ini"), "[Main toolbar]\ntitle=Main toolbar\n");
        EXPECT_EQ(home.get("REAPER.ini"), ini);
        // The backup keeps the key file's empty content from before the write that went through.
        EXPECT_EQ(TestFolder::read(*report.backupDirectory / "reaper-kb.ini"), "");
    }
}

TEST_F(ReaperSetupServiceTest, ConfigureWithoutWebInterfaceStillRegistersTheAction) {
    for (bool present : {false, true}) {
        // REAPER.ini is either absent or present with csurf_cnt=64, which the planner won't add
        // to; in both cases only the web interface is left to manual setup.
        SCOPED_TRACE(present ? "REAPER.ini refused by the planner" : "no REAPER.ini");
        Home home;
        home.installScript();
        if (present) home.put("REAPER.ini", "[reaper]\ncsurf_cnt=64\n");
        auto report = home.service().configure(std::nullopt);
        EXPECT_EQ(report.action, ReaperSetupState::ready());
        EXPECT_EQ(report.toolbar, ReaperSetupState::ready());
        EXPECT_EQ(report.webInterface, ReaperSetupState::manual(present ? ReaperSetupService::webInterfaceInstruction()
                                                                         : ReaperSetupService::notRunInstruction()));
        EXPECT_TRUE(fs::exists(home.resource / "reaper-kb.ini"));
        // A newly created key file is private, 0600.
        EXPECT_EQ(TestFolder::mode(home.resource / "reaper-kb.ini"), 0600u);
        if (present) {
            // The refused REAPER.ini is left unchanged.
            EXPECT_EQ(home.get("REAPER.ini"), "[reaper]\ncsurf_cnt=64\n");
        }
    }
}

TEST_F(ReaperSetupServiceTest, RemoveIntegration) {
    Home home;
    home.installScript();
    const std::string kb = "KEY 1 65 40001 0\n" + action("RSab12");
    const std::string menu = "[Main toolbar]\nitem_0=40023 New\nitem_1=_RSab12 Stagora\ntitle=Main toolbar\n";
    home.put("reaper-kb.ini", kb);
    home.put("reaper-menu.ini", menu);
    // remember only records what removal asks to remove, so nothing leaves the disk in this test.
    std::vector<fs::path> removed;
    auto remember = [&](const fs::path& item) { removed.push_back(item); };

    // With REAPER running, removal throws before doing anything: the key file stays as it was and
    // no removal is asked for.
    EXPECT_THROW(home.service([] { return true; }).removeIntegration(remember), ReaperSetupFileError);
    EXPECT_EQ(home.get("reaper-kb.ini"), kb);
    EXPECT_TRUE(removed.empty());

    auto backup = home.service().removeIntegration(remember);
    ASSERT_TRUE(backup);
    // The backup holds the key file from before removal. The action line is dropped from
    // reaper-kb.ini and the button from the menu, while item_0 and the title stay as they were.
    EXPECT_EQ(TestFolder::read(*backup / "reaper-kb.ini"), kb);
    EXPECT_EQ(home.get("reaper-kb.ini"), "KEY 1 65 40001 0\n");
    EXPECT_EQ(home.get("reaper-menu.ini"), "[Main toolbar]\nitem_0=40023 New\ntitle=Main toolbar\n");
    // The only thing handed to the remove callback is the Scripts/Stagora folder.
    EXPECT_EQ(removed, std::vector<fs::path>{home.resource / "Scripts/Stagora"});

    // Nothing of the system left: no backup, the scripts folder still goes.
    removed.clear();
    EXPECT_EQ(home.service().removeIntegration(remember), std::nullopt);
    // The folder still exists because remember didn't delete it, so it is asked for again, this
    // time with no file writes and no backup.
    EXPECT_EQ(removed.size(), 1u);

    // A failing remove passes its error; the item stays.
    auto refuse = [](const fs::path& item) {
        // The callback's filesystem_error reaches the caller as it is, and the script stays
        // because nothing deleted it.
        throw fs::filesystem_error("no Trash here", item, std::make_error_code(std::errc::operation_not_supported));
    };
    try {
        home.service().removeIntegration(refuse);
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("no Trash here"), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(home.resource / "Scripts/Stagora/Stagora.lua"));
}

TEST_F(ReaperSetupServiceTest, RemovalThatCannotTakeTheScriptsFolderChangesNothing) {
    const std::string kb = "KEY 1 65 40001 0\n" + action("RSab12");
    const std::string menu = "[Main toolbar]\nitem_0=40023 New\nitem_1=_RSab12 Stagora\ntitle=Main toolbar\n";
    struct Case {
        const char* name;
        // link puts a directory symlink either at Scripts/Stagora or at Scripts, each leading to a
        // real elsewhere/Stagora.
        std::function<void(const Home&)> link;
    };
    const Case cases[] = {
        {"Scripts/Stagora is a link",
         [](const Home& home) {
             fs::create_directories(home.folder / "elsewhere/Stagora");
             fs::create_directories(home.resource / "Scripts");
             fs::create_directory_symlink(home.folder / "elsewhere/Stagora", home.resource / "Scripts/Stagora");
         }},
        {"Scripts is a link",
         [](const Home& home) {
             fs::create_directories(home.folder / "elsewhere/Stagora");
             fs::create_directory_symlink(home.folder / "elsewhere", home.resource / "Scripts");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        home.put("reaper-kb.ini", kb);
        home.put("reaper-menu.ini", menu);
        c.link(home);
        std::vector<fs::path> removed;
        try {
            home.service().removeIntegration([&](const fs::path& item) { removed.push_back(item); });
            ADD_FAILURE() << "no error";
        } catch (const ReaperSetupFileError& error) {
            // Either link makes the whole removal refuse with unsafePath before the backup and the
            // writes.
            EXPECT_EQ(error.value(), ReaperSetupFileError::Case::unsafePath);
        }
        EXPECT_EQ(home.get("reaper-kb.ini"), kb);
        EXPECT_EQ(home.get("reaper-menu.ini"), menu);
        EXPECT_TRUE(home.backups().empty());
        EXPECT_TRUE(removed.empty());
        // The folder behind the link is still there, so nothing was removed through it.
        EXPECT_TRUE(fs::is_directory(home.folder / "elsewhere/Stagora"));
    }
}

TEST_F(ReaperSetupServiceTest, RemovalFailingAfterTheWritesNamesTheBackup) {
    const std::string kb = "KEY 1 65 40001 0\n" + action("RSab12");
    struct Case {
        const char* name;
        std::function<bool(int)> running;  // by the number of the REAPER check
        ReaperSetupService::Remove remove;
        std::string cause;
    };
    // In both cases the failure comes after the backup and the writes, so the error must be
    // ReaperIntegrationRemovalError and must name the backup.
    const Case cases[] = {
        {"the Trash refuses the folder", [](int) { return false; },
         [](const fs::path& item) {
             throw fs::filesystem_error("no Trash here", item, std::make_error_code(std::errc::operation_not_supported));
         },
         "no Trash here"},
        // Checks: at the start, before the backup, before each of the two writes, before the folder goes.
        {"REAPER starts before the folder goes", [](int check) { return check >= 5; }, [](const fs::path&) {},
         ReaperSetupFileError::reaperRunning().message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        home.installScript();
        home.put("reaper-kb.ini", kb);
        home.put("reaper-menu.ini", "[Main toolbar]\nitem_0=_RSab12 Stagora\ntitle=Main toolbar\n");
        int checks = 0;
        try {
            // checks numbers each REAPER check from 1, and running maps the number to its answer;
            // with check >= 5, the fifth check, the one before the folder goes, reports REAPER.
            home.service([&] { return c.running(++checks); }).removeIntegration(c.remove);
            ADD_FAILURE() << "no error";
        } catch (const ReaperIntegrationRemovalError& error) {
            ASSERT_EQ(home.backups().size(), 1u);
            const fs::path backup = home.paths.backups() / home.backups()[0];
            EXPECT_EQ(error.backupDirectory(), backup);
            EXPECT_EQ(TestFolder::read(backup / "reaper-kb.ini"), kb);
            const std::string message = error.message();
            EXPECT_NE(message.find(c.cause), std::string::npos) << message;
            // The message carries the cause and ends with the backup path, so the user can find
            // the saved files.
            EXPECT_TRUE(message.ends_with(" REAPER settings backup: " + backup.string())) << message;
        }
        // Whichever step failed, the key file stays cleaned and the script stays in place.
        EXPECT_EQ(home.get("reaper-kb.ini"), "KEY 1 65 40001 0\n");
        EXPECT_TRUE(fs::exists(home.resource / "Scripts/Stagora/Stagora.lua"));
    }
}

TEST_F(ReaperSetupServiceTest, PluginRemovalRefusesLinksAndNeedsNothingToRemove) {
    Home home;
    int calls = 0;
    auto count = [&](const fs::path&) { ++calls; };
    // With no Cues bundle in ~/.vst3, removal succeeds without calling the callback.
    home.service().removeCuesPlugin(count);
    EXPECT_EQ(calls, 0);

    fs::create_directories(home.folder / "real.vst3");
    fs::create_directories(home.paths.vst3());
    // The bundle is a symlink to a folder elsewhere, which removal refuses with unsafePath before
    // calling the callback.
    fs::create_symlink(home.folder / "real.vst3", home.paths.vst3() / "Stagora Cues.vst3");
    try {
        home.service().removeCuesPlugin(count);
        ADD_FAILURE() << "no error";
    } catch (const ReaperSetupFileError& error) {
        EXPECT_EQ(error.value(), ReaperSetupFileError::Case::unsafePath);
    }
    EXPECT_EQ(calls, 0);

    fs::create_directories(home.paths.vst3() / "Stagora Looper.vst3");
    // A running REAPER blocks the Looper removal; once REAPER isn't running, the callback runs
    // once for the bundle.
    EXPECT_THROW(home.service([] { return true; }).removeLooperPlugin(count), ReaperSetupFileError);
    EXPECT_EQ(calls, 0);
    home.service().removeLooperPlugin(count);
    EXPECT_EQ(calls, 1);
}

TEST_F(ReaperSetupServiceTest, RemovedScriptsLandInTheRealTrash) {
    Home home;
    home.installScript();
    const fs::path data = home.folder / "xdg-data";
    fs::create_directories(data);
    // GLib reads HOME and XDG_DATA_HOME once per process: the Trash is used in a child of
    // its own. The home decides which file system the home Trash serves.
    int code = runInChild([&] {
        ::setenv("HOME", home.folder.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        try {
            // With no argument, removeIntegration moves the folder to the Trash, as the files
            // checked below show.
            home.service().removeIntegration();
        } catch (...) {
            // Only an exit code crosses back from the child, so any exception becomes code 1.
            return 1;
        }
        return 0;
    });
    ASSERT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(home.resource / "Scripts/Stagora"));
    // The folder lands in the Trash under XDG_DATA_HOME with its content, and a .trashinfo record
    // holds the Trash Info header and a Path= key.
    EXPECT_EQ(TestFolder::read(data / "Trash/files/Stagora/Stagora.lua"), "-- bridge\n");
    std::string info = TestFolder::read(data / "Trash/info/Stagora.trashinfo");
    EXPECT_NE(info.find("[Trash Info]"), std::string::npos);
    EXPECT_NE(info.find("Path="), std::string::npos);
}
