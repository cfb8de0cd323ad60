/*
 * Kills an installing child process with SIGKILL at each install step, then checks what is left on
 * disk. The disk must show either no module or a fully installed one, and the next manager must
 * clean up and install. After fork, the child builds its own loop and manager and swaps download,
 * extract or preflight for stubs. Each stub writes one byte to a pipe when the step is reached,
 * then sleeps. The parent polls that pipe, or an inotify watch for the last step, then kills and
 * reaps the child. Fresh managers then inspect the leftovers and reinstall.
 */
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Modules/ModuleManagerTestSupport.h"
#include "Modules/ModuleTestSupport.h"
#include "Modules/OptionalModuleFiles.h"

using namespace stagora;
using namespace stagora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto vision = OptionalModuleID::vision;

// Tells the parent that the install reached its step, then waits to be killed.
asio::awaitable<void> reachedStep(int signal) {
    const char byte = 'x';
    // A failed write ends the child at once with status 3, so installAndKill does not count the
    // attempt as signalled.
    if (::write(signal, &byte, 1) != 1) ::_exit(3);
    // The hour-long sleep parks the install at this step until the parent's kill arrives.
    co_await sleepFor(std::chrono::hours(1));
}

asio::awaitable<void> halfDownload(std::string archive, fs::path partial, int signal) {
    OptionalModuleFiles::prepareDirectory(partial.parent_path());
    // Only the first half of the archive is written (integer division: 500 bytes of a 1,001-byte
    // archive), leaving a partial download for the kill to interrupt.
    TestFolder::write(partial, archive.substr(0, archive.size() / 2));
    co_await reachedStep(signal);
}

asio::awaitable<void> wholeDownload(std::string archive, fs::path destination) {
    TestFolder::write(destination, archive);
    co_return;
}

asio::awaitable<void> extractThenStop(asio::thread_pool* pool, fs::path archive, fs::path destination, int signal) {
    // The real extraction runs to its end, so the kill finds a fully extracted staging tree.
    co_await OptionalModuleInstallerIO::extractArchive(*pool, archive, destination);
    co_await reachedStep(signal);
}

bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd waiting{fd, POLLIN, 0};
    // poll returns 1 only when the single descriptor has an event. A timeout (0) and an error (-1)
    // both read as not reached.
    return ::poll(&waiting, 1, static_cast<int>(limit.count())) == 1;
}

enum class Step { midDownload, afterDownload, afterExtraction, duringChecks, betweenActivationAndReceipt };

class OptionalModuleManagerCrashIntegrationTest : public ::testing::Test, public ModuleManagerHarness {
protected:
    BuiltModulePackage package = visionPackage();

    // Forks an installing process and kills it with SIGKILL once it has reached `step`. Answers
    // whether the kill landed at that step (the last one is caught by watching the rename, and the
    // process may be quicker than the kill).
    bool installAndKill(Step step) {
        int signal[2];
        if (::pipe(signal) != 0) throw std::runtime_error("pipe");
        int watch = -1;
        // The last step has no hook to signal from, so the parent watches the module folder for
        // the rename that activates the tree.
        if (step == Step::betweenActivationAndReceipt) {
            // The folders are made before the fork so the watch has a folder to attach to.
            fs::create_directories(optionalRoot / "vision");
            ::chmod(optionalRoot.c_str(), 0700);
            ::chmod((optionalRoot / "vision").c_str(), 0700);
            watch = ::inotify_init1(IN_CLOEXEC);
            ::inotify_add_watch(watch, (optionalRoot / "vision").c_str(), IN_MOVED_TO);
        }
        const pid_t child = ::fork();
        // The child closes the read end it does not use. _exit skips the atexit handlers and stdio
        // flushing it copied from the test process.
        if (child == 0) {
            ::close(signal[0]);
            runChild(step, signal[1]);
            ::_exit(0);
        }
        ::close(signal[1]);
        // With its write end closed, the parent waits up to 30 seconds on the watch for the last
        // step and on the pipe otherwise.
        const int awaited = watch >= 0 ? watch : signal[0];
        const bool reached = readable(awaited, 30s);
        ::kill(child, SIGKILL);
        // waitpid reaps the child, so its status tells whether the kill is what ended it.
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(signal[0]);
        if (watch >= 0) ::close(watch);
        if (!reached) return false;
        // Seeing the rename counts only if no receipt exists yet, that is, only if the kill fell
        // between activation and receipt. Otherwise the caller tries again.
        if (step == Step::betweenActivationAndReceipt) return !fs::exists(receipt(vision));
        // For the other steps, reaching the step counts only if the child died of the signal
        // rather than exiting.
        return WIFSIGNALED(status);
    }

    void runChild(Step step, int signal) {
        CoreLoop childLoop(2);
        OptionalModuleCatalog::Loaded loaded = OptionalModuleCatalog::load(bundle);
        // The child loads the catalog from the bundle itself and builds a manager that shares
        // nothing with the parent's objects.
        OptionalModuleManager::Configuration configuration{paths, std::move(loaded.catalog), loaded.catalogInvalid, nullptr};
        configuration.io = OptionalModuleInstallerIO::live(childLoop.blockingPool(), folder / "Worker",
                                                           OptionalModuleManager::partialsRoot(paths), links());
        // 1 << 40 bytes (1 TiB) are reported free, so the space check never stops the install.
        configuration.io.availableBytes = [](const fs::path&) { return std::int64_t{1} << 40; };
        const std::string archive = package.archive;
        // The partial file is named by the package's sha256 plus ".part" under the partials root.
        // The mid-download case later measures this same path.
        const fs::path partial = OptionalModuleManager::partialsRoot(paths) / (package.package.sha256 + ".part");
        if (step == Step::midDownload) {
            configuration.io.download = [archive, partial, signal](OptionalModulePackage, fs::path, OptionalModuleInstallerIO::Progress) {
                return halfDownload(archive, partial, signal);
            };
        } else {
            configuration.io.download = [archive](OptionalModulePackage, fs::path destination, OptionalModuleInstallerIO::Progress) {
                return wholeDownload(archive, std::move(destination));
            };
        }
        asio::thread_pool* pool = &childLoop.blockingPool();
        if (step == Step::afterDownload) {
            // After the download, extraction only signals, so a whole archive is left with nothing
            // extracted.
            configuration.io.extract = [signal](fs::path, fs::path) { return reachedStep(signal); };
        } else if (step == Step::afterExtraction) {
            configuration.io.extract = [pool, signal](fs::path archive, fs::path destination) {
                return extractThenStop(pool, std::move(archive), std::move(destination), signal);
            };
        } else if (step == Step::duringChecks) {
            // During the checks, only preflight is replaced, so download and extraction run for
            // real first.
            configuration.io.preflight = [signal](OptionalModulePackage, fs::path, OptionalModuleInstallerIO::InstalledRoots) {
                return reachedStep(signal);
            };
        }
        configuration.pool = pool;
        auto manager = std::make_shared<OptionalModuleManager>(std::move(configuration));
        // Each stub blocks for an hour, so once a step is reached the parent's kill always comes
        // before this install completes.
        childLoop.runUntilComplete(manager->install(vision, {}), 60s);
    }

    // What a fresh manager makes of the disk: the module is either not installed, or installed
    // with its receipt naming a folder that verifies.
    void expectOldOrNewState() {
        // The fresh manager inspects the disk as a new launch would.
        auto fresh = manager();
        const auto state = inspect(fresh)[static_cast<std::size_t>(vision)].state;
        const auto root = this->root(fresh, vision);
        if (state == ModuleInstallationState::ready) {
            ASSERT_TRUE(root);
            EXPECT_TRUE(fs::exists(receipt(vision)));
            EXPECT_TRUE(fs::is_directory(*root));
        } else {
            EXPECT_EQ(state, ModuleInstallationState::available);
            EXPECT_FALSE(root);
        }
    }
};

TEST_F(OptionalModuleManagerCrashIntegrationTest, AnInstallKilledAtAnyStepLeavesAConsistentStateThatTheNextInstallCleansUp) {
    publish({package});
    struct Case {
        const char* name;
        Step step;
    };
    for (const Case& c : {Case{"mid-download", Step::midDownload}, Case{"after the download", Step::afterDownload},
                          Case{"after extraction", Step::afterExtraction}, Case{"during the checks", Step::duringChecks},
                          Case{"between activation and receipt", Step::betweenActivationAndReceipt}}) {
        SCOPED_TRACE(c.name);
        bool landed = false;
        std::size_t stagedAtTheKill = 0;
        // The rename and the receipt lie a few system calls apart: try until the kill falls between.
        for (int attempt = 0; attempt < 10 && !landed; ++attempt) {
            // Each attempt starts from an empty module root.
            fs::remove_all(optionalRoot);
            landed = installAndKill(c.step);
            // Counted before expectOldOrNewState, because the fresh manager created there sweeps
            // the staging leftovers. The killed run must leave exactly one staged item.
            stagedAtTheKill = stagingLeftovers().size();
            expectOldOrNewState();
        }
        ASSERT_TRUE(landed);
        EXPECT_EQ(stagedAtTheKill, 1u);
        // The inspection of the next launch sweeps what the killed run staged.
        EXPECT_TRUE(stagingLeftovers().empty());
        if (c.step == Step::midDownload) {
            // The partial download survives the sweep and still holds exactly half the archive.
            EXPECT_EQ(fs::file_size(optionalRoot / ".downloads" / (package.package.sha256 + ".part")), package.archive.size() / 2);
        }
        if (c.step == Step::betweenActivationAndReceipt) {
            // The one entry is the activated tree that no receipt names.
            EXPECT_EQ(TestFolder::names(optionalRoot / "vision").size(), 1u);
        }

        auto next = manager();
        EXPECT_EQ(install(next, vision).state, ModuleInstallationState::ready);
        EXPECT_TRUE(stagingLeftovers().empty());
        const auto root = this->root(next, vision);
        ASSERT_TRUE(root);
        // After the reinstall, only the tree the receipt names remains, so the unnamed tree from
        // the killed run is gone.
        EXPECT_EQ(TestFolder::names(optionalRoot / "vision"), std::vector<std::string>{root->filename().string()});
        // No partial downloads are left behind.
        EXPECT_TRUE(TestFolder::names(optionalRoot / ".downloads").empty());
    }
}

}  // namespace
