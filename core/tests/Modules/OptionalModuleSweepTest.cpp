/*
 * Tests the two disk sweeps of OptionalModuleManager. One removes version folders of a module
 * other than the kept one. The other removes partial downloads that do not belong to a current
 * target. Each sweep does nothing when its folder is missing. Each removes links without following
 * them, and gives up when a link lies on the way to its folder. Names that do not have the exact
 * version or partial shape stay.
 */
#include "Modules/OptionalModuleManager.h"

#include <gtest/gtest.h>

#include "Modules/ModuleFixtures.h"
#include "TestFolder.h"

using namespace stagora;
using stagora::testing::fakeSHA;
using stagora::testing::package;
namespace fs = std::filesystem;

namespace {

// A manager with no published store, rooted in the test folder and given a 2.36.0 system, so the
// bundled packages it is passed are compatible by system version.
std::shared_ptr<OptionalModuleManager> managerFor(const TestFolder& folder, std::vector<OptionalModulePackage> bundled,
                                                  bool catalogInvalid = false) {
    OptionalModuleManager::Configuration configuration{ApplicationPaths(folder / "support", folder / "c", folder / "r", folder / "h"),
                                                       OptionalModuleCatalog{2, std::move(bundled)}, catalogInvalid, nullptr};
    configuration.osVersion = {2, 36, 0};
    return std::make_shared<OptionalModuleManager>(std::move(configuration));
}

}  // namespace

TEST(OptionalModuleSweepTest, SupersededVersionsGoAndEverythingElseStays) {
    TestFolder folder;
    auto manager = managerFor(folder, {});
    const fs::path root = manager->moduleRoot(OptionalModuleID::vision);
    EXPECT_EQ(root, folder / "support/Components/Optional/vision");
    // The module root has not been created yet, so the call finds nothing to remove.
    manager->removeSupersededVersions(OptionalModuleID::vision, "x");  // no root: nothing happens

    const std::string kept = fakeSHA("new") + "-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    const std::string old = fakeSHA("old");
    // Version-shaped names are a bare sha or a sha with a lowercase UUID. Both old and older have
    // that shape and are removed, while kept is the one passed in.
    const std::string older = fakeSHA("older") + "-00000000-0000-0000-0000-000000000000";
    const fs::path outside = folder / "outside";
    fs::create_directories(outside);
    TestFolder::write(outside / "precious", "keep me");
    for (const auto& name : {kept, old, older}) fs::create_directories(root / name / "bin");
    // A link inside a doomed version folder leads outside. Only the link goes with the folder, and
    // "precious" is checked afterwards.
    fs::create_directory_symlink(outside, root / old / "bin" / "link");
    fs::create_directories(root / "notes");
    // The uppercase UUID takes this name out of the version shape, so it stays, as does "notes".
    fs::create_directories(root / (fakeSHA("upper") + "-ABCDEF00-0000-0000-0000-000000000000"));
    // A version-named link in the root is spared rather than followed.
    fs::create_directory_symlink(outside, root / fakeSHA("linked"));

    manager->removeSupersededVersions(OptionalModuleID::vision, kept);
    std::vector<std::string> expected{fakeSHA("linked"), fakeSHA("upper") + "-ABCDEF00-0000-0000-0000-000000000000", kept,
                                      "notes"};
    // The expected names are sorted so that they can be compared with the listing of the root.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(TestFolder::names(root), expected);
    EXPECT_EQ(TestFolder::read(outside / "precious"), "keep me");
}

TEST(OptionalModuleSweepTest, StalePartialsFollowTheCurrentTargets) {
    TestFolder folder;
    auto target = package(OptionalModuleID::vision, "1.0.0", fakeSHA("current"));
    auto manager = managerFor(folder, {target});
    // The partials folder depends only on the support path given to ApplicationPaths.
    const fs::path partials = OptionalModuleManager::partialsRoot(ApplicationPaths(folder / "support", "/c", "/r", "/h"));
    // Each target's partial is named after its sha256 with ".part", so a partial can be matched to
    // a target by name alone.
    EXPECT_EQ(manager->partialURL(target), partials / (fakeSHA("current") + ".part"));
    // The partials folder does not exist yet, so the call does nothing.
    manager->removeStalePartials();  // no root: nothing happens

    fs::create_directories(partials / "stray-folder");
    TestFolder::write(partials / (fakeSHA("current") + ".part"), "abc");
    TestFolder::write(partials / (fakeSHA("old") + ".part"), "abc");
    TestFolder::write(partials / "notes.txt", "abc");
    const fs::path outside = folder / "outside";
    fs::create_directories(outside);
    TestFolder::write(outside / "precious", "keep me");
    fs::create_directory_symlink(outside, partials / "stray-folder" / "link");
    // Everything but the current target's partial goes, including the non-".part" file and the
    // folder that holds a link.
    manager->removeStalePartials();
    EXPECT_EQ(TestFolder::names(partials), std::vector<std::string>{fakeSHA("current") + ".part"});
    EXPECT_EQ(TestFolder::read(outside / "precious"), "keep me");

    // A damaged catalog keeps nothing.
    managerFor(folder, {}, true)->removeStalePartials();
    EXPECT_TRUE(TestFolder::names(partials).empty());
}

TEST(OptionalModuleSweepTest, LinkedPartialsRootStopsTheSweep) {
    TestFolder folder;
    auto manager = managerFor(folder, {});
    const fs::path elsewhere = folder / "elsewhere";
    fs::create_directories(elsewhere);
    TestFolder::write(elsewhere / "victim.part", "abc");
    fs::create_directories(folder / "support/Components/Optional");
    // The partials folder itself is a link, so the sweep stops before it can touch anything in the
    // linked folder.
    fs::create_directory_symlink(elsewhere, folder / "support/Components/Optional/.downloads");
    manager->removeStalePartials();
    EXPECT_EQ(TestFolder::names(elsewhere), std::vector<std::string>{"victim.part"});

    // A link higher up on the way counts the same.
    TestFolder second;
    fs::create_directories(second / "real/Components/Optional/.downloads");
    TestFolder::write(second / "real/Components/Optional/.downloads/victim.part", "abc");
    // Here "support" is a link, which puts a link on the path above the partials folder, and the
    // sweep leaves the real folder's partial alone.
    fs::create_directory_symlink(second / "real", second / "support");
    managerFor(second, {})->removeStalePartials();
    EXPECT_EQ(TestFolder::names(second / "real/Components/Optional/.downloads"), std::vector<std::string>{"victim.part"});
}
