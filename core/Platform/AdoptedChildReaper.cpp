#include "Platform/AdoptedChildReaper.h"

#include <unistd.h>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <mutex>

#include "Platform/ChildProcess.h"
#include "Platform/FileDescriptor.h"
#include "Platform/LinuxRuntimeProcessLifecycle.h"
#include "Platform/Pidfd.h"

namespace stagora {

namespace {

std::mutex installedLock;
std::weak_ptr<AdoptedChildReaper>& installedReaper() {
    static std::weak_ptr<AdoptedChildReaper> reaper;
    return reaper;
}

// How many processes one look below the launched children visits at most.
constexpr std::size_t launchedTreeLimit = 4096;

}  // namespace

// A live adopted child, watched through its pidfd.
struct AdoptedChildReaper::Watch {
    Watch(asio::io_context& context, int descriptor, RuntimeProcessIdentity identity)
        : descriptor(context, descriptor), identity(identity) {}
    asio::posix::stream_descriptor descriptor;
    RuntimeProcessIdentity identity;
};

int AdoptedChildReaper::Sources::pin(pid_t pid) const { return pidfd::open(pid); }

AdoptedChildReaper::AdoptedChildReaper() : AdoptedChildReaper(Timings{}) {}

AdoptedChildReaper::AdoptedChildReaper(Timings timings, std::shared_ptr<const Sources> sources)
    : timings_(timings),
      sources_(std::move(sources)),
      self_(::getpid()),
      work_(asio::make_work_guard(context_)),
      periodic_(context_),
      soon_(context_) {
    // The list of a thread's children needs a kernel option; without it the whole table is read.
    readsChildList_ = ProcessTable::listsChildren();
    // The first look comes at once; the thread does not run yet, so the timer is still ours here.
    schedulePeriodicSweep(std::chrono::milliseconds(0));
    // Every handler runs on this thread, which is joined before any member goes: they may use
    // `this` freely.
    thread_ = std::thread([this] {
        for (;;) {
            try {
                // Returns only once `stop` let the work guard go and every handler has run.
                context_.run();
                return;
            } catch (...) {
                // A failed look loses that look, never the reaper.
                recover();
            }
        }
    });
}

AdoptedChildReaper::~AdoptedChildReaper() { stop(); }

void AdoptedChildReaper::stop() {
    if (!stopped_.exchange(true)) {
        // Once its timers and watches are ended the loop runs out of work and the thread returns.
        asio::post(context_, [this] {
            work_.reset();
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
    auto lookup = sources_->read(pid);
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
    soon_.expires_after(after);
    soon_.async_wait([this](const std::error_code& error) {
        soonPending_ = false;
        if (!error) sweep();
    });
    soonPending_ = true;
}

void AdoptedChildReaper::schedulePeriodicSweep(std::chrono::milliseconds after) {
    if (stopped_) return;
    periodic_.expires_after(after);
    periodic_.async_wait([this](const std::error_code& error) {
        periodicArmed_ = false;
        if (error) return;
        // Armed again first: a look that fails must not end the looking.
        schedulePeriodicSweep(timings_.sweepInterval);
        sweep();
    });
    periodicArmed_ = true;
}

void AdoptedChildReaper::recover() {
    if (stopped_ || periodicArmed_) return;
    try {
        schedulePeriodicSweep(timings_.sweepInterval);
    } catch (...) {
        // Armed again after the next failure, or by nothing if the program has no memory left.
    }
}

bool AdoptedChildReaper::mayReap(const ProcessStat& child) const {
    if (child.parentProcessIdentifier != self_) return false;
    if (isInAForeignSession(child)) return true;
    const auto identity = LinuxRuntimeProcessLifecycle::identityOf(child);
    return handedOver_.count(identity) > 0 || launchedTreeLeaders_.count(identity) > 0;
}

void AdoptedChildReaper::sweep() {
    if (stopped_) return;
    // Without the kernel's children lists, one reading of the whole table serves the whole look.
    std::optional<std::vector<ProcessStat>> table;
    if (!readsChildList_) table = sources_->readAll();
    const ChildLister childrenOf = [&](pid_t parent) -> std::optional<std::vector<pid_t>> {
        if (readsChildList_) return sources_->childrenOf(parent);
        if (!table) return std::nullopt;
        std::vector<pid_t> found;
        for (const auto& entry : *table) {
            if (entry.parentProcessIdentifier == parent) found.push_back(entry.processIdentifier);
        }
        return found;
    };
    followLaunchedTrees(childrenOf);

    std::set<pid_t> candidates;
    if (auto pids = childrenOf(self_)) candidates.insert(pids->begin(), pids->end());
    // What is in our care is looked at on its own: the list may have missed it.
    for (const auto& identity : handedOver_) candidates.insert(identity.processIdentifier);
    for (const auto& identity : launchedTreeLeaders_) candidates.insert(identity.processIdentifier);
    for (const auto& [pid, watched] : watches_) candidates.insert(pid);
    bool stillExiting = false;
    for (pid_t pid : candidates) judge(pid, stillExiting);
    if (stillExiting) scheduleSweep(timings_.exitingRetry);
}

void AdoptedChildReaper::followLaunchedTrees(const ChildLister& childrenOf) {
    std::vector<pid_t> pending;
    for (pid_t launched : launchedChildProcesses()) {
        if (auto below = childrenOf(launched)) pending.insert(pending.end(), below->begin(), below->end());
    }
    std::set<pid_t> visited;
    while (!pending.empty() && visited.size() < launchedTreeLimit) {
        const pid_t pid = pending.back();
        pending.pop_back();
        if (!visited.insert(pid).second) continue;
        auto lookup = sources_->read(pid);
        if (lookup.kind != ProcessLookup::Kind::found) continue;
        // One reading gives the parent and the start time: this process had another parent than
        // us, so whenever it becomes our child it is an orphan, whatever it is.
        const auto& stat = lookup.stat;
        if (stat.session == pid && stat.parentProcessIdentifier != self_ && !stat.hasEnded()) {
            launchedTreeLeaders_.insert(LinuxRuntimeProcessLifecycle::identityOf(stat));
        }
        if (auto below = childrenOf(pid)) pending.insert(pending.end(), below->begin(), below->end());
    }
}

void AdoptedChildReaper::judge(pid_t pid, bool& stillExiting) {
    auto lookup = sources_->read(pid);
    // An entry that cannot be read proves nothing; the next look asks again.
    if (lookup.kind == ProcessLookup::Kind::unreadable) return;
    if (lookup.kind == ProcessLookup::Kind::gone) {
        forgetAllBut(pid, std::nullopt);
        return;
    }
    forgetAllBut(pid, lookup.stat);
    if (!mayReap(lookup.stat)) return;
    if (!lookup.stat.hasEnded()) {
        watch(lookup.stat);
        return;
    }
    const auto identity = LinuxRuntimeProcessLifecycle::identityOf(lookup.stat);
    auto reaping = reapAdoptedOrphan(pid, [this, identity](const ProcessStat& now) {
        return LinuxRuntimeProcessLifecycle::identityOf(now) == identity && mayReap(now);
    });
    if (reaping == OrphanReaping::stillExiting) stillExiting = true;
    if (reaping == OrphanReaping::reaped) forget(identity);
}

void AdoptedChildReaper::forgetAllBut(pid_t pid, const std::optional<ProcessStat>& current) {
    // What this number named before has gone (reaped here or by a wait of the supervisor, or by
    // its own parent) when the number is free or names another process now. A child handed over
    // to us is no longer in our care once it is not our child.
    std::optional<RuntimeProcessIdentity> identity;
    if (current) identity = LinuxRuntimeProcessLifecycle::identityOf(*current);
    const bool ours = current && current->parentProcessIdentifier == self_;
    std::erase_if(handedOver_, [&](const RuntimeProcessIdentity& kept) {
        return kept.processIdentifier == pid && (kept != identity || !ours);
    });
    std::erase_if(launchedTreeLeaders_, [&](const RuntimeProcessIdentity& kept) {
        return kept.processIdentifier == pid && kept != identity;
    });
    auto watched = watches_.find(pid);
    if (watched != watches_.end() && watched->second->identity != identity) watches_.erase(watched);
}

void AdoptedChildReaper::forget(const RuntimeProcessIdentity& identity) {
    handedOver_.erase(identity);
    launchedTreeLeaders_.erase(identity);
    auto watched = watches_.find(identity.processIdentifier);
    if (watched != watches_.end() && watched->second->identity == identity) watches_.erase(watched);
}

void AdoptedChildReaper::watch(const ProcessStat& child) {
    const pid_t pid = child.processIdentifier;
    const auto identity = LinuxRuntimeProcessLifecycle::identityOf(child);
    auto existing = watches_.find(pid);
    if (existing != watches_.end() && existing->second->identity == identity) return;
    FileDescriptor handle(sources_->pin(pid));
    if (!handle) return;
    // Read again once pinned: the descriptor must name the process that was judged.
    auto now = sources_->read(pid);
    if (now.kind != ProcessLookup::Kind::found || LinuxRuntimeProcessLifecycle::identityOf(now.stat) != identity) return;
    // The descriptor owns the pidfd only once it is built (registering it may fail); until then
    // the handle closes it.
    auto watched = std::make_shared<Watch>(context_, handle.get(), identity);
    handle.release();
    watched->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   [this, pid, watched](const std::error_code& error) {
                                       if (error) return;
                                       settle(pid, watched->identity);
                                   });
    watches_[pid] = watched;
}

void AdoptedChildReaper::settle(pid_t pid, RuntimeProcessIdentity identity) {
    // The descriptor of an ended process stays readable: this watch has done its work.
    auto found = watches_.find(pid);
    if (found != watches_.end() && found->second->identity == identity) watches_.erase(found);
    auto reaping = reapAdoptedOrphan(pid, [this, identity](const ProcessStat& now) {
        return LinuxRuntimeProcessLifecycle::identityOf(now) == identity && mayReap(now);
    });
    if (reaping == OrphanReaping::reaped) {
        forget(identity);
        // What it started is ours now.
        scheduleSweep(std::chrono::milliseconds(0));
        return;
    }
    // Still exiting, reaped elsewhere, or not reapable this moment: the next look judges it on its own.
    scheduleSweep(reaping == OrphanReaping::stillExiting ? timings_.exitingRetry : std::chrono::milliseconds(0));
}

}  // namespace stagora
