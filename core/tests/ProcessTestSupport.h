#pragma once

// Helpers for tests that run real child process trees.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// A tree of shells: root -> middle -> leaf, where the leaf is `sleep` itself or, when deaf, a
// shell ignoring SIGTERM with a `sleep` below it that inherits the ignored signal. Each shell
// keeps running `wait`, so it stays the parent of the level below.
inline LaunchedChild launchTree(CoreLoop& loop, bool deafLeaf = false, int seconds = 30) {
    const std::string n = std::to_string(seconds);
    const std::string leaf = deafLeaf ? "trap \\\"\\\" TERM; sleep " + n + " & wait" : "exec sleep " + n;
    return launchShell(loop, "/bin/sh -c '/bin/sh -c \"" + leaf + "\" & wait' & wait");
}

}  // namespace stagora::testing
