#include "Platform/AdoptedChildReaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <charconv>
#include <mutex>

#include "Platform/ChildProcess.h"
#include "Platform/FileDescriptor.h"
#include "Platform/LinuxRuntimeProcessLifecycle.h"
#include "Platform/Pidfd.h"
#include "Platform/ProcessTable.h"

namespace stagora {

namespace {

std::mutex installedLock;
std::weak_ptr<AdoptedChildReaper>& installedReaper() {
    static std::weak_ptr<AdoptedChildReaper> reaper;
    return reaper;
}

void appendIdentifiers(std::string_view text, std::vector<pid_t>& into) {
    std::size_t position = 0;
    while (position < text.size()) {
        while (position < text.size() && (text[position] == ' ' || text[position] == '\n')) ++position;
        std::size_t end = position;
        while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
        pid_t pid = 0;
        auto parsed = std::from_chars(text.data() + position, text.data() + end, pid);
        if (end > position && parsed.ec == std::errc() && parsed.ptr == text.data() + end && pid > 0) into.push_back(pid);
        position = end;
    }
}

}  // namespace

// A live adopted child, watched through its pidfd.
struct AdoptedChildReaper::Watch {
    Watch(asio::io_context& context, int descriptor, RuntimeProcessIdentity identity)
        : descriptor(context, descriptor), identity(identity) {}
    asio::posix::stream_descriptor descriptor;
    RuntimeProcessIdentity identity;
};

AdoptedChildReaper::AdoptedChildReaper() : AdoptedChildReaper(Timings{}) {}

AdoptedChildReaper::AdoptedChildReaper(Timings timings)
    : timings_(timings), self_(::getpid()), periodic_(context_), soon_(context_) {
    // The list of a thread's children needs a kernel option; without it the whole table is read.
    readsChildList_ = readSmallProcFile("/proc/thread-self/children").has_value();
    // Every handler runs on this thread, which is joined before any member goes: they may use
    // `this` freely.
    asio::post(context_, [this] {
        sweep();
        schedulePeriodicSweep();
    });
    thread_ = std::thread([this] {
        for (;;) {
            try {
                context_.run();
                return;
            } catch (...) {
                // A failed sweep loses that sweep, never the reaper.
            }
        }
    });
}

AdoptedChildReaper::~AdoptedChildReaper() { stop(); }

void AdoptedChildReaper::stop() {
    if (!stopped_.exchange(true)) {
        // Once its timers and watches are ended the loop runs out of work and the thread returns.
        asio::post(context_, [this] {
            periodic_.cancel();
            soon_.cancel();
            for (auto& [pid, watched] : watches_) {
                std::error_code ignored;
                watched->descriptor.close(ignored);
            }
            watches_.clear();
        });
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::shared_ptr<AdoptedChildReaper> AdoptedChildReaper::installed() {
    std::lock_guard guard(installedLock);
    return installedReaper().lock();
}

void AdoptedChildReaper::install(const std::shared_ptr<AdoptedChildReaper>& reaper) {
    std::lock_guard guard(installedLock);
    installedReaper() = reaper;
}

bool AdoptedChildReaper::isInAForeignSession(const ProcessStat& child) {
    static const pid_t ownSession = ::getsid(0);
    return child.session > 0 && child.session != ownSession && child.session != child.processIdentifier;
}

void AdoptedChildReaper::adopt(pid_t pid) {
    if (stopped_ || pid <= 1 || !isChildSubreaper()) return;
    // Read now, in the launcher's own turn: the child is ours and unreaped (nothing else reaps a
    // child it cannot tell from its own), so the identifier still names it.
    FileDescriptor pinned(pidfd::open(pid));
    if (!pinned) return;
    auto lookup = ProcessTable().read(pid);
    if (lookup.kind != ProcessLookup::Kind::found || lookup.stat.parentProcessIdentifier != self_) return;
    const auto identity = LinuxRuntimeProcessLifecycle::identityOf(lookup.stat);
    asio::post(context_, [this, identity] {
        handedOver_.insert(identity);
        sweep();
    });
}

void AdoptedChildReaper::sweepSoon() {
    if (stopped_) return;
    asio::post(context_, [this] { scheduleSweep(std::chrono::milliseconds(0)); });
}

void AdoptedChildReaper::scheduleSweep(std::chrono::milliseconds after) {
    if (soonPending_ || stopped_) return;
    soonPending_ = true;
    soon_.expires_after(after);
    soon_.async_wait([this](const std::error_code& error) {
        soonPending_ = false;
        if (!error) sweep();
    });
}

void AdoptedChildReaper::schedulePeriodicSweep() {
    if (stopped_) return;
    periodic_.expires_after(timings_.sweepInterval);
    periodic_.async_wait([this](const std::error_code& error) {
        if (error) return;
        sweep();
        schedulePeriodicSweep();
    });
}

std::optional<std::vector<pid_t>> AdoptedChildReaper::children() const {
    std::vector<pid_t> found;
    if (!readsChildList_) {
        auto table = ProcessTable().readAll();
        if (!table) return std::nullopt;
        for (const auto& entry : *table) {
            if (entry.parentProcessIdentifier == self_) found.push_back(entry.processIdentifier);
        }
        return found;
    }
    // Each thread lists the children it forked; orphans are handed to one of them.
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
    if (!tasks) return std::nullopt;
    while (dirent* entry = ::readdir(tasks.get())) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        // A thread that ended meanwhile has handed its children to another one.
        const std::string children = "/proc/self/task/" + std::string(entry->d_name) + "/children";
        if (auto list = readSmallProcFile(children.c_str())) appendIdentifiers(*list, found);
    }
    return found;
}

bool AdoptedChildReaper::mayReap(const ProcessStat& child) const {
    return child.parentProcessIdentifier == self_ &&
           (isInAForeignSession(child) || handedOver_.count(LinuxRuntimeProcessLifecycle::identityOf(child)) > 0);
}

void AdoptedChildReaper::sweep() {
    if (stopped_) return;
    auto pids = children();
    if (!pids) return;
    std::set<RuntimeProcessIdentity> present;
    bool stillExiting = false;
    for (pid_t pid : *pids) {
        auto lookup = ProcessTable().read(pid);
        if (lookup.kind != ProcessLookup::Kind::found || !mayReap(lookup.stat)) continue;
        const auto identity = LinuxRuntimeProcessLifecycle::identityOf(lookup.stat);
        present.insert(identity);
        if (!lookup.stat.hasEnded()) {
            watch(lookup.stat);
            continue;
        }
        auto reaping = reapAdoptedOrphan(pid, [this, identity](const ProcessStat& now) {
            return LinuxRuntimeProcessLifecycle::identityOf(now) == identity && mayReap(now);
        });
        if (reaping == OrphanReaping::stillExiting) stillExiting = true;
        if (reaping == OrphanReaping::reaped) present.erase(identity);
    }
    // What was handed over and is no longer a child of ours has been reaped (here or by a wait
    // of the supervisor).
    for (auto it = handedOver_.begin(); it != handedOver_.end();) it = present.count(*it) ? std::next(it) : handedOver_.erase(it);
    for (auto it = watches_.begin(); it != watches_.end();) {
        it = present.count(it->second->identity) ? std::next(it) : watches_.erase(it);
    }
    if (stillExiting) scheduleSweep(timings_.exitingRetry);
}

void AdoptedChildReaper::watch(const ProcessStat& child) {
    const pid_t pid = child.processIdentifier;
    const auto identity = LinuxRuntimeProcessLifecycle::identityOf(child);
    auto existing = watches_.find(pid);
    if (existing != watches_.end() && existing->second->identity == identity) return;
    FileDescriptor handle(pidfd::open(pid));
    if (!handle) return;
    // Read again once pinned: the descriptor must name the process that was judged.
    auto now = ProcessTable().read(pid);
    if (now.kind != ProcessLookup::Kind::found || LinuxRuntimeProcessLifecycle::identityOf(now.stat) != identity) return;
    auto watched = std::make_shared<Watch>(context_, handle.release(), identity);
    watches_[pid] = watched;
    watched->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   [this, pid, watched](const std::error_code& error) {
                                       if (error) return;
                                       settle(pid, watched->identity);
                                   });
}

void AdoptedChildReaper::settle(pid_t pid, RuntimeProcessIdentity identity) {
    auto reaping = reapAdoptedOrphan(pid, [this, identity](const ProcessStat& now) {
        return LinuxRuntimeProcessLifecycle::identityOf(now) == identity && mayReap(now);
    });
    if (reaping == OrphanReaping::stillExiting) {
        scheduleSweep(timings_.exitingRetry);
        return;
    }
    // Reaped here or elsewhere: either way it is over, and what it started is ours now.
    auto found = watches_.find(pid);
    if (found != watches_.end() && found->second->identity == identity) watches_.erase(found);
    handedOver_.erase(identity);
    scheduleSweep(std::chrono::milliseconds(0));
}

}  // namespace stagora
