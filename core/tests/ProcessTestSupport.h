#pragma once

// Helpers for tests that run real child process trees.

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ChildProcess.h"
#include "Platform/CoreLoop.h"
#include "Platform/FileDescriptor.h"
#include "Platform/Pidfd.h"
#include "Platform/ProcessTable.h"

namespace stagora::testing {

inline std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How long a test waits for what must come: an exit, a start, a restart, a line in a log. Sized
// for a machine whose every core and its disk are busy (a parallel build): there one fsync can
// take seconds, and a supervisor's restart queues several of them (the lease's, the worker's
// readiness document's). A wait ends as soon as its condition holds, so a passing test pays
// nothing for this; only a failing one waits it out. Waits that bound how long something may
// take, or that show something does not happen, keep their own short limits.
inline constexpr std::chrono::milliseconds patience = std::chrono::seconds(60);

// Polls `condition` every 5 ms for at most `limit`.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = patience) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

inline bool isAlive(pid_t pid) {
    auto lookup = ProcessTable().read(pid);
    return lookup.kind == ProcessLookup::Kind::found && !lookup.stat.hasEnded();
}

inline std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : ProcessTable().readAll().value_or(std::vector<ProcessStat>{})) {
        if (entry.parentProcessIdentifier == parent && !entry.hasEnded()) children.push_back(entry.processIdentifier);
    }
    return children;
}

// A child launched through the launcher whose exit report the test can wait for.
struct LaunchedChild {
    std::shared_ptr<ChildProcess> process;
    std::shared_ptr<std::promise<ChildExitStatus>> exited;
    std::future<ChildExitStatus> exitReport;
};

inline LaunchedChild launchChild(CoreLoop& loop, ChildProcessSpec launchSpec) {
    LaunchedChild child;
    child.exited = std::make_shared<std::promise<ChildExitStatus>>();
    child.exitReport = child.exited->get_future();
    auto reports = std::make_shared<int>(0);
    child.process = ChildProcess::launch(loop.executor(), launchSpec, [promise = child.exited, reports](const auto&, const ChildExitStatus& status) {
        if ((*reports)++ == 0) promise->set_value(status);
    });
    return child;
}

inline LaunchedChild launchShell(CoreLoop& loop, const std::string& script) {
    ChildProcessSpec launchSpec;
    launchSpec.executable = "/bin/sh";
    launchSpec.arguments = {"-c", script};
    launchSpec.environment = {{"PATH", "/usr/bin:/bin"}};
    return launchChild(loop, launchSpec);
}

// A shell running `script`, in which "$0" names `pidFile`, where the script writes a pid.
inline LaunchedChild launchShellReporting(CoreLoop& loop, const std::string& script, const std::filesystem::path& pidFile) {
    ChildProcessSpec launchSpec;
    launchSpec.executable = "/bin/sh";
    launchSpec.arguments = {"-c", script, pidFile.string()};
    launchSpec.environment = {{"PATH", "/usr/bin:/bin"}};
    return launchChild(loop, launchSpec);
}

// The pid that a script wrote into `pidFile`, once it is there; 0 when none came.
inline pid_t reportedPid(const std::filesystem::path& pidFile) {
    pid_t pid = 0;
    eventually([&] { return (pid = std::atoi(readWhole(pidFile).c_str())) > 0; });
    return pid;
}

// A tree of shells: root -> middle -> leaf, where the leaf is `sleep` itself or, when deaf, a
// shell ignoring SIGTERM with a `sleep` below it that inherits the ignored signal. Each shell
// keeps running `wait`, so it stays the parent of the level below.
inline LaunchedChild launchTree(CoreLoop& loop, bool deafLeaf = false, int seconds = 30) {
    const std::string n = std::to_string(seconds);
    const std::string leaf = deafLeaf ? "trap \\\"\\\" TERM; sleep " + n + " & wait" : "exec sleep " + n;
    return launchShell(loop, "/bin/sh -c '/bin/sh -c \"" + leaf + "\" & wait' & wait");
}

// Kills a process when the scope ends, so that a check that fails leaves nothing running. The
// pidfd is opened at once and cannot reach another process once this one has been reaped.
class KilledAtScopeEnd {
public:
    explicit KilledAtScopeEnd(pid_t pid) : handle_(pid > 0 ? pidfd::open(pid) : -1) {}
    ~KilledAtScopeEnd() {
        if (handle_) pidfd::sendSignal(handle_.get(), SIGKILL);
    }

private:
    FileDescriptor handle_;
};

// Starts a child through clone3, with the pid `number` when it is not 0 (which only a program that
// may choose pids can ask for). The child runs `body`, async-signal-safe calls only, and exits with
// its result. Returns the child's pid, or -1 with errno set.
template <class Body>
pid_t cloneChild(pid_t number, Body body) {
    clone_args arguments{};
    arguments.exit_signal = SIGCHLD;
    pid_t wanted = number;
    if (number > 0) {
        arguments.set_tid = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&wanted));
        arguments.set_tid_size = 1;
    }
    long pid = ::syscall(SYS_clone3, &arguments, sizeof arguments);
    if (pid == 0) ::_exit(body());
    return static_cast<pid_t>(pid);
}

// Whether this program may choose the pid of a child it starts.
inline bool mayChoosePids() {
    const pid_t freed = cloneChild(0, [] { return 0; });
    if (freed <= 0) return false;
    ::waitpid(freed, nullptr, 0);
    const pid_t again = cloneChild(freed, [] { return 0; });
    if (again > 0) ::waitpid(again, nullptr, 0);
    // Somebody else may have taken the number meanwhile; a refusal comes before that check.
    return again > 0 || errno == EEXIST;
}

// A script started as the update hand-over starts its own: a middle child calls setsid, starts
// the script and exits at once, leaving the script (which waits until it is killed) in a session
// and group numbered after the middle child, and an orphan of ours when this program is a child
// subreaper. The middle child gets the pid `number` when it is not 0; it is left unreaped.
struct HandOverScript {
    pid_t middle = -1;
    pid_t script = -1;
};

inline std::optional<HandOverScript> startLikeTheUpdateHandOver(pid_t number = 0) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    const int writeEnd = ends[1];
    const pid_t middle = cloneChild(number, [writeEnd] {
        ::setsid();
        const pid_t script = cloneChild(0, [] {
            for (;;) ::pause();
            return 0;
        });
        return ::write(writeEnd, &script, sizeof script) == static_cast<ssize_t>(sizeof script) && script > 0 ? 0 : 1;
    });
    const int saved = errno;
    ::close(ends[1]);
    HandOverScript started;
    started.middle = middle;
    if (middle > 0 && ::read(ends[0], &started.script, sizeof started.script) != static_cast<ssize_t>(sizeof started.script)) {
        started.script = -1;
    }
    ::close(ends[0]);
    if (middle <= 0) {
        errno = saved;
        return std::nullopt;
    }
    return started;
}

}  // namespace stagora::testing
