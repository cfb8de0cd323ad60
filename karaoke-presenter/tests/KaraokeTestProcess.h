/*
 * Starts a program with posix_spawn and collects its standard output and error through two pipes
 * until both close or a time limit passes. It then reaps the child and reports how it ended.
 * runPresenterProgram only supplies the presenter's path.
 */
#pragma once

// Runs the presenter program as a child for the tests that need a real process.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace stagora::testing {

struct FinishedProcess {
    int exitCode = -1;  // -1 when it did not end in time or died of a signal
    std::string out;
    std::string err;
};

// Standard input is /dev/null, so a child that reads input sees end of file at once instead of
// waiting.
inline FinishedProcess runProgram(const std::string& program, const std::vector<std::string>& arguments,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    FinishedProcess result;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Descriptors made by dup2 do not keep close-on-exec, so only 1 and 2 reach the child while
    // the O_CLOEXEC pipe ends close there.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<std::string> all = {program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so program must be a path.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // A read of 0 at end of file, or a failed read, retires that pipe.
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    // A pipe still open means the deadline passed, so the child is killed first; otherwise waitpid
    // could block.
    if (open > 0) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // exitCode is set only for a normal exit that followed both pipes closing.
    if (open == 0 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

inline FinishedProcess runPresenterProgram(const std::vector<std::string>& arguments,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return runProgram(STAGORA_KARAOKE_PRESENTER, arguments, limit);
}

}  // namespace stagora::testing
