#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ProcessTable.h"

namespace stagora {

// How to start a child: arguments only (never a shell), an environment built by the caller
// (nothing is inherited), a working folder, standard input from /dev/null and standard output
// and error to one given descriptor. Every other descriptor is closed in the child.
struct ChildProcessSpec {
    std::filesystem::path executable;
    std::vector<std::string> arguments;  // after argv[0], which is the executable's path
    std::map<std::string, std::string> environment;
    std::filesystem::path workingDirectory;  // empty keeps ours
    int outputDescriptor = -1;               // -1 sends the output to /dev/null
};

// How a child ended.
struct ChildExitStatus {
    enum class Reason { exit, uncaughtSignal };
    Reason reason = Reason::exit;
    int status = 0;  // exit code, or the signal number

    // "exit_<code>" or "signal_<number>", as lifecycle events write it.
    std::string text() const;
    bool operator==(const ChildExitStatus&) const = default;
};

// A started child. Its exit is watched through a pidfd on the given executor and reported
// exactly once; the child is reaped then. The object lives at least until that report.
class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
public:
    using ExitHandler = std::function<void(const std::shared_ptr<ChildProcess>&, const ChildExitStatus&)>;

    // Starts the child in a session and process group of its own, with default signal handling
    // and an empty signal mask. Throws std::system_error when it cannot be started (missing program, bad folder).
    static std::shared_ptr<ChildProcess> launch(const asio::any_io_executor& executor, const ChildProcessSpec& launchSpec,
                                                ExitHandler onExit);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t processIdentifier() const { return pid_; }
    // False once the child has ended, even before its exit has been reported.
    bool isRunning() const;
    std::optional<ChildExitStatus> exitStatus() const;
    // Sends a signal through the pidfd, so it can never reach a process that reused the pid.
    bool signal(int signalNumber) const;

private:
    struct Watch;
    ChildProcess(pid_t pid, int pidfd);
    void startWatching(const asio::any_io_executor& executor, ExitHandler onExit);

    pid_t pid_;
    int pidfd_;
    std::atomic<bool> exited_{false};
    std::atomic<int> exitReason_{0};
    std::atomic<int> exitCode_{0};
    std::unique_ptr<Watch> watch_;
};

// Makes this program the reaper of its orphaned descendants, so that a grandchild whose parent
// died stays visible below us instead of moving to init. The application calls it once as it
// starts, before it launches anything.
bool markAsChildSubreaper();
// Whether this program is a child subreaper, so that its descendants' orphans come to it.
bool isChildSubreaper();

// The children launched through ChildProcess that their watches have not reaped yet.
std::vector<pid_t> launchedChildProcesses();

// What became of an ended process that was offered for reaping.
enum class OrphanReaping {
    reaped,        // it was an orphan of ours and has been reaped now
    stillExiting,  // an orphan of ours whose threads are still exiting: ask again shortly
    notAnOrphan,   // not an ended orphan of ours (launched here, another process, already gone)
};

// Reaps `processIdentifier` only if it is an ended process that was adopted here as an orphan:
// a zombie child of ours that was not launched by ChildProcess (whose own watch reaps it) and
// that `isSameProcess` recognises from its table entry (by start time). The check and the reap
// go through one pidfd, so no other child is ever reaped in its place; other launchers in the
// program keep their children's exit statuses.
OrphanReaping reapAdoptedOrphan(pid_t processIdentifier, const std::function<bool(const ProcessStat&)>& isSameProcess);

}  // namespace stagora
