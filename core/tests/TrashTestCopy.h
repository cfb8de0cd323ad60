#pragma once

// Tests that use the real Trash run their body again in a fresh copy of the test program:
// GLib reads HOME and XDG_DATA_HOME once per process and keeps them, so only a new process can
// be given a home of its own, on the same file system as the items it trashes (wherever the
// temporary folder lies: a tmpfs /tmp has no Trash of its own). A test that needs a file system
// without any Trash gets a private tmpfs, mounted in a mount namespace of the copy's own (or a
// folder on /dev/shm where it may not mount).
//
//   TEST(..., X) {
//       if (auto home = trashTestHome()) { ...the body, with home/xdg-data/Trash...; trashTestFinished(*home); return; }
//       TestFolder home;  ...set-up...
//       ASSERT_EQ(runCurrentTestWithHome(home.path()), 0);  ...checks of what the copy left...
//   }
//
// and for a body that works in noTrashFolder(), the second half is STAGORA_RUN_CURRENT_TEST_WITHOUT_A_TRASH().

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestFolder.h"

extern char** environ;

namespace stagora::testing {

// Set in the copy only: its home, and the folder whose file system has no Trash.
inline constexpr const char* trashTestHomeVariable = "STAGORA_TRASH_TEST_HOME";
inline constexpr const char* noTrashFolderVariable = "STAGORA_TRASH_TEST_NO_TRASH";

// The copy's exit codes for what it could not even start, and for a copy that ran no test.
inline constexpr int copyCouldNotMount = 253;
inline constexpr int copyRanNothing = 254;

inline std::optional<std::filesystem::path> trashTestHome() {
    if (const char* home = std::getenv(trashTestHomeVariable)) return std::filesystem::path(home);
    return std::nullopt;
}

// In the copy of runCurrentTestWithoutATrash: a folder on a file system without a Trash.
inline std::optional<std::filesystem::path> noTrashFolder() {
    if (const char* folder = std::getenv(noTrashFolderVariable)) return std::filesystem::path(folder);
    return std::nullopt;
}

// The copy says it got to the end of its body (a copy that matched no test also exits with 0).
inline void trashTestFinished(const std::filesystem::path& home) { TestFolder::write(home / "copy-finished", ""); }

struct TrashTestCopy {
    std::filesystem::path home;
    // Handed to the copy as noTrashFolder().
    std::optional<std::filesystem::path> noTrash;
    // Mount a fresh tmpfs on `noTrash` for the copy alone.
    bool mountTmpfs = false;
};

// Runs the current test again in a new process whose HOME is `copy.home` and whose Trash is
// <home>/xdg-data/Trash; answers its exit code (0 when every expectation in it held).
inline int runCurrentTestInCopy(const TrashTestCopy& copy) {
    namespace fs = std::filesystem;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string variable(*entry);
        if (variable.starts_with("HOME=") || variable.starts_with("XDG_DATA_HOME=")) continue;
        variables.push_back(variable);
    }
    variables.push_back("HOME=" + copy.home.string());
    variables.push_back("XDG_DATA_HOME=" + (copy.home / "xdg-data").string());
    variables.push_back(std::string(trashTestHomeVariable) + "=" + copy.home.string());
    if (copy.noTrash) variables.push_back(std::string(noTrashFolderVariable) + "=" + copy.noTrash->string());
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv{program.data(), const_cast<char*>(filter.c_str()), nullptr};
    fs::remove(copy.home / "copy-finished");
    const std::string mountPoint = copy.noTrash ? copy.noTrash->string() : std::string();
    const pid_t child = ::fork();
    if (child == 0) {
        // Only raw system calls between fork and exec. The new mount namespace keeps the tmpfs
        // from ever being seen outside the copy, and it goes away with the copy.
        if (copy.mountTmpfs) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "mode=0755") != 0) {
                ::_exit(copyCouldNotMount);
            }
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 255;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == copyCouldNotMount) return copyCouldNotMount;
    if (!fs::exists(copy.home / "copy-finished")) return copyRanNothing;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

inline int runCurrentTestWithHome(const std::filesystem::path& home) { return runCurrentTestInCopy({home, std::nullopt, false}); }

// The same, with noTrashFolder() on a file system that no Trash serves: a tmpfs of the copy's own
// where it may mount one (as root), else a folder on /dev/shm when that is a file system other
// than the home's. Answers nothing when neither can be had; the test then has nothing to show.
inline std::optional<int> runCurrentTestWithoutATrash(const std::filesystem::path& home) {
    namespace fs = std::filesystem;
    const fs::path mountPoint = home / "no-trash";
    fs::create_directories(mountPoint);
    const int code = runCurrentTestInCopy({home, mountPoint, true});
    if (code != copyCouldNotMount) return code;
    struct stat homeStatus {}, shmStatus {};
    if (::stat(home.c_str(), &homeStatus) != 0 || ::stat("/dev/shm", &shmStatus) != 0 || homeStatus.st_dev == shmStatus.st_dev) {
        return std::nullopt;
    }
    std::string pattern = "/dev/shm/stagora-no-trash-XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    const int fallback = runCurrentTestInCopy({home, fs::path(pattern), false});
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
    return fallback;
}

}  // namespace stagora::testing

// The parent's half of a test whose copy works in noTrashFolder(): runs the copy and passes on its
// verdict, or skips the test where no file system without a Trash can be had.
#define STAGORA_RUN_CURRENT_TEST_WITHOUT_A_TRASH()                                          \
    do {                                                                                    \
        TestFolder copyHome;                                                                \
        const auto copyCode = ::stagora::testing::runCurrentTestWithoutATrash(copyHome.path()); \
        if (!copyCode) GTEST_SKIP() << "no file system without a Trash can be had here";    \
        ASSERT_EQ(*copyCode, 0);                                                            \
    } while (false)
