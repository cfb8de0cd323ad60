/*
 * Checks OptionalModuleFiles::verify against module trees laid out from one fixed package
 * description. The cases cover matching trees, changed contents, links, pipes, foreign owners,
 * unreadable folders and files, and cancellation. Each case builds a fresh TestFolder, lays out
 * treeFiles(), changes one thing and compares the outcome name that outcomeOf reports. Cases that
 * need a second user run only as root. They hand the tree to otherUserID and run verify in that
 * user's process through runAsOtherUser, which reports an int, so exitCodeFor turns each outcome
 * into a number.
 */
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <stop_token>
#include <sys/stat.h>
#include <unistd.h>

#include "ForkedChild.h"
#include "ModuleTestSupport.h"
#include "Modules/OptionalModuleFiles.h"
#include "TestFolder.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;

namespace {

// One shared package description, built on the first call. The tree mixes a nested 200,000-byte
// file, names with spaces and parentheses, and a script. As the first test checks, the third field
// decides the mode verify leaves behind: true gives 0755, while false and unset give 0644.
const std::vector<PackageFile>& treeFiles() {
    static const std::vector<PackageFile> files{
        {"bin/tool", "#!/bin/sh\necho tool\n", true},
        {"lib/deep/er/data.bin", std::string(200'000, 'd'), false},
        {"models/a b/c (1).bin", "model", std::nullopt},
        {"readme.txt", "read me", std::nullopt},
    };
    return files;
}

// Hands the whole tree to another user, so that a test running as that user owns it.
void chownTree(const fs::path& root, uid_t owner) {
    ::lchown(root.c_str(), owner, owner);
    // lchown acts on links themselves rather than on their targets, so no link in the tree can
    // pass ownership to something outside it.
    for (const auto& item : fs::recursive_directory_iterator(root)) ::lchown(item.path().c_str(), owner, owner);
}

// Lays the module out at <folder>/m readable by all and owned by the other user, with a path to
// it that the other user may walk.
fs::path layOutForOtherUser(const TestFolder& folder) {
    ::chmod(folder.path().c_str(), 0755);
    // The enclosing folder is opened to 0755 first so the other user can walk to m. Files go in at
    // 0644, and every subfolder is set to 0755 below, so that user can both read and list the tree
    // once ownership moves.
    layOut(folder / "m", treeFiles(), 0644);
    for (const auto& item : fs::recursive_directory_iterator(folder / "m")) {
        if (item.is_directory()) ::chmod(item.path().c_str(), 0755);
    }
    ::chmod((folder / "m").c_str(), 0755);
    chownTree(folder / "m", otherUserID);
    return folder / "m";
}

// runAsOtherUser returns an int from the other user's process, so outcome names map to numbers: ok
// 0, corruptPackage 1, unsafePath 2, filesystem 3. Any other name, such as cancelled, maps to 4.
int exitCodeFor(const std::string& outcome) {
    if (outcome == "ok") return 0;
    if (outcome == "corruptPackage") return 1;
    if (outcome == "unsafePath") return 2;
    if (outcome == "filesystem") return 3;
    return 4;
}

}  // namespace

TEST(OptionalModuleFilesVerifyTest, AMatchingTreePassesAndGetsTheCatalogModes) {
    asio::thread_pool pool(3);
    // Runs once with no pool, which checks the files one after another, and once with the
    // three-thread pool.
    for (asio::thread_pool* usedPool : {static_cast<asio::thread_pool*>(nullptr), &pool}) {
        SCOPED_TRACE(usedPool ? "side by side" : "in order");
        TestFolder folder;
        // Files are laid out at 0600 and readme is opened to 0777, so the expected modes can only
        // come from verify. The empty folder is absent from the package and still passes, so an
        // empty directory is not treated as a stray.
        layOut(folder / "m", treeFiles(), 0600);
        ::chmod((folder / "m/readme.txt").c_str(), 0777);
        fs::create_directory(folder / "m/empty folder");

        // The third argument is an empty stop token, so nothing cancels the check.
        OptionalModuleFiles::verify(folder / "m", packageOf(treeFiles()), {}, usedPool, 4);
        EXPECT_EQ(TestFolder::mode(folder / "m/bin/tool"), 0755u);
        EXPECT_EQ(TestFolder::mode(folder / "m/lib/deep/er/data.bin"), 0644u);
        EXPECT_EQ(TestFolder::mode(folder / "m/models/a b/c (1).bin"), 0644u);
        EXPECT_EQ(TestFolder::mode(folder / "m/readme.txt"), 0644u);
    }
}

TEST(OptionalModuleFilesVerifyTest, TreesThatDifferFromThePackageAreRefused) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root, const fs::path& outside)> change;
        const char* expected;
    };
    // Contents that differ from the package give corruptPackage: strays (even hidden ones),
    // missing files, a changed size, bytes changed at the same size (which only hashing can
    // catch), and a folder in a file's place. Anything that is neither a plain file nor a folder
    // gives unsafePath: links, even ones leading to identical bytes, and a named pipe.
    const std::vector<Case> cases{
        {"hidden stray file", [](auto& root, auto&) { TestFolder::write(root / "models/.cache", "x"); }, "corruptPackage"},
        {"stray file at the top", [](auto& root, auto&) { TestFolder::write(root / "extra", "x"); }, "corruptPackage"},
        {"missing file", [](auto& root, auto&) { fs::remove(root / "readme.txt"); }, "corruptPackage"},
        {"wrong size", [](auto& root, auto&) { TestFolder::write(root / "readme.txt", "read me!"); }, "corruptPackage"},
        {"same size, other bytes", [](auto& root, auto&) { TestFolder::write(root / "readme.txt", "READ ME"); }, "corruptPackage"},
        {"catalog file replaced by a folder",
         [](auto& root, auto&) {
             fs::remove(root / "readme.txt");
             fs::create_directory(root / "readme.txt");
         },
         "corruptPackage"},
        {"link to a file inside the tree", [](auto& root, auto&) { fs::create_symlink(root / "readme.txt", root / "bin/alias"); },
         "unsafePath"},
        {"catalog file replaced by a link to identical bytes",
         [](auto& root, auto& outside) {
             // The outside copy holds exactly the catalog bytes, so the link alone is what gets
             // refused.
             TestFolder::write(outside / "readme.txt", "read me");
             fs::remove(root / "readme.txt");
             fs::create_symlink(outside / "readme.txt", root / "readme.txt");
         },
         "unsafePath"},
        {"folder replaced by a link to an identical folder",
         [](auto& root, auto& outside) {
             // The whole models folder moves out and a link takes its place, so every file reached
             // through the link still matches.
             fs::rename(root / "models", outside / "models");
             fs::create_directory_symlink(outside / "models", root / "models");
         },
         "unsafePath"},
        {"named pipe", [](auto& root, auto&) { ::mkfifo((root / "bin/pipe").c_str(), 0600); }, "unsafePath"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TestFolder folder;
        layOut(folder / "m", treeFiles());
        // The sibling folder gives the link cases a target outside the module root.
        fs::create_directory(folder / "outside");
        testCase.change(folder / "m", folder / "outside");
        EXPECT_EQ(outcomeOf([&] { OptionalModuleFiles::verify(folder / "m", packageOf(treeFiles())); }), testCase.expected);
    }
}

TEST(OptionalModuleFilesVerifyTest, ARootReachedThroughALinkIsRefused) {
    TestFolder folder;
    layOut(folder / "m", treeFiles());
    fs::create_directory_symlink(folder / "m", folder / "via");
    // The linked root is refused even though its target is a good tree.
    EXPECT_EQ(outcomeOf([&] { OptionalModuleFiles::verify(folder / "via", packageOf(treeFiles())); }), "unsafePath");
    // A root that does not exist counts as a corrupt package, not as a file-system error.
    EXPECT_EQ(outcomeOf([&] { OptionalModuleFiles::verify(folder / "absent", packageOf(treeFiles())); }), "corruptPackage");
}

TEST(OptionalModuleFilesVerifyTest, AForeignOwnerAnywhereIsUnsafe) {
    if (!canChangeOwners()) GTEST_SKIP() << "needs root to hand files to another user";
    // A file, a folder, and a file below that folder are each handed to the other user in turn.
    for (const char* item : {"readme.txt", "lib/deep", "lib/deep/er/data.bin"}) {
        SCOPED_TRACE(item);
        TestFolder folder;
        layOut(folder / "m", treeFiles());
        ASSERT_EQ(::lchown((folder / "m" / item).c_str(), otherUserID, otherUserID), 0);
        EXPECT_EQ(outcomeOf([&] { OptionalModuleFiles::verify(folder / "m", packageOf(treeFiles())); }), "unsafePath");
    }
}

TEST(OptionalModuleFilesVerifyTest, AFolderTheCheckerCannotListIsACorruptPackage) {
    if (!canChangeOwners()) GTEST_SKIP() << "needs root to act as another user";
    TestFolder folder;
    const auto root = layOutForOtherUser(folder);
    const auto package = packageOf(treeFiles());

    // Readable, the same tree passes for its owner.
    EXPECT_EQ(runAsOtherUser([&] { return exitCodeFor(outcomeOf([&] { OptionalModuleFiles::verify(root, package); })); }), 0);
    // Searchable but not listable: the files below it cannot be found.
    ::chmod((root / "lib/deep").c_str(), 0300);
    // Mode 0300 leaves the owner write and search bits but no read bit, so lib/deep cannot be
    // listed. verify reports that as corruptPackage (1), not as a file-system error.
    EXPECT_EQ(runAsOtherUser([&] { return exitCodeFor(outcomeOf([&] { OptionalModuleFiles::verify(root, package); })); }), 1);
}

TEST(OptionalModuleFilesVerifyTest, AFileOfTheWrongSizeIsNeverOpenedForHashing) {
    if (!canChangeOwners()) GTEST_SKIP() << "needs root to act as another user";
    TestFolder folder;
    const auto root = layOutForOtherUser(folder);
    const auto package = packageOf(treeFiles());
    // The owner cannot read a file without read bits: hashing it would fail with a file-system error.
    ::chmod((root / "readme.txt").c_str(), 0000);
    // The size still matches, so verify goes on to open the unreadable file for hashing and fails
    // with filesystem (3).
    EXPECT_EQ(runAsOtherUser([&] { return exitCodeFor(outcomeOf([&] { OptionalModuleFiles::verify(root, package); })); }), 3);

    // With a wrong size it is refused on its size alone.
    TestFolder::write(root / "readme.txt", "longer than before");
    ::chmod((root / "readme.txt").c_str(), 0000);
    ::lchown((root / "readme.txt").c_str(), otherUserID, otherUserID);
    // The test process rewrote the file, so its owner is handed back and its mode cleared again;
    // only the size now differs from the run above. Getting corruptPackage (1) instead of
    // filesystem (3) shows the size is compared before the file is opened.
    EXPECT_EQ(runAsOtherUser([&] { return exitCodeFor(outcomeOf([&] { OptionalModuleFiles::verify(root, package); })); }), 1);
}

TEST(OptionalModuleFilesVerifyTest, AStopRequestEndsTheCheckWithCancellation) {
    TestFolder folder;
    layOut(folder / "m", treeFiles());
    std::stop_source stop;
    // The stop is requested before verify is called. Even with a two-thread pool, the check must
    // end as cancelled rather than ok.
    stop.request_stop();
    asio::thread_pool pool(2);
    EXPECT_EQ(outcomeOf([&] { OptionalModuleFiles::verify(folder / "m", packageOf(treeFiles()), stop.get_token(), &pool, 3); }),
              "cancelled");
}
