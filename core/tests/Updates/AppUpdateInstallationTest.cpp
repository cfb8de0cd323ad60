/*
 * Tests AppUpdateInstallation's checks and marker files without running the install script.
 * preflight goes through a helper that maps a thrown error to its case. The ownership cases run it
 * in a forked child as another user, after chown hands the folder and the bundle over, and they
 * are skipped where owners cannot be changed. confirmLaunch and the resume-runtime note are
 * checked for one-shot use, their contents, mode 0600, and a false answer when the user cannot
 * write or remove them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "ForkedChild.h"
#include "SignedFeeds/AppUpdateError.h"
#include "TestFolder.h"
#include "Updates/AppUpdateInstallation.h"

using namespace stagora;
namespace fs = std::filesystem;

namespace {

// Answers nullopt when preflight passes and the error's case when it throws AppUpdateError. Other
// exceptions propagate.
std::optional<AppUpdateError::Case> preflightFailure(const fs::path& app, const std::vector<fs::path>& folders) {
    try {
        AppUpdateInstallation::preflight(app, folders);
        return std::nullopt;
    } catch (const AppUpdateError& error) {
        return error.value();
    }
}

}  // namespace

TEST(AppUpdateInstallationTest, StandardFoldersAreOptAndTheUsersLocalOpt) {
    // A home with a trailing slash yields no doubled slash, and /opt comes first.
    EXPECT_EQ(AppUpdateInstallation::standardFolders("/home/ana/"),
              (std::vector<fs::path>{"/opt", "/home/ana/.local/opt"}));
}

TEST(AppUpdateInstallationTest, TimingDefaultsAreTheApplicationsOwn) {
    AppUpdateInstallationTiming timing;
    // By default no opener path is set. The waits are 600 seconds to quit, 120 seconds to confirm,
    // and 30 seconds for the rest.
    EXPECT_EQ(timing.opener, fs::path());
    EXPECT_EQ(timing.quit, std::chrono::seconds(600));
    EXPECT_EQ(timing.confirm, std::chrono::seconds(120));
    EXPECT_EQ(timing.others, std::chrono::seconds(30));
}

TEST(AppUpdateInstallationTest, PreflightWantsABundleDirectlyInAGivenFolder) {
    TestFolder folder;
    const fs::path opt = folder / "opt";
    fs::create_directories(opt / "Stagora.app");
    fs::create_directories(opt / "Tools" / "Stagora.app");
    fs::create_directories(opt / "Stagora");
    fs::create_directories(opt / "Stagora.APP");
    fs::create_directories(folder / "Downloads" / "Stagora.app");
    fs::create_directories(folder / "other");
    // The first folder holds no bundle, and the second is given with a trailing slash, so folders
    // need not match textually.
    const std::vector<fs::path> folders{folder / "other", opt.string() + "/"};

    struct Case {
        fs::path app;
        std::optional<AppUpdateError::Case> failure;
    };
    // The bundle must lie directly in a listed folder once "." and ".." collapse, and its name
    // must end in ".app" exactly, in lower case. A missing bundle in the right place fails as
    // notWritable.
    const std::vector<Case> cases{
        {opt / "Stagora.app", std::nullopt},
        {opt / "Stagora.app/", std::nullopt},
        {opt / "Tools" / ".." / "Stagora.app", std::nullopt},
        {opt / "Tools" / "Stagora.app", AppUpdateError::Case::notInApplications},
        {folder / "Downloads" / "Stagora.app", AppUpdateError::Case::notInApplications},
        {opt / "Stagora", AppUpdateError::Case::notInApplications},
        {opt / "Stagora.APP", AppUpdateError::Case::notInApplications},
        // In place but not there: nothing to replace.
        {opt / "Missing.app", AppUpdateError::Case::notWritable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app.string());
        EXPECT_EQ(preflightFailure(c.app, folders), c.failure);
    }
    EXPECT_EQ(preflightFailure(opt / "Stagora.app", {}), AppUpdateError::Case::notInApplications);
}

TEST(AppUpdateInstallationTest, PreflightWantsTheFolderAndTheBundleWritableForTheUser) {
    if (!canChangeOwners()) GTEST_SKIP() << "needs root to hand files to another user";
    TestFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    const fs::path opt = folder / "opt";
    const fs::path app = opt / "Stagora.app";
    fs::create_directories(app);
    ::chmod(opt.c_str(), 0755);
    ::chmod(app.c_str(), 0755);

    struct Case {
        const char* name;
        bool folderIsTheirs;
        bool appIsTheirs;
        // The outcome travels back from the child as its exit code.
        int expected;  // 0 passes, 1 notWritable, 2 anything else
    };
    const std::vector<Case> cases{
        {"both theirs", true, true, 0},
        {"folder not theirs", false, true, 1},
        {"bundle not theirs", true, false, 1},
        {"neither theirs", false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row hands opt and the bundle either to the other user or to root. Only when both
        // are theirs does preflight pass.
        ASSERT_EQ(::chown(opt.c_str(), c.folderIsTheirs ? otherUserID : 0, 0), 0);
        ASSERT_EQ(::chown(app.c_str(), c.appIsTheirs ? otherUserID : 0, 0), 0);
        const int outcome = runAsOtherUser([&] {
            auto failure = preflightFailure(app, {opt});
            if (!failure) return 0;
            return *failure == AppUpdateError::Case::notWritable ? 1 : 2;
        });
        EXPECT_EQ(outcome, c.expected);
    }
}

TEST(AppUpdateInstallationTest, LaunchIsConfirmedOnceAndOnlyWhileTheUpdatesFolderExists) {
    TestFolder folder;
    const fs::path updates = folder / "Updates";
    // Without the folder the answer is false, and the folder is not created.
    EXPECT_FALSE(AppUpdateInstallation::confirmLaunch(updates, "2.0.0"));
    EXPECT_FALSE(fs::exists(updates));

    fs::create_directory(updates);
    EXPECT_TRUE(AppUpdateInstallation::confirmLaunch(updates, "2.0.0"));
    EXPECT_EQ(TestFolder::read(updates / "launched-2.0.0"), "2.0.0");
    EXPECT_EQ(TestFolder::mode(updates / "launched-2.0.0"), 0600u);
    // A second confirmation of the same version answers false, while a new version is confirmed
    // anew.
    EXPECT_FALSE(AppUpdateInstallation::confirmLaunch(updates, "2.0.0"));
    EXPECT_TRUE(AppUpdateInstallation::confirmLaunch(updates, "2.0.1"));
    // A version that is not a plain name never reaches outside the folder.
    EXPECT_FALSE(AppUpdateInstallation::confirmLaunch(updates, "../../escape"));
    EXPECT_FALSE(AppUpdateInstallation::confirmLaunch(updates, ""));
    // Only the two plain versions left markers.
    EXPECT_EQ(TestFolder::names(updates), (std::vector<std::string>{"launched-2.0.0", "launched-2.0.1"}));
}

TEST(AppUpdateInstallationTest, MarkersThatCannotBeWrittenOrRemovedAnswerFalse) {
    if (!canChangeOwners()) GTEST_SKIP() << "needs root to hand files to another user";
    TestFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    const fs::path updates = folder / "Updates";
    fs::create_directory(updates);
    ::chmod(updates.c_str(), 0755);
    EXPECT_EQ(runAsOtherUser([&] { return AppUpdateInstallation::confirmLaunch(updates, "2.0.0") ? 1 : 0; }), 0);
    EXPECT_TRUE(TestFolder::names(updates).empty());

    // Root writes the note, and the other user, unable to remove it, answers false and leaves it
    // in place.
    AppUpdateInstallation::rememberRunningRuntime(updates);
    EXPECT_EQ(runAsOtherUser([&] { return AppUpdateInstallation::consumeRunningRuntime(updates) ? 1 : 0; }), 0);
    EXPECT_TRUE(fs::exists(updates / "resume-runtime"));
}

TEST(AppUpdateInstallationTest, TheRunningRuntimeNoteIsConsumedOnce) {
    TestFolder folder;
    // Consuming before any remember answers false. A remember writes "1" with mode 0600, one
    // consume takes it away, and remembering into a missing folder throws.
    EXPECT_FALSE(AppUpdateInstallation::consumeRunningRuntime(folder.path()));
    AppUpdateInstallation::rememberRunningRuntime(folder.path());
    EXPECT_EQ(TestFolder::read(folder / "resume-runtime"), "1");
    EXPECT_EQ(TestFolder::mode(folder / "resume-runtime"), 0600u);
    EXPECT_TRUE(AppUpdateInstallation::consumeRunningRuntime(folder.path()));
    EXPECT_FALSE(fs::exists(folder / "resume-runtime"));
    EXPECT_FALSE(AppUpdateInstallation::consumeRunningRuntime(folder.path()));

    EXPECT_ANY_THROW(AppUpdateInstallation::rememberRunningRuntime(folder / "missing"));
}
