#pragma once

// A child forked from the test process to play a process of its own (a presenter, a third party
// on the bus); it reports what it sees as lines on a pipe.

#include "KaraokeGuardProcess.h"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace stagora::testing {

struct Child {
    pid_t pid = -1;
    std::unique_ptr<LineReader> events;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The child's next report line.
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) { return events->next(limit); }
};

// Forks a child that runs `body` with a main loop of its own and the write end of a pipe for
// its report lines; the child ends when `body` returns.
template <class Body>
std::unique_ptr<Child> forkChild(Body body) {
    int fds[2];
    if (::pipe(fds) != 0) return nullptr;
    auto child = std::make_unique<Child>();
    child->pid = ::fork();
    if (child->pid == 0) {
        ::close(fds[0]);
        body(g_main_loop_new(nullptr, FALSE), fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    child->events = std::make_unique<LineReader>(fds[0]);
    return child;
}

}  // namespace stagora::testing
