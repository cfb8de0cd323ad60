/*
 * Runs copies of /bin/sleep under chosen names as real processes and checks which ones
 * ReaperSetupService::isReaperRunning counts. A process of the current user named exactly reaper
 * counts, even after its file was deleted or when it was started through a link. Other spellings,
 * longer names and another user's process do not count. Each test waits on /proc/<pid>/exe until
 * the child has executed the copy, so no check sees the test's own image. One case also shows that
 * configure defers and writes nothing while such a process runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

#include "ForkedChild.h"
#include "Reaper/ReaperSetupFileError.h"
#include "Reaper/ReaperSetupService.h"
#include "SpawnedProcess.h"
#include "TestFolder.h"
#include "../../../testing/MachineLock.h"

using namespace stagora;
namespace fs = std::filesystem;

namespace {

// Waits until the spawned program has replaced the test's image (its /proc exe names it).
bool waitForExecutable(pid_t pid, const fs::path& program) {
    // Tries up to 500 times, 2 ms apart, which is about one second. The error_code overload keeps
    // a missing /proc entry from throwing; its empty result never equals program.
    for (int i = 0; i < 500; ++i) {
        std::error_code error;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace

TEST(ReaperRunningIntegrationTest, AProcessNamedReaperOfThisUserCounts) {
    // The process table is the whole machine's: tests that start programs named reaper take turns.
    stagora::testing::MachineLock lock("reaper-process");
    // The copies are given mode 0755 so they can be run under their new names.
    TestFolder folder;
    fs::copy_file("/bin/sleep", folder / "reaper");
    fs::copy_file("/bin/sleep", folder / "REAPER");
    fs::copy_file("/bin/sleep", folder / "reaper-helper");
    ::chmod((folder / "reaper").c_str(), 0755);
    ::chmod((folder / "REAPER").c_str(), 0755);
    ::chmod((folder / "reaper-helper").c_str(), 0755);

    // Names that are not exactly "reaper" do not count.
    {
        SpawnedProcess upper({(folder / "REAPER").string(), "30"});
        SpawnedProcess longer({(folder / "reaper-helper").string(), "30"});
        // A check made before both children have executed would see the test binary's image and
        // prove nothing.
        ASSERT_TRUE(waitForExecutable(upper.pid(), folder / "REAPER"));
        ASSERT_TRUE(waitForExecutable(longer.pid(), folder / "reaper-helper"));
        EXPECT_FALSE(ReaperSetupService::isReaperRunning());
    }
    {
        SpawnedProcess reaper({(folder / "reaper").string(), "30"});
        ASSERT_TRUE(waitForExecutable(reaper.pid(), folder / "reaper"));
        EXPECT_TRUE(ReaperSetupService::isReaperRunning());

        // The default check holds a set-up back: nothing written, nothing backed up.
        ApplicationPaths paths(folder / "data", folder / "cache", folder / "config/REAPER", folder.path());
        fs::create_directories(paths.reaperResource() / "Scripts/Stagora");
        TestFolder::write(paths.reaperResource() / "Scripts/Stagora/Stagora.lua", "-- bridge\n");
        TestFolder::write(paths.reaperResource() / "reaper-kb.ini", "");
        // The resource folder holds the bridge script and an empty reaper-kb.ini, so the set-up
        // has its inputs and is held back by the running process alone.
        auto report = ReaperSetupService(paths, std::nullopt).configure(std::nullopt);
        EXPECT_EQ(report.action, ReaperSetupState::deferred(ReaperSetupFileError::reaperRunning().message()));
        EXPECT_EQ(report.backupDirectory, std::nullopt);
        EXPECT_EQ(TestFolder::read(paths.reaperResource() / "reaper-kb.ini"), "");
        EXPECT_FALSE(fs::exists(paths.backups()));

        // After the stop the answer changes, so the process table is read again on this call.
        reaper.stop();
        EXPECT_FALSE(ReaperSetupService::isReaperRunning());
    }
}

TEST(ReaperRunningIntegrationTest, AReaperWhoseProgramFileChangedStillCounts) {
    stagora::testing::MachineLock lock("reaper-process");
    struct Case {
        const char* name;
        const char* program;  // the file that is run
        const char* started;  // the path it is started through
        bool removeWhileRunning;
    };
    // Upgraded while open: the running image no longer has a name on disk. Started through
    // a link named reaper: the link's name is the process's, the target's is the image's.
    const Case cases[] = {
        {"program deleted while it runs", "reaper", "reaper", true},
        {"started through a link named reaper", "daw", "reaper", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        fs::copy_file("/bin/sleep", folder / c.program);
        ::chmod((folder / c.program).c_str(), 0755);
        // A link is made only when the started name differs from the program file, as in the daw
        // case.
        if (std::string(c.started) != c.program) fs::create_symlink(folder / c.program, folder / c.started);
        SpawnedProcess reaper({(folder / c.started).string(), "30"});
        // /proc/<pid>/exe resolves the link, so the wait is for the target's path (daw), not the
        // link's name.
        ASSERT_TRUE(waitForExecutable(reaper.pid(), folder / c.program));
        if (c.removeWhileRunning) {
            fs::remove(folder / c.program);
            std::error_code error;
            const fs::path image = fs::read_symlink("/proc/" + std::to_string(reaper.pid()) + "/exe", error);
            // The kernel appends " (deleted)" to the exe link of an image whose file was removed.
            // The check must still count such a process.
            ASSERT_TRUE(image.string().ends_with("/reaper (deleted)")) << image;
        }
        EXPECT_TRUE(ReaperSetupService::isReaperRunning());
        reaper.stop();
        EXPECT_FALSE(ReaperSetupService::isReaperRunning());
    }
}

TEST(ReaperRunningIntegrationTest, AReaperOfAnotherUserDoesNotCount) {
    if (!canChangeOwners()) GTEST_SKIP() << "needs root to run a program as another user";
    stagora::testing::MachineLock lock("reaper-process");
    // The folder is opened to others (0755) so the other user can reach and run the copy.
    TestFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    fs::copy_file("/bin/sleep", folder / "reaper");
    ::chmod((folder / "reaper").c_str(), 0755);
    pid_t child = ::fork();
    if (child == 0) {
        // The group is dropped first, because once the user ID is no longer root setresgid would
        // be refused. If either drop or execl fails, the child leaves with _exit(127) and skips
        // the parent's exit handlers.
        if (::setresgid(otherUserID, otherUserID, otherUserID) == 0 && ::setresuid(otherUserID, otherUserID, otherUserID) == 0) {
            ::execl((folder / "reaper").c_str(), "reaper", "30", static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    // Both results are taken before any assertion, so the child is always killed and reaped even
    // when a later ASSERT returns early.
    const bool started = waitForExecutable(child, folder / "reaper");
    const bool running = ReaperSetupService::isReaperRunning();
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(started);
    EXPECT_FALSE(running);
}
