#pragma once

#include <sys/types.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "Platform/ProcessTable.h"
#include "Runtime/RuntimeProcessIdentity.h"

namespace stagora {

// Reaps the children that this program adopted as a child subreaper and that nothing in it waits
// for: the handlers started for the desktop (a browser, the file manager) with everything their
// trees leave behind, orphans of the runtime's trees while it runs, the detached update script.
// Without it each of them stays a zombie of ours once it ends.
//
// A child is reaped here only when it provably is not one that some part of the program started
// and will wait for itself (ChildProcess, GLib's spawns, a test's fork):
//  * it is in a session that is neither ours nor its own. A child forked here starts in our
//    session and can only move into a session that it leads, so this one was started by one of
//    our descendants and came to us as an orphan;
//  * or it was handed over with `adopt` by a launcher that started it and left it to us;
//  * or it was seen, with the same pid and start time, below a child launched through
//    ChildProcess while leading a session of its own. It had another parent then, and a process
//    changes its parent only when it is orphaned: it was not forked here.
// Children of ChildProcess are never touched (their own watch reaps them), and the last check and
// the reap go through one pidfd, so no other process is ever reaped in a child's place.
//
// Live adopted children are watched through pidfds and reaped the moment they end; our children
// are looked over again after such an end (what the ended one started is ours now) and every
// `sweepInterval`, for orphans that came to us unannounced. A child in our care is forgotten only
// when it was reaped or when a look at it alone shows it gone or another process: a children list
// may miss a child, and a read may be refused for a moment. The work runs on a thread of the
// reaper's own, joined when the reaper stops or is destroyed; a look that fails with an exception
// loses only that look.
class AdoptedChildReaper {
public:
    struct Timings {
        std::chrono::milliseconds sweepInterval{2000};
        // How soon a zombie whose other threads are still exiting is asked again.
        std::chrono::milliseconds exitingRetry{20};
    };

    // What the reaper reads of the system, and how it pins a child that it watches. Tests replace
    // it to fail as the system may.
    class Sources : public ProcessTable {
    public:
        // A close-on-exec pidfd of `pid`, or -1.
        virtual int pin(pid_t pid) const;
    };

    AdoptedChildReaper();
    explicit AdoptedChildReaper(Timings timings, std::shared_ptr<const Sources> sources = std::make_shared<Sources>());
    ~AdoptedChildReaper();
    AdoptedChildReaper(const AdoptedChildReaper&) = delete;
    AdoptedChildReaper& operator=(const AdoptedChildReaper&) = delete;

    // Ends the watching and joins the thread; nothing is reaped afterwards. Idempotent.
    void stop();

    // Takes `pid` into care: a child of ours that its launcher started and left to us (the
    // launcher's own process exited right after starting it). Only a live or unreaped child of
    // this program, which is a child subreaper, is taken: anywhere else the identifier may already
    // name another process. Callable from any thread.
    void adopt(pid_t pid);
    // Looks over our children soon, from any thread.
    void sweepSoon();

    // The reaper of the whole program while the program holds one; the launchers hand their
    // children to it. Holding is the caller's: the registration is weak.
    static std::shared_ptr<AdoptedChildReaper> installed();
    static void install(const std::shared_ptr<AdoptedChildReaper>& reaper);

    // Whether a child with this table entry was started by one of our descendants rather than by
    // this program: it is in a session that is neither ours nor its own.
    static bool isInAForeignSession(const ProcessStat& child);

private:
    struct Watch;
    using ChildLister = std::function<std::optional<std::vector<pid_t>>(pid_t)>;

    // All on the reaper's thread.
    void sweep();
    void followLaunchedTrees(const ChildLister& childrenOf);
    void judge(pid_t pid, bool& stillExiting);
    void forgetAllBut(pid_t pid, const std::optional<ProcessStat>& current);
    void forget(const RuntimeProcessIdentity& identity);
    void scheduleSweep(std::chrono::milliseconds after);
    void schedulePeriodicSweep(std::chrono::milliseconds after);
    void recover();
    bool mayReap(const ProcessStat& child) const;
    void watch(const ProcessStat& child);
    void settle(pid_t pid, RuntimeProcessIdentity identity);

    Timings timings_;
    std::shared_ptr<const Sources> sources_;
    const pid_t self_;
    bool readsChildList_ = false;
    asio::io_context context_;
    // Keeps the loop running until `stop`, whatever a failed handler left armed.
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::steady_timer periodic_;
    bool periodicArmed_ = false;
    asio::steady_timer soon_;
    bool soonPending_ = false;
    std::set<RuntimeProcessIdentity> handedOver_;
    // Members of the trees of launched children that lead a session of their own: once orphaned,
    // they come to us in a session that is their own, and nothing else reaps them.
    std::set<RuntimeProcessIdentity> launchedTreeLeaders_;
    std::map<pid_t, std::shared_ptr<Watch>> watches_;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

}  // namespace stagora
