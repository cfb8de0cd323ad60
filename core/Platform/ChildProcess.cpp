#include "Platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include "Platform/Pidfd.h"
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "Platform/FileDescriptor.h"
#include "Platform/ProcessTable.h"

namespace stagora {

namespace {

// Pids launched here and not yet reaped by their own watch. The orphan reaper leaves them alone,
// and a launch holds the lock from spawn to insertion so that no reaper sees the child unlisted.
std::mutex registryMutex;
std::set<pid_t>& launchedChildren() {
    static std::set<pid_t> pids;
    return pids;
}

std::system_error systemError(int code, const char* what) { return std::system_error(code, std::generic_category(), what); }

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actionsReady = false;
    bool attributesReady = false;
    ~SpawnResources() {
        if (actionsReady) posix_spawn_file_actions_destroy(&actions);
        if (attributesReady) posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

std::string ChildExitStatus::text() const {
    return (reason == Reason::uncaughtSignal ? "signal_" : "exit_") + std::to_string(status);
}

struct ChildProcess::Watch {
    Watch(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}
    asio::posix::stream_descriptor descriptor;
};

ChildProcess::ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

ChildProcess::~ChildProcess() {
    if (watch_) {
        // The descriptor owns the pidfd.
        asio::error_code ignored;
        watch_->descriptor.close(ignored);
    } else if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

std::shared_ptr<ChildProcess> ChildProcess::launch(const asio::any_io_executor& executor, const ChildProcessSpec& launchSpec,
                                                   ExitHandler onExit) {
    std::vector<std::string> argumentTexts;
    argumentTexts.push_back(launchSpec.executable.string());
    argumentTexts.insert(argumentTexts.end(), launchSpec.arguments.begin(), launchSpec.arguments.end());
    std::vector<char*> argv;
    for (auto& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);

    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : launchSpec.environment) {
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
            throw std::invalid_argument("invalid environment variable name");
        }
        environmentTexts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);

    // A descriptor among 0-2 would be overwritten by the redirections; work on a copy.
    int output = launchSpec.outputDescriptor;
    int ownedCopy = -1;
    if (output >= 0 && output <= 2) {
        ownedCopy = ::fcntl(output, F_DUPFD_CLOEXEC, 3);
        if (ownedCopy < 0) throw systemError(errno, "duplicate output descriptor");
        output = ownedCopy;
    }
    struct CloseCopy {
        int fd;
        ~CloseCopy() {
            if (fd >= 0) ::close(fd);
        }
    } closeCopy{ownedCopy};

    SpawnResources resources;
    if (int rc = posix_spawn_file_actions_init(&resources.actions)) throw systemError(rc, "posix_spawn_file_actions_init");
    resources.actionsReady = true;
    if (int rc = posix_spawnattr_init(&resources.attributes)) throw systemError(rc, "posix_spawnattr_init");
    resources.attributesReady = true;

    auto check = [](int rc, const char* what) {
        if (rc != 0) throw systemError(rc, what);
    };
    check(posix_spawn_file_actions_addopen(&resources.actions, 0, "/dev/null", O_RDONLY, 0), "stdin");
    if (output >= 0) {
        check(posix_spawn_file_actions_adddup2(&resources.actions, output, 1), "stdout");
        check(posix_spawn_file_actions_adddup2(&resources.actions, output, 2), "stderr");
    } else {
        check(posix_spawn_file_actions_addopen(&resources.actions, 1, "/dev/null", O_WRONLY, 0), "stdout");
        check(posix_spawn_file_actions_adddup2(&resources.actions, 1, 2), "stderr");
    }
    if (!launchSpec.workingDirectory.empty()) {
        check(posix_spawn_file_actions_addchdir_np(&resources.actions, launchSpec.workingDirectory.c_str()), "chdir");
    }
    // Closes everything above standard error (close_range in the child).
    check(posix_spawn_file_actions_addclosefrom_np(&resources.actions, 3), "closefrom");

    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    check(posix_spawnattr_setsigmask(&resources.attributes, &emptyMask), "sigmask");
    check(posix_spawnattr_setsigdefault(&resources.attributes, &defaults), "sigdefault");
    // A session of its own (and so a process group of its own): whatever the child starts carries
    // the session, so an orphan of its tree that comes to us can be told from a child that this
    // program started itself, which never has another session than ours or its own.
    check(posix_spawnattr_setflags(&resources.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID),
          "flags");

    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(registryMutex);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, launchSpec.executable.c_str(), &resources.actions, &resources.attributes, argv.data(),
                             envp.data());
        if (rc != 0) throw systemError(rc, "posix_spawn");
        // The child is ours and unreaped, so its pid cannot have been reused yet.
        int handle = pidfd::open(pid);
        if (handle < 0) {
            int saved = errno;
            ::kill(pid, SIGKILL);
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            throw systemError(saved, "pidfd_open");
        }
        ::fcntl(handle, F_SETFD, FD_CLOEXEC);
        launchedChildren().insert(pid);
        child.reset(new ChildProcess(pid, handle));
    }
    child->startWatching(executor, std::move(onExit));
    return child;
}

void ChildProcess::startWatching(const asio::any_io_executor& executor, ExitHandler onExit) {
    watch_ = std::make_unique<Watch>(executor, pidfd_);
    // The pending wait keeps this object alive until the exit has been reported.
    watch_->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_read,
        [self = shared_from_this(), onExit = std::move(onExit)](const asio::error_code& error) {
            if (error) return;  // the loop is shutting down; nothing more is reported
            siginfo_t info{};
            int rc;
            {
                std::lock_guard lock(registryMutex);
                do {
                    rc = ::waitid(P_PIDFD, static_cast<id_t>(self->pidfd_), &info, WEXITED);
                } while (rc < 0 && errno == EINTR);
                launchedChildren().erase(self->pid_);
            }
            ChildExitStatus status;
            if (rc == 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)) {
                status.reason = ChildExitStatus::Reason::uncaughtSignal;
                status.status = info.si_status;
            } else if (rc == 0) {
                status.status = info.si_status;
            } else {
                // Someone else reaped it; the child has ended all the same.
                status.status = -1;
            }
            self->exitReason_.store(static_cast<int>(status.reason));
            self->exitCode_.store(status.status);
            self->exited_.store(true);
            if (onExit) onExit(self, status);
        });
}

bool ChildProcess::isRunning() const {
    if (exited_.load()) return false;
    pollfd descriptor{pidfd_, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&descriptor, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return !(rc > 0 && (descriptor.revents & (POLLIN | POLLHUP | POLLERR)));
}

std::optional<ChildExitStatus> ChildProcess::exitStatus() const {
    if (!exited_.load()) return std::nullopt;
    return ChildExitStatus{static_cast<ChildExitStatus::Reason>(exitReason_.load()), exitCode_.load()};
}

bool ChildProcess::signal(int signalNumber) const {
    if (exited_.load()) return false;
    return pidfd::sendSignal(pidfd_, signalNumber) == 0;
}

bool markAsChildSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

bool isChildSubreaper() {
    int flag = 0;
    return ::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0) == 0 && flag != 0;
}

std::vector<pid_t> launchedChildProcesses() {
    std::lock_guard lock(registryMutex);
    return {launchedChildren().begin(), launchedChildren().end()};
}

OrphanReaping reapAdoptedOrphan(pid_t processIdentifier, const std::function<bool(const ProcessStat&)>& isSameProcess) {
    std::lock_guard lock(registryMutex);
    if (processIdentifier <= 1 || launchedChildren().count(processIdentifier)) return OrphanReaping::notAnOrphan;
    FileDescriptor handle(pidfd::open(processIdentifier));
    if (!handle) return OrphanReaping::notAnOrphan;
    // Read after the pidfd pinned the process: the entry is the pinned process's own.
    auto lookup = ProcessTable().read(processIdentifier);
    if (lookup.kind != ProcessLookup::Kind::found || lookup.stat.state != 'Z' ||
        lookup.stat.parentProcessIdentifier != ::getpid() || !isSameProcess(lookup.stat)) {
        return OrphanReaping::notAnOrphan;
    }
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PIDFD, static_cast<id_t>(handle.get()), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc != 0) return OrphanReaping::notAnOrphan;
    // A leader shows as a zombie while its other threads still exit; it is waitable only after.
    return info.si_pid == processIdentifier ? OrphanReaping::reaped : OrphanReaping::stillExiting;
}

}  // namespace stagora
