/*
 * Runs a module's helper program as a child process with a minimal environment, waits for it on
 * the caller's executor, and stops it when the caller cancels or a time-out expires. Child keeps
 * the launch spec, the process handle and the confirmed identity of the launched process under one
 * mutex, so cancel may race with launch and with the deadline handler. run sleeps on a timer set
 * to the far future, which the exit handler cancels, and rechecks cancellation after each wake. A
 * cancellation ends in CancellationError; a time-out or an unsuccessful exit ends in
 * failedPreflight.
 */
#include "Modules/ModuleSubprocess.h"

#include <signal.h>

#include <algorithm>

#include <asio/steady_timer.hpp>

#include "Modules/OptionalModuleError.h"
#include "Platform/CoreLoop.h"
#include "Platform/LinuxRuntimeProcessLifecycle.h"

namespace stagora {

namespace fs = std::filesystem;

std::map<std::string, std::string> ModuleSubprocess::environment(const fs::path& root,
                                                                 const std::map<std::string, std::string>& additional) {
    // The fixed entries are set first and additional entries override them by name, so a caller
    // can replace PATH or HOME as well as add variables.
    std::map<std::string, std::string> values{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", root.string()},
        {"PYTHONDONTWRITEBYTECODE", "1"},
    };
    for (const auto& [name, value] : additional) values[name] = value;
    return values;
}

ModuleSubprocess::Child::Child(ChildProcessSpec launchSpec, asio::any_io_executor executor,
                               std::shared_ptr<const RuntimeProcessLifecycle> lifecycle, std::chrono::steady_clock::duration killGrace)
    : spec_(std::move(launchSpec)), executor_(std::move(executor)), lifecycle_(std::move(lifecycle)), killGrace_(killGrace) {}

void ModuleSubprocess::Child::launch(ChildProcess::ExitHandler onExit) {
    std::lock_guard<std::mutex> guard(lock_);
    // Once the child is cancelled it never starts, which covers a cancel that arrives before
    // launch.
    if (cancelled_) throw CancellationError();
    process_ = ChildProcess::launch(executor_, spec_, std::move(onExit));
    // The tree is captured right after launch; its depth-0 member gives the identity that cancel
    // later uses to confirm the live tree is still ours.
    auto tree = lifecycle_->captureOwnedProcessTree(process_->processIdentifier());
    for (const auto& member : tree) {
        if (member.depth == 0) identity_ = member.identity;
    }
}

void ModuleSubprocess::Child::cancel() {
    std::vector<RuntimeProcessIdentity> ordered;
    std::shared_ptr<ChildProcess> unidentified;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A second cancel returns at once, so SIGTERM and the kill timer are armed at most once.
        if (cancelled_) return;
        cancelled_ = true;
        // With no process, or one that has already exited, the flag is still set but no signal is
        // sent.
        if (!process_ || !process_->isRunning()) return;
        auto tree = lifecycle_->captureOwnedProcessTree(process_->processIdentifier());
        const bool treeIsOurs = identity_ && std::any_of(tree.begin(), tree.end(), [this](const RuntimeOwnedProcess& member) {
            return member.identity == *identity_;
        });
        if (treeIsOurs) {
            // Deepest members come first, so descendants get the signal before the processes above
            // them; the stable sort keeps the capture order within each depth.
            std::stable_sort(tree.begin(), tree.end(),
                             [](const RuntimeOwnedProcess& a, const RuntimeOwnedProcess& b) { return a.depth > b.depth; });
            for (const auto& member : tree) ordered.push_back(member.identity);
            lifecycle_->send(SIGTERM, ordered);
        } else {
            // Without a confirmed identity the tree cannot be named safely, but the child itself
            // still can: its pidfd never reaches another process, so a time-out cannot wait for ever.
            unidentified = process_;
            unidentified->signal(SIGTERM);
        }
    }
    // After killGrace the same targets get SIGKILL. The handler owns the timer and copies of the
    // targets, so the escalation still runs after this Child is gone.
    auto timer = std::make_shared<asio::steady_timer>(executor_, killGrace_);
    timer->async_wait([timer, lifecycle = lifecycle_, ordered, unidentified](const asio::error_code& error) {
        // An aborted wait skips the escalation.
        if (error) return;
        // Each identity is checked against the live table again just before the signal.
        lifecycle->send(SIGKILL, ordered);
        if (unidentified && unidentified->isRunning()) unidentified->signal(SIGKILL);
    });
}

bool ModuleSubprocess::Child::cancelled() const {
    std::lock_guard<std::mutex> guard(lock_);
    return cancelled_;
}

std::optional<RuntimeProcessIdentity> ModuleSubprocess::Child::identity() const {
    std::lock_guard<std::mutex> guard(lock_);
    return identity_;
}

std::shared_ptr<ChildProcess> ModuleSubprocess::Child::process() const {
    std::lock_guard<std::mutex> guard(lock_);
    return process_;
}

asio::awaitable<void> ModuleSubprocess::run(fs::path executable, std::vector<std::string> arguments, fs::path root,
                                            std::chrono::steady_clock::duration timeout,
                                            std::map<std::string, std::string> additionalEnvironment, Options options) {
    auto executor = co_await asio::this_coro::executor;
    // Without an injected lifecycle, the default lifecycle is created here.
    if (!options.lifecycle) options.lifecycle = std::make_shared<LinuxRuntimeProcessLifecycle>();

    ChildProcessSpec launchSpec;
    launchSpec.executable = std::move(executable);
    launchSpec.arguments = std::move(arguments);
    launchSpec.environment = environment(root, additionalEnvironment);
    launchSpec.workingDirectory = root;
    launchSpec.outputDescriptor = -1;  // nothing the child prints is kept
    auto child = std::make_shared<Child>(std::move(launchSpec), executor, options.lifecycle, options.killGrace);

    // Shared with the exit handler, which may outlive this frame.
    struct Exit {
        std::optional<ChildExitStatus> status;
        // Points at the frame's timer only while run is alive; Detach clears it on every way out,
        // exceptions included, so a late exit handler never touches a destroyed timer.
        asio::steady_timer* wake = nullptr;
    };
    auto exit = std::make_shared<Exit>();
    // Set to the far future, this timer works as a wake signal: only a cancel of it, such as the
    // one in the exit handler, completes the wait.
    asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
    exit->wake = &wake;
    struct Detach {
        std::shared_ptr<Exit> exit;
        ~Detach() { exit->wake = nullptr; }
    } detach{exit};

    // Checking before launch lets a run that is already cancelled end without starting any
    // process.
    const bool cancelledBeforeLaunch = co_await isCancelled();
    if (cancelledBeforeLaunch) child->cancel();
    // Refuses (throwing CancellationError) when the run was cancelled before it started anything.
    child->launch([exit](const std::shared_ptr<ChildProcess>&, const ChildExitStatus& status) {
        exit->status = status;
        if (exit->wake) exit->wake->cancel();
    });

    auto timedOut = std::make_shared<bool>(false);
    asio::steady_timer deadline(executor, timeout);
    // The deadline holds only a weak reference, so a pending timer does not keep the child alive
    // after run returns.
    std::weak_ptr<Child> weakChild = child;
    deadline.async_wait([weakChild, timedOut](const asio::error_code& error) {
        // The time-out is recorded before the child is cancelled, so the end of run can tell a
        // time-out apart from a normal exit.
        if (error) return;
        auto strong = weakChild.lock();
        if (!strong) return;
        *timedOut = true;
        strong->cancel();
    });

    bool cancelRequested = false;
    while (!exit->status) {
        std::tuple<asio::error_code> woken = co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        (void)woken;
        const bool cancelledNow = co_await isCancelled();
        // Cancel is requested once; later wakes while the child is still ending only loop again
        // until the exit status arrives.
        if (cancelledNow && !cancelRequested) {
            cancelRequested = true;
            child->cancel();
        }
    }
    // Stops the deadline so it cannot cancel a run that has already ended.
    deadline.cancel();

    // A cancellation is the caller's decision, not a failure of the module, whatever the exit status.
    const bool cancelledAtEnd = co_await isCancelled();
    if (cancelledAtEnd) throw CancellationError();
    // Only a normal exit with code 0 succeeds; for example, exit code 1 or a kill after a time-out
    // gives failedPreflight.
    const ChildExitStatus succeeded{ChildExitStatus::Reason::exit, 0};
    if (*timedOut || *exit->status != succeeded) throw OptionalModuleError::failedPreflight();
}

}  // namespace stagora
