/*
 * Runs the built presenter program as a child process and checks its exit code, standard output
 * and standard error. Failures before the run loop give exit code 2 and a single prefixed line on
 * standard error. list prints one JSON line of displays whose identifiers stay the same across
 * runs and across a monitor being switched off and on. A write to a closed pipe is reported as an
 * error rather than ending the process. Tests that need an X display, root or the dummy driver
 * skip themselves when these are absent.
 */
#include <gtest/gtest.h>

#include "KaraokeDisplayDescriptor.h"
#include "KaraokeTestProcess.h"

#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sstream>
#include <unistd.h>

using namespace stagora;
using stagora::testing::runPresenterProgram;

namespace {

const std::string uuid = "5f0c1c9e-8f4d-4a51-9b7a-0d3c2e1f4a6b";
const std::string url = "http://127.0.0.1:4173/karaoke/presenter";

}  // namespace

TEST(KaraokePresenterEntryIntegrationTest, FailuresBeforeTheRunLoopWriteOneErrorLine) {
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // The present line is one the parser accepts, as the command tests show; the program refuses
    // it only because no safety ticket is given.
    const Case cases[] = {
        {{}, "StagoraKaraokePresenter: Expected `list`, `present`, or `safety`.\n"},
        {{"present", "--display-id", uuid, "--url", url},
         "StagoraKaraokePresenter: Karaoke presentation requires a native safety ticket.\n"},
        {{"safety", "--session-id", "nope"},
         "StagoraKaraokePresenter: Safety ticket requires a session UUID, non-system process ID, and nonnegative "
         "generation.\n"},
    };
    for (const auto& c : cases) {
        const auto finished = runPresenterProgram(c.arguments);
        EXPECT_EQ(finished.exitCode, 2);
        EXPECT_EQ(finished.err, c.err);
        EXPECT_EQ(finished.out, "");
    }
}

TEST(KaraokePresenterListGuiTest, ListsTheDisplaysOfTheServer) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/with-display)";
    const auto finished = runPresenterProgram({"list"});
    ASSERT_EQ(finished.exitCode, 0) << finished.err;
    ASSERT_FALSE(finished.out.empty());
    EXPECT_EQ(finished.out.back(), '\n');
    // The only newline is the last character, so the whole list is a single JSON line.
    EXPECT_EQ(finished.out.find('\n'), finished.out.size() - 1);
    const auto list = KaraokeDisplayList::fromJSON(nlohmann::json::parse(finished.out));
    ASSERT_FALSE(list.displays.empty());
    EXPECT_TRUE(list.displays.front().isPrimary);
    for (const auto& display : list.displays) {
        EXPECT_GT(display.width, 0);
        EXPECT_GT(display.height, 0);
        // 36 characters is the length of a hyphenated UUID.
        EXPECT_EQ(display.id.size(), 36u);
    }
    // Asking again names the same displays the same way.
    EXPECT_EQ(runPresenterProgram({"list"}).out, finished.out);
}

TEST(KaraokePresenterListGuiTest, ClosedOutputIsAFailedWriteNotTheEndOfTheProcess) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/with-display)";
    // Standard output is a pipe nobody reads any more: the write fails with EPIPE, and the
    // program, which ignores SIGPIPE, lives on to report it.
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends out of the child; only the copies made by dup2 onto 1 and
    // 2 stay open there.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    ::close(out[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child starts with the default SIGPIPE action, whatever the test runner set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // POSIX_SPAWN_SETSIGDEF makes the child take the default action for every signal in
    // pipeSignal.
    posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::string program = STAGORA_KARAOKE_PRESENTER, word = "list";
    // posix_spawn takes non-const char pointers, so the strings live in mutable std::string
    // storage.
    char* argv[] = {program.data(), word.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    ASSERT_EQ(spawned, 0);
    std::string errors;
    char buffer[4096];
    pollfd readable{err[0], POLLIN, 0};
    bool closed = false;
    // Reads standard error until end-of-file; if poll sees nothing for 20 seconds, closed stays
    // false and the child is killed below.
    while (!closed && ::poll(&readable, 1, 20000) > 0) {
        const ssize_t n = ::read(err[0], buffer, sizeof buffer);
        if (n > 0) errors.append(buffer, static_cast<std::size_t>(n));
        closed = n <= 0;
    }
    ::close(err[0]);
    if (!closed) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(closed) << "the presenter did not end; it wrote: " << errors;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // Exit code 2 with the text for EPIPE shows the write failure was reported and the process did
    // not end by signal.
    EXPECT_EQ(errors, "StagoraKaraokePresenter: Could not write the display list: Broken pipe.\n");
}

TEST(KaraokePresenterListGuiTest, TwoMonitorsKeepTheirIdentifiersWhenSwitchedOffAndOn) {
    // A private Xorg server with a custom configuration needs root, as the tests have in CI.
    if (::geteuid() != 0 || ::access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0) {
        GTEST_SKIP() << "needs root and the Xorg dummy driver";
    }
    const std::string script = std::string(STAGORA_SOURCE_DIR) + "/scripts/with-two-monitors";
    const auto finished = stagora::testing::runProgram(
        script,
        {"/bin/sh", "-c",
         "\"$0\" list && xrandr --output DUMMY1 --off && \"$0\" list && "
         "xrandr --output DUMMY1 --mode 1024x768 --left-of DUMMY0 && xrandr >/dev/null && \"$0\" list",
         STAGORA_KARAOKE_PRESENTER},
        std::chrono::seconds(60));
    ASSERT_EQ(finished.exitCode, 0) << finished.err;
    std::istringstream lines(finished.out);
    std::vector<KaraokeDisplayList> lists;
    // Each output line is one complete display list.
    for (std::string line; std::getline(lines, line);) lists.push_back(KaraokeDisplayList::fromJSON(nlohmann::json::parse(line)));
    ASSERT_EQ(lists.size(), 3u) << finished.out;

    const auto& both = lists[0].displays;
    ASSERT_EQ(both.size(), 2u) << finished.out << finished.err;
    EXPECT_TRUE(both[0].isPrimary);
    EXPECT_FALSE(both[1].isPrimary);
    EXPECT_EQ(both[0].width, 1280);
    EXPECT_EQ(both[0].height, 1024);
    EXPECT_EQ(both[1].width, 1024);
    EXPECT_EQ(both[1].height, 768);
    EXPECT_NE(both[0].id, both[1].id);

    ASSERT_EQ(lists[1].displays.size(), 1u);
    // With DUMMY1 off only the primary remains, equal to its first listing in every field.
    EXPECT_EQ(lists[1].displays[0], both[0]);
    // Back on, now to the left: the primary still comes first and both keep their identifiers.
    EXPECT_EQ(lists[2].displays, both);
}
