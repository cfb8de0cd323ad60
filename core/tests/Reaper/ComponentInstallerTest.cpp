/*
 * Exercises ComponentInstaller, which copies a bundled connector script and two plug-in bundles
 * into user folders and reports one result row per component: connector, cues, looper, then
 * runtime. Each row carries a state, a version and an optional message. Fixture builds a fake
 * application resources folder and a temporary home, and hands the installer a callback that says
 * whether the host is running. The tests cover first install, repeat runs, replacement of a
 * changed source and deferral while the host runs. They also cover refusal of symbolic links,
 * downloaded module sources, version parsing, the runtime row, and the two replace primitives.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Models/ApplicationPaths.h"
#include "Reaper/ComponentInstaller.h"
#include "Reaper/ReaperSetupFileError.h"
#include "Support/AppLanguage.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;

namespace {

// The connector row reports the first 12 characters of this as its version; the same value is also
// the identity document's bridgeBuildHash.
const std::string fingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string runtimeHash = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// versionElement is inserted as raw XML, so tests can put an integer or any other element where
// the version string belongs.
std::string plist(const std::string& versionElement) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "  <key>CFBundleIdentifier</key>\n  <string>app.stagora.plugin</string>\n"
           "  <key>CFBundleShortVersionString</key>\n  " + versionElement + "\n</dict>\n</plist>\n";
}

// The binary is named after the bundle's stem, so "Stagora Cues.vst3" holds "Stagora Cues.so".
// Calling this again on an existing bundle overwrites both files in place, which is how tests
// change a source.
void writeBundle(const fs::path& bundle, const std::string& version, const std::string& binary) {
    const std::string name = bundle.stem().string();
    fs::create_directories(bundle / "Contents/x86_64-linux");
    TestFolder::write(bundle / "Contents/Info.plist", plist("<string>" + version + "</string>"), 0644);
    TestFolder::write(bundle / "Contents/x86_64-linux" / (name + ".so"), binary, 0755);
}

// An application bundle's resources with the installers and the runtime, and a home.
struct Fixture {
    // Members initialize in declaration order: the folder first, then resources from it, then
    // layout and paths. Reordering them would build paths from an empty folder. All paths stay
    // inside the temporary folder.
    TestFolder folder;
    fs::path resources = folder / "Stagora.app/Contents/Resources";
    BundledComponentLayout layout{resources / "Installers"};
    ApplicationPaths paths{folder / "home/data/Stagora", folder / "home/cache/Stagora", folder / "home/config/REAPER",
                           folder / "home"};

    // Writes the connector with its fingerprint marker, both plug-in bundles and an empty runtime
    // folder. It also writes the identity document in resources, which RuntimeRow shows is where
    // the runtime row's version comes from.
    Fixture() {
        fs::create_directories(layout.luaConnector().parent_path());
        TestFolder::write(layout.luaConnector(), "-- bridge\nlocal STAGORA_BRIDGE_SOURCE_SHA256 = \"" + fingerprint + "\"\n", 0644);
        writeBundle(layout.cuesPlugin(), "1.4.0", "cues-binary");
        writeBundle(layout.looperPlugin(), "2.0.1", "looper-binary");
        fs::create_directories(layout.runtime());
        TestFolder::write(resources / "runtime-build-identity.json",
                          "{\"version\":1,\"runtimeBuildHash\":\"" + runtimeHash + "\",\"bridgeBuildHash\":\"" + fingerprint + "\"}");
    }
    // The default callback reports the host as not running; tests pass lambdas that return true,
    // or count their calls, to model the host starting.
    ComponentInstaller installer(std::function<bool()> running = [] { return false; }) const {
        return ComponentInstaller(paths, layout, std::nullopt, std::nullopt, std::nullopt, std::move(running));
    }
    fs::path script() const { return paths.reaperResource() / "Scripts/Stagora/Stagora.lua"; }
    fs::path cues() const { return paths.vst3() / "Stagora Cues.vst3"; }
    fs::path looper() const { return paths.vst3() / "Stagora Looper.vst3"; }
    // Everything in a folder whose name marks it as the installer's scratch.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const fs::path& folder : {paths.vst3(), script().parent_path(), paths.backups()}) {
            if (!fs::exists(folder)) continue;
            for (const auto& name : TestFolder::names(folder)) {
                if (name.starts_with(".stagora-install-") || name.starts_with("Components-")) found.push_back(name);
            }
        }
        return found;
    }
};

class ComponentInstallerTest : public ::testing::Test {
protected:
    // Result messages are compared as English text, so the language is pinned to English for each
    // test and set to Russian again afterwards.
    void SetUp() override { AppLanguage::setCurrent(AppLanguage::en); }
    void TearDown() override { AppLanguage::setCurrent(AppLanguage::ru); }
};

using State = ComponentInstallationState;

}  // namespace

TEST_F(ComponentInstallerTest, LayoutOfTheBundle) {
    ApplicationBundle bundle("/opt/Stagora.app");
    auto layout = BundledComponentLayout::live(bundle);
    EXPECT_EQ(layout.installerRoot(), "/opt/Stagora.app/Contents/Resources/Installers");
    EXPECT_EQ(layout.runtime(), "/opt/Stagora.app/Contents/Resources/Runtime");
    EXPECT_EQ(layout.cuesPlugin(), "/opt/Stagora.app/Contents/Resources/Installers/PlugIns/Stagora Cues.vst3");
    // A second ApplicationBundle argument replaces the resources folder the layout is built from.
    EXPECT_EQ(BundledComponentLayout::live(ApplicationBundle("/x.app", "/res")).luaConnector(), "/res/Installers/ReaScripts/Stagora.lua");
    // The installer root is normalized lexically: "/a/./b/../Installers" becomes "/a/Installers".
    EXPECT_EQ(BundledComponentLayout("/a/./b/../Installers").installerRoot(), "/a/Installers");
}

TEST_F(ComponentInstallerTest, SynchronizeInstallsThenFindsEverythingInstalled) {
    Fixture f;
    auto first = f.installer().synchronizeComponents();
    ASSERT_EQ(first.size(), 4u);
    const std::string appSource = "Source: installation files inside the app.";
    // The connector is installed and versioned by its fingerprint. The runtime row is only
    // reported as bundled and is never copied out.
    EXPECT_EQ(first[0], (ComponentInstallationResult{BundledComponent::luaConnector, f.script(), State::installed(),
                                                     fingerprint.substr(0, 12), appSource}));
    EXPECT_EQ(first[1], (ComponentInstallationResult{BundledComponent::cuesPlugin, f.cues(), State::installed(), "1.4.0", appSource}));
    EXPECT_EQ(first[2], (ComponentInstallationResult{BundledComponent::looperPlugin, f.looper(), State::installed(), "2.0.1", appSource}));
    EXPECT_EQ(first[3], (ComponentInstallationResult{BundledComponent::runtime, f.layout.runtime(), State::bundled(),
                                                     runtimeHash.substr(0, 12), "Source: runtime and base dependencies inside the app."}));
    // The created plug-in folder is private (0700), while the copied binary keeps its executable
    // 0755 mode.
    EXPECT_EQ(TestFolder::mode(f.paths.vst3()), 0700u);
    EXPECT_EQ(TestFolder::read(f.cues() / "Contents/x86_64-linux/Stagora Cues.so"), "cues-binary");
    EXPECT_EQ(TestFolder::mode(f.cues() / "Contents/x86_64-linux/Stagora Cues.so"), 0755u);
    EXPECT_EQ(TestFolder::read(f.script()), TestFolder::read(f.layout.luaConnector()));

    // A second run changes nothing: the three user components report alreadyInstalled with no
    // message.
    auto second = f.installer().synchronizeComponents();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(second[i].state, State::alreadyInstalled()) << i;
        EXPECT_EQ(second[i].message, std::nullopt);
    }
    EXPECT_EQ(second[1].version, "1.4.0");

    // A changed source replaces the installed copy, leaving no scratch behind.
    writeBundle(f.layout.cuesPlugin(), "1.5.0", "new-cues-binary");
    // Only the changed cues bundle is replaced; the untouched connector stays alreadyInstalled.
    auto third = f.installer().synchronizeComponents();
    EXPECT_EQ(third[1].state, State::installed());
    EXPECT_EQ(third[1].version, "1.5.0");
    EXPECT_EQ(TestFolder::read(f.cues() / "Contents/x86_64-linux/Stagora Cues.so"), "new-cues-binary");
    EXPECT_EQ(third[0].state, State::alreadyInstalled());
    EXPECT_TRUE(f.leftovers().empty());

    // inspect only reports; it carries the user-folder message instead of a source message.
    auto inspected = f.installer().inspect();
    EXPECT_EQ(inspected[1], (ComponentInstallationResult{BundledComponent::cuesPlugin, f.cues(), State::alreadyInstalled(), "1.5.0",
                                                         "Installed in the user folder; readiness is checked separately."}));
}

TEST_F(ComponentInstallerTest, ReaperRunningDefersOnlyReplacements) {
    Fixture f;
    // Even with the host running, a destination that does not exist yet is installed.
    auto installed = f.installer([] { return true; }).synchronizeComponents();
    EXPECT_EQ(installed[1].state, State::installed());  // a missing destination installs

    writeBundle(f.layout.cuesPlugin(), "9.9.9", "changed");
    // Replacing an existing copy while the host runs is deferred with no version or message. The
    // old binary stays, and no scratch or backup folder is created.
    auto deferred = f.installer([] { return true; }).installCuesPlugin();
    EXPECT_EQ(deferred, (ComponentInstallationResult{BundledComponent::cuesPlugin, f.cues(),
                                                     State::deferred(ReaperSetupFileError::reaperRunning().message()),
                                                     std::nullopt, std::nullopt}));
    EXPECT_EQ(TestFolder::read(f.cues() / "Contents/x86_64-linux/Stagora Cues.so"), "cues-binary");
    EXPECT_TRUE(f.leftovers().empty());
    EXPECT_FALSE(fs::exists(f.paths.backups()));

    // REAPER starting after the first check still stops the replacement before it.
    for (int startsAt : {2, 3}) {
        // With the callback turning true on its second or third call, the replacement is still
        // deferred. So the installer checks at least three times before it replaces anything.
        int calls = 0;
        auto late = f.installer([&] { return ++calls >= startsAt; }).installCuesPlugin();
        EXPECT_EQ(late.state.kind(), State::Case::deferred) << startsAt;
        EXPECT_EQ(TestFolder::read(f.cues() / "Contents/x86_64-linux/Stagora Cues.so"), "cues-binary");
        EXPECT_TRUE(f.leftovers().empty());
    }
}

TEST_F(ComponentInstallerTest, LinksAndUnsafeFoldersFail) {
    const std::string unsafe = ReaperSetupFileError::unsafePath().message();
    {
        SCOPED_TRACE("link inside a bundle");
        Fixture f;
        // A link inside the source bundle fails the install before the plug-in folder is even
        // created.
        fs::create_symlink("/etc/passwd", f.layout.cuesPlugin() / "Contents/link");
        auto result = f.installer().installCuesPlugin();
        EXPECT_EQ(result.state, State::failed(unsafe));
        EXPECT_FALSE(fs::exists(f.paths.vst3()));
    }
    {
        SCOPED_TRACE("linked ~/.vst3");
        Fixture f;
        fs::create_directories(f.folder / "elsewhere");
        fs::create_directories(f.paths.userAudioPlugIns());
        // A linked plug-in folder is refused, and nothing is written through the link into its
        // target.
        fs::create_symlink(f.folder / "elsewhere", f.paths.vst3());
        EXPECT_EQ(f.installer().installCuesPlugin().state, State::failed(unsafe));
        EXPECT_TRUE(TestFolder::names(f.folder / "elsewhere").empty());
    }
    {
        SCOPED_TRACE("linked Scripts/Stagora");
        Fixture f;
        fs::create_directories(f.paths.reaperResource() / "Scripts");
        fs::create_directories(f.folder / "elsewhere");
        fs::create_symlink(f.folder / "elsewhere", f.paths.reaperResource() / "Scripts/Stagora");
        EXPECT_EQ(f.installer().synchronizeComponents()[0].state, State::failed(unsafe));
        EXPECT_TRUE(TestFolder::names(f.folder / "elsewhere").empty());
    }
    {
        SCOPED_TRACE("installed copy is a link");
        Fixture f;
        fs::create_directories(f.paths.vst3());
        // An installed copy that is itself a link fails the install, and the link is left in
        // place.
        fs::create_symlink(f.layout.cuesPlugin(), f.cues());
        EXPECT_EQ(f.installer().installCuesPlugin().state, State::failed(unsafe));
        EXPECT_TRUE(fs::is_symlink(f.cues()));
    }
    {
        SCOPED_TRACE("destination replaced by a file");
        Fixture f;
        fs::create_directories(f.paths.vst3());
        // A plain file at the destination is no reason to fail: it is replaced by the bundle
        // folder, with no scratch left.
        TestFolder::write(f.cues(), "not a bundle");
        auto result = f.installer().installCuesPlugin();
        EXPECT_EQ(result.state, State::installed());
        EXPECT_TRUE(fs::is_directory(f.cues()));
        EXPECT_TRUE(f.leftovers().empty());
    }
}

TEST_F(ComponentInstallerTest, MissingSourcesAndModuleSources) {
    Fixture f;
    fs::remove_all(f.layout.looperPlugin());
    // The looper destination exists but its source is gone; the row is still reported unavailable,
    // as results[2] checks.
    fs::create_directories(f.looper());  // installed earlier, source now gone
    const fs::path module = f.folder / "Components/Optional/cues-vst3/1.0/Stagora Cues.vst3";
    writeBundle(module, "3.0.0", "module-binary");
    // The fourth argument supplies a downloaded module as the cues source, replacing the bundled
    // one for that row.
    ComponentInstaller installer(f.paths, f.layout, std::nullopt, module, std::nullopt, [] { return false; });

    auto inspected = installer.inspect();
    EXPECT_EQ(inspected[1], (ComponentInstallationResult{BundledComponent::cuesPlugin, f.cues(), State::available(), "3.0.0",
                                                         "Source: the downloaded plug-in module."}));
    auto results = installer.installAvailableUserComponents();
    EXPECT_EQ(results[1].state, State::installed());
    EXPECT_EQ(results[1].message, "Source: the downloaded plug-in module.");
    EXPECT_EQ(results[2], (ComponentInstallationResult{
                              BundledComponent::looperPlugin, f.looper(), State::unavailable(), std::nullopt,
                              "The plug-in is downloaded as a separate module: click “Install” next to Stagora Looper VST3 on "
                              "the main screen."}));
    // Present destination without replacing: the installed version, no check of the source.
    fs::create_symlink("/etc", module / "Contents/link");
    auto kept = installer.installAvailableUserComponents();
    EXPECT_EQ(kept[1], (ComponentInstallationResult{BundledComponent::cuesPlugin, f.cues(), State::alreadyInstalled(), "3.0.0",
                                                    std::nullopt}));
}

TEST_F(ComponentInstallerTest, VersionTable) {
    TestFolder folder;
    struct Case {
        std::string name, contents;
        std::optional<std::string> version;
    };
    const std::string marker = "STAGORA_BRIDGE_SOURCE_SHA256 = \"";
    // The version is the first marker followed by exactly 64 lowercase hex digits and a quote; an
    // earlier malformed marker is skipped ("first of several"). Padding is marker.size() + 65
    // bytes short of the total, so the files are 2,097,151 bytes, which is accepted, and 2,097,152
    // bytes, which is rejected. A byte that is not valid UTF-8 also gives no version.
    const std::vector<Case> scripts = {
        {"marker", "x\n" + marker + fingerprint + "\"\n", fingerprint.substr(0, 12)},
        {"no marker", "-- nothing\n", std::nullopt},
        {"63 digits", marker + fingerprint.substr(1) + "\"\n", std::nullopt},
        {"upper-case digits", marker + std::string(64, 'A') + "\"\n", std::nullopt},
        {"first of several", marker + "bad\"\n" + marker + std::string(64, 'b') + "\"\n" + marker + fingerprint + "\"",
         std::string(12, 'b')},
        {"just under 2 MiB", marker + fingerprint + "\"" + std::string(2'097'151 - marker.size() - 65, ' '), fingerprint.substr(0, 12)},
        {"2 MiB", marker + fingerprint + "\"" + std::string(2'097'152 - marker.size() - 65, ' '), std::nullopt},
        {"not UTF-8", marker + fingerprint + "\"\xff", std::nullopt},
    };
    for (const auto& c : scripts) {
        TestFolder::write(folder / "Stagora.lua", c.contents);
        EXPECT_EQ(ComponentInstaller::componentVersion(folder / "Stagora.lua", BundledComponent::luaConnector), c.version) << c.name;
    }
    // Only a string element counts as a plug-in version; an integer, broken XML or a missing key
    // gives none, as does a missing bundle.
    const std::vector<Case> plists = {
        {"string", plist("<string>1.2.3</string>"), "1.2.3"},
        {"number", plist("<integer>3</integer>"), std::nullopt},
        {"broken XML", "<plist><dict><key>CFBundleShortVersionString</key>", std::nullopt},
        {"no key", "<plist><dict/></plist>", std::nullopt},
    };
    for (const auto& c : plists) {
        fs::create_directories(folder / "P.vst3/Contents");
        TestFolder::write(folder / "P.vst3/Contents/Info.plist", c.contents);
        EXPECT_EQ(ComponentInstaller::componentVersion(folder / "P.vst3", BundledComponent::cuesPlugin), c.version) << c.name;
    }
    EXPECT_EQ(ComponentInstaller::componentVersion(folder / "missing.vst3", BundledComponent::looperPlugin), std::nullopt);
}

TEST_F(ComponentInstallerTest, RuntimeRow) {
    Fixture f;
    EXPECT_EQ(f.installer().inspect()[3].version, runtimeHash.substr(0, 12));
    // An identity document that fails its rules leaves the runtime row bundled but without a
    // version; only removing the runtime folder makes it unavailable.
    TestFolder::write(f.resources / "runtime-build-identity.json", "{}");
    auto row = f.installer().inspect()[3];
    EXPECT_EQ(row.state, State::bundled());
    EXPECT_EQ(row.version, std::nullopt);
    fs::remove_all(f.layout.runtime());
    EXPECT_EQ(f.installer().inspect()[3].state, State::unavailable());
}

TEST_F(ComponentInstallerTest, ReplacementNeverLeavesAHalfReplacedDestination) {
    TestFolder folder;
    auto prepare = [&] {
        fs::remove_all(folder / "dest");
        fs::remove_all(folder / "staging");
        fs::create_directories(folder / "dest");
        TestFolder::write(folder / "dest/old", "old");
        fs::create_directories(folder / "staging");
        TestFolder::write(folder / "staging/new", "new");
    };
    prepare();
    // replace exchanges the two names: dest holds the new content, and staging holds the old
    // content for the caller to delete.
    ComponentInstaller::replace(folder / "staging", folder / "dest");
    EXPECT_EQ(TestFolder::names(folder / "dest"), std::vector<std::string>{"new"});
    EXPECT_EQ(TestFolder::names(folder / "staging"), std::vector<std::string>{"old"});  // cleaned up by the caller

    // The path for file systems that cannot exchange two names.
    prepare();
    // The moving path leaves nothing but dest behind: the old content is deleted and no staging or
    // backup name remains.
    ComponentInstaller::replaceByMoving(folder / "staging", folder / "dest");
    EXPECT_EQ(TestFolder::names(folder / "dest"), std::vector<std::string>{"new"});
    EXPECT_EQ(TestFolder::names(folder.path()), std::vector<std::string>{"dest"});

    // The new item cannot move in: the old one is back in its place.
    prepare();
    fs::remove_all(folder / "staging");
    // When the new item is missing, replaceByMoving throws after putting the old content back,
    // again with only dest in the folder.
    EXPECT_THROW(ComponentInstaller::replaceByMoving(folder / "staging", folder / "dest"), fs::filesystem_error);
    EXPECT_EQ(TestFolder::read(folder / "dest/old"), "old");
    EXPECT_EQ(TestFolder::names(folder.path()), std::vector<std::string>{"dest"});
}
